// `Region`: an oriented box (rotation, centre, size), free or bound to the owner that handed it out. A bound
// region reads its owner's box before each use and writes the whole box back after each change.

#include "python/api_classes.h"

namespace {

using Box = oriented_bbox3<double>;

// Makes a free region with a default box. Constructor arguments are ignored.
PyObject* regionNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] { return PythonClass<PyRegion>::wrapAs(type, std::make_unique<PyRegion>()); });
}

// Single way in to the box for the accessors below. `changes` must be true when the body modifies
// the box, or the change would not be written back to the owner.
template <class Body>
auto accessRegion(PyObject* object, bool changes, Body&& body) {
    return python::self<PyRegion>(object).access(changes, std::forward<Body>(body));
}

PyObject* getRot(PyObject* object, void*) {
    return pythonGuardObject([&] { return accessRegion(object, false, [](Box& box) { return toPython(box.rotation); }); });
}

int setRot(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Python passes a null value for `del region.rot`.
        if (!value)
            throw python_type_error("can't delete attribute");
        // Converted before the region is accessed, so a value that can't be read leaves the box
        // and its owner untouched.
        matrix3x3<double> rotation;
        fromPython(value, rotation);
        accessRegion(object, true, [&](Box& box) { box.rotation = rotation; });
        return 0;
    });
}

// The member pointer is a template argument, so `center` and `size` share this code while each
// still gets a plain function address for the property table.
template <vector3<double> Box::*Member>
PyObject* getVector(PyObject* object, void*) {
    return pythonGuardObject([&] {
        return accessRegion(object, false, [](Box& box) {
            const vector3<double>& v = box.*Member;
            return makeVector({v.x, v.y, v.z});
        });
    });
}

// No check of the sign of a size or of the rotation: the box is stored as given.
template <vector3<double> Box::*Member>
int setVector(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        vector3<double> v;
        fromPython(value, v);
        accessRegion(object, true, [&](Box& box) { box.*Member = v; });
        return 0;
    });
}

// The new region is built from the box value alone and has no link to the owner, so changing the
// copy does not change the original.
PyObject* regionCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Box value = accessRegion(object, false, [](Box& box) { return box; });
        return python::wrapOrThrow(std::make_unique<PyRegion>(value));
    });
}

PyGetSetDef properties[] = {
    {"rot", getRot, setRot, "Region rotation matrix.\n\n:type: Corvantis.Matrix", nullptr},
    {"center", getVector<&Box::center>, setVector<&Box::center>, "Region center coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"size", getVector<&Box::size>, setVector<&Box::size>, "Region size.\n\n:type: Corvantis.Vector", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python calls `__deepcopy__` with a memo argument, hence METH_VARARGS. `regionCopy` ignores its
// second parameter, so one function serves both entries.
PyMethodDef methods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&regionCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.Region\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&regionCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyRegion>::deallocSlot(object); }

}  // namespace

PyType_Slot PyRegion::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Region parameters")},
    {Py_tp_new, reinterpret_cast<void*>(&regionNew)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {0, nullptr},
};
