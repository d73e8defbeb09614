#include "python/scripting_payloads.h"

#include "python/python_converters.h"

#include <cmath>
#include <cstdio>

namespace {

template <class T>
void dealloc(PyObject* object) {
    PythonClass<T>::deallocSlot(object);
}

// ---- Vector: construction from a sequence of numbers and read access to the components ----

PyObject* vectorNew(PyTypeObject* type, PyObject* args, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyVector>();
        if (PyTuple_GET_SIZE(args) > 0)
            fromPython(PyTuple_GET_ITEM(args, 0), payload->values);
        return PythonClass<PyVector>::wrapAs(type, std::move(payload));
    });
}

Py_ssize_t vectorLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        PyVector* vector = PyVector::payload(object);
        return vector ? static_cast<Py_ssize_t>(vector->values.size()) : Py_ssize_t(0);
    });
}

PyObject* vectorItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyVector* vector = PyVector::payload(object);
        if (!vector || index < 0 || static_cast<size_t>(index) >= vector->values.size())
            throw python_index_error("out of range index");
        return PyFloat_FromDouble(vector->values[static_cast<size_t>(index)]);
    });
}

int vectorAssignItem(PyObject* object, Py_ssize_t index, PyObject* value) {
    return pythonGuardStatus([&] {
        PyVector* vector = PyVector::payload(object);
        if (!vector || index < 0 || static_cast<size_t>(index) >= vector->values.size())
            throw python_index_error("out of range index");
        if (!value)
            throw python_type_error("can't delete vector components");
        double number = 0;
        fromPython(value, number);
        vector->values[static_cast<size_t>(index)] = number;
        return 0;
    });
}

template <int Index>
PyObject* vectorComponent(PyObject* object, void*) {
    return vectorItem(object, Index);
}

template <int Index>
int setVectorComponent(PyObject* object, PyObject* value, void*) {
    return vectorAssignItem(object, Index, value);
}

PyObject* vectorSize(PyObject* object, void*) {
    return pythonGuardObject([&] {
        PyVector* vector = PyVector::payload(object);
        return toPython(static_cast<std::int32_t>(vector ? vector->values.size() : 0));
    });
}

PyObject* vectorNorm(PyObject* object, void*) {
    return pythonGuardObject([&] {
        double sum = 0;
        if (PyVector* vector = PyVector::payload(object))
            for (double value : vector->values)
                sum += value * value;
        return toPython(std::sqrt(sum));
    });
}

PyObject* vectorRepr(PyObject* object) {
    return pythonGuardObject([&] {
        PyVector* vector = PyVector::payload(object);
        std::string text = "Vector([";
        char number[40];
        for (size_t i = 0; vector && i < vector->values.size(); ++i) {
            std::snprintf(number, sizeof(number), "%.17g", vector->values[i]);
            text += (i ? ", " : "") + std::string(number);
        }
        return toPython(text + "])");
    });
}

PyObject* vectorCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyVector* left = PyVector::payload(a);
        PyVector* right = PyVector::payload(b);
        if (!left || !right || (op != Py_EQ && op != Py_NE))
            Py_RETURN_NOTIMPLEMENTED;
        return toPython((left->values == right->values) == (op == Py_EQ));
    });
}

PyObject* vectorList(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        PyVector* vector = PyVector::payload(object);
        return toPython(vector ? vector->values : std::vector<double>());
    });
}

PyObject* vectorCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        PyVector* vector = PyVector::payload(object);
        return makeVector(vector ? vector->values : std::vector<double>());
    });
}

