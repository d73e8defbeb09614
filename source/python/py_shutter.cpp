// `Shutter`: the estimated rolling-shutter motion of a camera. A shutter read from a camera is bound to it
// (read before every access, written back after every change); `Corvantis.Shutter()` and copies are free.

#include "python/api_classes.h"

#include <cmath>

namespace {

// Read access only: the callback copies the translation out to a new Python value, so changing
// that value in a script does not reach the shutter.
PyObject* getTranslation(PyObject* object, void*) {
    return pythonGuardObject([&] {
        return python::self<PyShutter>(object).access(false, [](RollingShutter& s) { return toPython(s.translation); });
    });
}

// The translation is converted before the value counts as changed: a bad vector writes nothing back.
int setTranslation(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Python calls a setter with a null value for `del shutter.translation`, so this must be
        // refused before the value is converted.
        if (!value)
            throw python_type_error("can't delete attribute");
        PyShutter& shutter = python::self<PyShutter>(object);
        shutter.pull();
        vector3<double> translation{};
        try {
            fromPython(value, translation);
            // Infinities are refused along with NaN: (0, inf, 0) raises the same error as (0, nan,
            // 0).
            if (!(std::isfinite(translation[0]) && std::isfinite(translation[1]) && std::isfinite(translation[2])))
                throw python_value_error("value is not a number");
        } catch (...) {
            shutter.push();
            throw;
        }
        // The value is rebuilt whole from the rotation it holds and the new translation, so
        // setting one part leaves the other unchanged.
        shutter.access(true, [&](RollingShutter& s) { s = RollingShutter(s.rotation, translation); });
        return 0;
    });
}

PyObject* getRotation(PyObject* object, void*) {
    return pythonGuardObject([&] {
        return python::self<PyShutter>(object).access(false, [](RollingShutter& s) { return toPython(s.rotation); });
    });
}

// The rotation vector follows the new matrix; the matrix is kept as given.
int setRotation(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // Conversion and the finiteness check run before `s` is assigned, so an exception leaves
        // `s` as it was handed to the callback.
        python::self<PyShutter>(object).access(true, [&](RollingShutter& s) {
            matrix3x3<double> rotation;
            fromPython(value, rotation);
            for (std::size_t i = 0; i < 9; ++i)
                if (!std::isfinite(rotation.data()[i]))
                    throw python_value_error("value is not a number");
            s = RollingShutter(rotation, s.translation);
        });
        return 0;
    });
}

PyObject* shutterNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Constructor arguments are ignored. The new payload gets no load or store function, which is
    // what makes the shutter free of any camera.
    return pythonGuardObject([&] { return PythonClass<PyShutter>::wrapAs(type, std::make_unique<PyShutter>()); });
}

// Serves both `copy()` and `__deepcopy__`, so the second argument, null for one and the memo tuple
// for the other, is left unread.
PyObject* shutterCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapOrThrow(python::self<PyShutter>(object).detachedCopy()); });
}

PyGetSetDef shutterProperties[] = {
    {"translation", getTranslation, setTranslation,
     "Translation vector of the rolling shutter model.\n\n:type: Corvantis.Vector", nullptr},
    {"rotation", getRotation, setRotation, "Rotation matrix of the rolling shutter model.\n\n:type: Corvantis.Matrix",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef shutterMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&shutterCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.Shutter\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&shutterCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void shutterDealloc(PyObject* object) { PythonClass<PyShutter>::deallocSlot(object); }

}  // namespace

PyType_Slot PyShutter::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&shutterDealloc)},
    {Py_tp_doc, const_cast<char*>("Shutter object contains estimated parameters of the rolling shutter correction model.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&shutterNew)},
    {Py_tp_getset, shutterProperties},
    {Py_tp_methods, shutterMethods},
    {0, nullptr},
};

namespace python {

// Gives None when all six numbers are exactly zero, so scripts can test for a missing estimate. A
// translation of (0, 0, 0) with a rotation vector of (0, 0, 0.001) still yields an object.
PyObject* boundShutter(const std::shared_ptr<CameraBase>& camera) {
    const RollingShutter stored = camera->rollingShutter();
    const auto zero = [](const vector3<double>& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; };
    if (zero(stored.translation) && zero(stored.rotationVector))
        Py_RETURN_NONE;
    auto payload = std::make_unique<PyShutter>();
    // Both functions hold the camera by shared pointer, so it lives at least as long as they do,
    // even after it leaves its document.
    payload->load = [camera] { return camera->rollingShutter(); };
    payload->store = [camera](const RollingShutter& shutter) { camera->setRollingShutter(shutter); };
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
