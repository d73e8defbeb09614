#pragma once

// Processing methods of `Chunk` and `Document` are generated from the tasks: each takes the task's
// parameters as keyword arguments and carries a signature line and docstring built from the parameters'
// names, defaults, descriptions and types.

#include "core/variant.h"
#include "python/python_ref.h"

#include <string>
#include <vector>

using TaskMethodFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// Adds the method to the class. False when no task has the name, when the class already has an attribute of
// that name (a hand-written method wins), or when the interpreter refuses.
bool addTaskMethod(const std::string& taskName, const std::string& methodName, const std::string& description,
                   PyObject* type, TaskMethodFunction function);

// The Python type text of a value kind, possibly empty.
std::string variantTypeName(const Variant& value);

// The default value as a signature writes it; empty when the kind has no written form.
std::string formatDefaultValue(const Variant& value);

// The docstring of a generated method, as addTaskMethod builds it (null when no task has the name).
std::string taskMethodDoc(const std::string& taskName, const std::string& methodName, const std::string& description,
                          bool& found);

// One generated method of a scripting class.
struct TaskMethodEntry {
    const char* taskName;
    const char* methodName;
    const char* description;
    TaskMethodFunction function;
};

// The generated methods of `Chunk` and of `Document`, added at the end of every module creation. The
// scripting API of chunks and documents fills these tables.
const std::vector<TaskMethodEntry>& chunkTaskMethods();
const std::vector<TaskMethodEntry>& documentTaskMethods();
