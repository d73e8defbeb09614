/*
 * Supplies the slot tables from which the payload types become Python classes: how an instance is
 * freed, its documentation and, for some, properties or a creation slot. Each table ends with a
 * zero entry, which stops the interpreter's reading of it. The version class also exposes its
 * numbers through one getter and one setter template, both indexing the same array.
 */
#include "python/scripting_payloads.h"

#include "python/python_converters.h"


namespace {

// Gives each payload type a plain function whose address can stand in its slot table.
template <class T>
void dealloc(PyObject* object) {
    PythonClass<T>::deallocSlot(object);
}

// ---- Version: the four numbers as properties ----

template <int Index>
PyObject* versionGet(PyObject* object, void*) {
    // The throw stays inside the guarded lambda, since a C++ exception must not cross the
    // interpreter's C frames.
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
        // Converted into a local first, so a value that fails to convert leaves the stored number
        // as it was.
        std::int32_t number = 0;
        fromPython(value, number);
        version->numbers[Index] = number;
        return 0;
    });
}

// Each index must match the array's order: "micro" uses numbers[2]. The type keeps pointing at
// this table, so it needs static storage.
PyGetSetDef versionProperties[] = {
    {"major", versionGet<0>, versionSet<0>, "Major version number.\n\n:type: int", nullptr},
    {"minor", versionGet<1>, versionSet<1>, "Minor version number.\n\n:type: int", nullptr},
    {"micro", versionGet<2>, versionSet<2>, "Micro version number.\n\n:type: int", nullptr},
    {"build", versionGet<3>, versionSet<3>, "Build version number.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots hold untyped pointers; the auto parameter accepts functions of differing signatures.
void* slot(auto function) { return reinterpret_cast<void*>(function); }

}  // namespace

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

// These tables also set Py_tp_new, which the tables written out by hand leave unset.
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
