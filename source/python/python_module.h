#pragma once

// The scripting module `Corvantis` (also imported under its legacy name `Quilloran`): its classes, nested
// classes, enumerations, task classes and the attributes `version`, `app` and `utils`. Classes and
// enumeration types are made once per process; every module creation adds the same class objects to its
// new module object.

#include "python/python_ref.h"
#include "python/task_descriptions.h"

#include <string>

// A new module, or null with the Python error set. Module creation stops at the first class or enumeration
// that cannot be made or attached, so that nothing is ever nested under a missing class.
PyObject* createScriptingModule(freefunc freeFunction);

// The cache of a class made by the shared creation procedure.
struct ClassCache {
    PyTypeObject* type = nullptr;
    std::string name;
};

// Makes the class once (named after its parent) from the slot table and adds it to the parent on every call.
bool createClass(PyObject* parent, const char* name, const PyType_Slot* slots, ClassCache& cache);

// Makes the class of one registered task inside `Tasks`. The scripting API of tasks installs the creator
// that gives the class its parameter properties.
using TaskClassCreator = bool (*)(const RegisteredTask& task, PyObject* tasksClass);
void setTaskClassCreator(TaskClassCreator creator);
// The creator of the scripting API of tasks, used when no other is installed.
TaskClassCreator scriptedTaskClassCreator();
