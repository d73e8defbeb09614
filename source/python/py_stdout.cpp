/*
 * Gives Python a file-like class whose `write` and `flush` act on a C++ stream. createStdoutType()
 * must succeed first, because it fills the shared stdoutType that makeStdoutObject() and the
 * payload lookup use. Allocation attaches an empty cell to each object, and makeStdoutObject()
 * then points that cell at the stream. An object without a stream accepts text and drops it.
 */
#include "python/py_stdout.h"

#include "python/python_exceptions.h"
#include "python/python_type.h"

#include <memory>

namespace {

// The payload: the stream of the object, null for an object made from Python.
struct StreamCell {
    std::ostream* stream = nullptr;
};

PyTypeObject* stdoutType = nullptr;

StreamCell* cellOf(PyObject* self) { return static_cast<StreamCell*>(python::payloadOf(self, stdoutType)); }

PyObject* streamWrite(PyObject* self, PyObject* args) {
    const char* text = nullptr;
    // The text pointer is borrowed from the str held by `args`, so it is valid only during this
    // call. On failure the Python error is already set.
    if (!PyArg_ParseTuple(args, "s:write", &text))
        return nullptr;
    return pythonGuardObject([&]() -> PyObject* {
        StreamCell* cell = cellOf(self);
        if (cell && cell->stream) {
            *cell->stream << text;
            cell->stream->flush();
        }
        Py_RETURN_NONE;
    });
}

PyObject* streamFlush(PyObject* self, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        StreamCell* cell = cellOf(self);
        if (cell && cell->stream)
            cell->stream->flush();
        Py_RETURN_NONE;
    });
}

void streamDealloc(PyObject* self) {
    // The cell goes first, since its pointer is stored in the object being freed. The stream is
    // left alone because it is not owned.
    delete cellOf(self);
    python::freeObject(self);
}

PyObject* streamAlloc(PyTypeObject* type, Py_ssize_t items) {
    return pythonGuardObject([&]() -> PyObject* {
        // The cell is made before the object and released into it only after allocation succeeds,
        // so a failed allocation leaks nothing.
        auto cell = std::make_unique<StreamCell>();
        PyObject* object = PyType_GenericAlloc(type, items);
        if (!object)
            return nullptr;
        reinterpret_cast<PythonObject*>(object)->payload = cell.release();
        return object;
    });
}

PyMethodDef streamMethods[] = {
    {"write", streamWrite, METH_VARARGS,
     "write(text)\n\nWrites specified text to the output stream.\n\n:arg text: Text to be written.\n:type text: str\n"},
    {"flush", streamFlush, METH_NOARGS, "flush()\n\nFlushes the internal stream buffer.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot streamSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&streamDealloc)},
    {Py_tp_doc, const_cast<char*>("Output stream\n")},
    {Py_tp_methods, streamMethods},
    {Py_tp_alloc, reinterpret_cast<void*>(&streamAlloc)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* createStdoutType() {
    // A failed creation leaves the pointer null, so a later call tries again.
    if (!stdoutType)
        stdoutType = python::makeType("PyStdout", streamSlots, {}, 0);
    return stdoutType;
}

PyObject* makeStdoutObject(std::ostream* stream) {
    if (!stdoutType) {
        PyErr_SetString(PyExc_SystemError, "output stream class is not created");
        return nullptr;
    }
    PyObject* object = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(stdoutType));
    if (!object)
        return nullptr;
    // The call above went through streamAlloc, so the cell already exists.
    cellOf(object)->stream = stream;
    return object;
}
