// `ChunkTransform`: the translation, rotation and scale that place a chunk in the world, as a value that a
// chunk's `transform` hands out bound to the chunk, or that scripts make free.

#include "python/api_classes.h"

namespace {

// The getters, the setters and the copy below reach the Transform through this helper, so none of
// them tests whether the object is bound to a chunk or free; that is left to the payload's
// access(). Readers pass false for changes and setters pass true, and a body has to keep to what
// its flag announces. Whatever the body returns is handed back, which lets a getter build its
// Python object inside the lambda.
template <class Body>
auto accessTransform(PyObject* object, bool changes, Body&& body) {
    return python::self<PyChunkTransform>(object).access(changes, std::forward<Body>(body));
}

// The argument tuple and keywords are unnamed and ignored, so the object starts from a default
// PyChunkTransform whatever the script passes. The type Python asked for is passed on to wrapAs
// instead of a fixed one.
PyObject* transformNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] { return PythonClass<PyChunkTransform>::wrapAs(type, std::make_unique<PyChunkTransform>()); });
}

PyObject* getTranslation(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        return accessTransform(object, false, [](Transform& t) -> PyObject* {
            // None marks an unset part, so a script can tell a missing translation from a stored
            // zero vector.
            if (!t.hasTranslation)
                Py_RETURN_NONE;
            return makeVector({t.translationValue.x, t.translationValue.y, t.translationValue.z});
        });
    });
}

int setTranslation(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Python calls a setter with a null value for `del object.translation`, so this test has
        // to come before the value is used at all.
        if (!value)
            throw python_type_error("can't delete attribute");
        accessTransform(object, true, [&](Transform& t) {
            // None is also what the getter gives for an unset part, so assigning one object's
            // translation to another works in the unset case too.
            if (isNone(value)) {
                t.resetTranslation();
                return;
            }
            // The value is converted into a local first: if fromPython throws, setTranslation is
            // not reached and the old translation stays.
            vector3<double> translation;
            fromPython(value, translation);
            t.setTranslation(translation);
        });
        return 0;
    });
}

PyObject* getRotation(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        return accessTransform(object, false, [](Transform& t) -> PyObject* {
            if (!t.hasRotation)
                Py_RETURN_NONE;
            return toPython(t.rotationValue);
        });
    });
}

int setRotation(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        accessTransform(object, true, [&](Transform& t) {
            if (isNone(value)) {
                t.resetRotation();
                return;
            }
            // As with the translation, a value that does not convert throws before the stored
            // rotation is touched.
            matrix3x3<double> rotation;
            fromPython(value, rotation);
            t.setRotation(rotation);
        });
        return 0;
    });
}

PyObject* getScale(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        return accessTransform(object, false, [](Transform& t) -> PyObject* {
            if (!t.hasScale)
                Py_RETURN_NONE;
            return toPython(t.scaleValue);
        });
    });
}

int setScale(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        accessTransform(object, true, [&](Transform& t) {
            if (isNone(value)) {
                t.resetScale();
                return;
            }
            double scale = 0;
            fromPython(value, scale);
            t.setScale(scale);
        });
        return 0;
    });
}

// Unlike the three parts, the matrix has no None branch: it is computed by matrix() on each read,
// also when no part is set.
PyObject* getMatrix(PyObject* object, void*) {
    return pythonGuardObject([&] { return accessTransform(object, false, [](Transform& t) { return toPython(t.matrix()); }); });
}

// None unsets every part, locked flags included; a matrix sets all three parts and keeps the locks.
int setMatrix(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        accessTransform(object, true, [&](Transform& t) {
            if (isNone(value)) {
                // The whole value is replaced by a default one here, while the other setters touch
                // a single part.
                t = Transform();
                return;
            }
            matrix4x4<double> matrix;
            fromPython(value, matrix);
            t.setMatrix(matrix);
        });
        return 0;
    });
}

// The value is copied out inside the access and wrapped after it has ended. The new object is
// built from that value alone, with no chunk handed over, so edits to the copy do not reach the
// chunk.
PyObject* transformCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Transform value = accessTransform(object, false, [](Transform& t) { return t; });
        return python::wrapOrThrow(std::make_unique<PyChunkTransform>(value));
    });
}

PyGetSetDef properties[] = {
    {"translation", getTranslation, setTranslation, "Translation component.\n\n:type: Corvantis.Vector", nullptr},
    {"rotation", getRotation, setRotation, "Rotation component.\n\n:type: Corvantis.Matrix", nullptr},
    {"scale", getScale, setScale, "Scale component.\n\n:type: float", nullptr},
    {"matrix", getMatrix, setMatrix, "Transformation matrix.\n\n:type: Corvantis.Matrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both names share one function although their flags differ: METH_NOARGS passes null as the second
// argument, METH_VARARGS a tuple with the memo that deepcopy supplies. That works because
// transformCopy ignores it.
PyMethodDef methods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&transformCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.ChunkTransform\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&transformCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyChunkTransform>::deallocSlot(object); }

}  // namespace

// This stands outside the unnamed namespace because a static member can't be defined in a
// namespace that does not enclose its class. The zero slot ends the list, so new slots go before
// it.
PyType_Slot PyChunkTransform::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Transformation between chunk and world coordinates systems.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&transformNew)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {0, nullptr},
};