PyGetSetDef vectorProperties[] = {
    {"x", vectorComponent<0>, setVectorComponent<0>, "Vector X component.\n\n:type: float", nullptr},
    {"y", vectorComponent<1>, setVectorComponent<1>, "Vector Y component.\n\n:type: float", nullptr},
    {"z", vectorComponent<2>, setVectorComponent<2>, "Vector Z component.\n\n:type: float", nullptr},
    {"w", vectorComponent<3>, setVectorComponent<3>, "Vector W component.\n\n:type: float", nullptr},
    {"size", vectorSize, nullptr, "Vector dimensions.\n\n:type: int", nullptr},
    {"norm", vectorNorm, nullptr, "Vector norm.\n\n:type: float", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef vectorMethods[] = {
    {"list", reinterpret_cast<PyCFunction>(&vectorList), METH_NOARGS, "list()\n\nReturn list of vector components.\n"},
    {"copy", reinterpret_cast<PyCFunction>(&vectorCopy), METH_NOARGS, "copy()\n\nReturn a copy of the vector.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Version: the four numbers as properties ----

template <int Index>
PyObject* versionGet(PyObject* object, void*) {
    return pythonGuardObject([&] {
        PyVersion* version = PyVersion::payload(object);
        if (!version)
            throw python_type_error("invalid object");
        return toPython(version->numbers[Index]);
    });
}

template <int Index>
int versionSet(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PyVersion* version = PyVersion::payload(object);
        if (!version)
            throw python_type_error("invalid object");
        std::int32_t number = 0;
        fromPython(value, number);
        version->numbers[Index] = number;
        return 0;
    });
}

PyGetSetDef versionProperties[] = {
    {"major", versionGet<0>, versionSet<0>, "Major version number.\n\n:type: int", nullptr},
    {"minor", versionGet<1>, versionSet<1>, "Minor version number.\n\n:type: int", nullptr},
    {"micro", versionGet<2>, versionSet<2>, "Micro version number.\n\n:type: int", nullptr},
    {"build", versionGet<3>, versionSet<3>, "Build version number.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void* slot(auto function) { return reinterpret_cast<void*>(function); }

}  // namespace

PyType_Slot PyVector::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyVector>)},
    {Py_tp_doc, const_cast<char*>("n-component vector")},
    {Py_tp_new, slot(&vectorNew)},
    {Py_sq_length, slot(&vectorLength)},
    {Py_sq_item, slot(&vectorItem)},
    {Py_sq_ass_item, slot(&vectorAssignItem)},
    {Py_tp_getset, vectorProperties},
    {Py_tp_methods, vectorMethods},
    {Py_tp_repr, slot(&vectorRepr)},
    {Py_tp_richcompare, slot(&vectorCompare)},
    {0, nullptr},
};

PyType_Slot PyBBox::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyBBox>)},
    {Py_tp_doc, const_cast<char*>("Axis aligned bounding box")},
    {0, nullptr},
};

PyType_Slot PyVersion::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyVersion>)},
    {Py_tp_doc, const_cast<char*>("Version object contains application version numbers.")},
    {Py_tp_getset, versionProperties},
    {0, nullptr},
};

PyType_Slot PyUtils::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyUtils>)},
    {Py_tp_doc, const_cast<char*>("Utility functions.")},
    {0, nullptr},
};

#define CORVANTIS_DOCUMENT_OBJECT_SLOTS(Payload, doc)             \
    PyType_Slot Payload::typeSlots[] = {                           \
        {Py_tp_dealloc, slot(&dealloc<Payload>)},                  \
        {Py_tp_doc, const_cast<char*>(doc)},                       \
        {Py_tp_new, slot(&rejectInstantiation)},                   \
        {0, nullptr},                                              \
    };

CORVANTIS_DOCUMENT_OBJECT_SLOTS(PyMarker, "Marker instance")
CORVANTIS_DOCUMENT_OBJECT_SLOTS(PyShape, "Shape data")
CORVANTIS_DOCUMENT_OBJECT_SLOTS(PyShapeGroup, "ShapeGroup objects define groups of multiple shapes.")
CORVANTIS_DOCUMENT_OBJECT_SLOTS(PyComponent, "Component instance")

#undef CORVANTIS_DOCUMENT_OBJECT_SLOTS

PyType_Slot PyCoordinateSystem::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyCoordinateSystem>)},
    {Py_tp_doc, const_cast<char*>("Coordinate reference system (local, geographic or projected).")},
    {0, nullptr},
};

PyType_Slot PyOrthoProjection::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyOrthoProjection>)},
    {Py_tp_doc, const_cast<char*>("Orthographic projection.")},
    {0, nullptr},
};

PyType_Slot PyViewpoint::typeSlots[] = {
    {Py_tp_dealloc, slot(&dealloc<PyViewpoint>)},
    {Py_tp_doc, const_cast<char*>("Represents viewpoint in the model view")},
    {0, nullptr},
};
