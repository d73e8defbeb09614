#pragma once

// What every scripting class shares: the object layout (the interpreter's header followed by one pointer to
// the native payload), the making of a class from its slot table and the attaching of a class or value to
// its parent (the module, or a class for nested classes and class-level constants).

#include "python/python_ref.h"

#include <initializer_list>
#include <string>

// The instance layout of every scripting class and enumeration type.
struct PythonObject {
    PyObject_HEAD
    void* payload;
};

namespace python {

// A copy of the text that lives as long as the process: the interpreter keeps pointers into type names.
const char* keepText(const std::string& text);

// True when the object is a module or an instance of a module subtype.
bool isModule(PyObject* object);

// The parent's name followed by "." and the name: the module's name for a module, the full name the class
// was made with for a class; the bare name without a parent.
std::string qualifiedName(PyObject* parent, const char* name);

// Makes a class of the shared layout: the slot table copied up to its first entry
// without a function, then the extra slots, then the terminating entry. Null with the Python error set when
// the interpreter refuses.
PyTypeObject* makeType(const char* persistentName, const PyType_Slot* slots,
                       std::initializer_list<PyType_Slot> extraSlots, unsigned int flags);

// The payload pointer of an object when it is an instance of the type (or of a subtype), else null.
void* payloadOf(PyObject* object, PyTypeObject* type);

// Frees an instance of a heap type after its payload is gone and drops the reference the instance held on its
// type.
void freeObject(PyObject* object);

}  // namespace python

// Adds an object under a name to a module (its add-object call) or sets it as an attribute of anything
// else. The parent takes its own reference; the caller keeps its own.
bool addToParent(PyObject* parent, const char* name, PyObject* object);
