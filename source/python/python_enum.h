#pragma once

// Scripting enumerations: a Python type per enumeration whose instances are named constants carrying a
// signed 32-bit number. Each enumeration has one builder for the life of the process; the module creation
// adds the values and publishes the type (and, when exported, the values) in the module or in a class. The
// type is made once and kept; values are made afresh by every publication.
//
// Scripts may derive from an enumeration type (unlike the other scripting classes). Equality and hashing are
// those of plain objects: a value equals only itself, while int() and operator.index() give its number.

#include "python/python_ref.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The payload of a value object.
struct PythonEnumValue {
    std::string name;
    std::string fullName;
    std::int32_t value = 0;
};

class PythonEnum {
public:
    PythonEnum() = default;
    PythonEnum(const PythonEnum&) = delete;
    PythonEnum& operator=(const PythonEnum&) = delete;

    void addValue(const std::string& name, std::int32_t number);
    // Publishes the enumeration in the parent (a module or a class) under its name. False when the type
    // could not be made or attached (the Python error is set) or when exporting stopped.
    bool create(PyObject* parent, const char* name, const char* doc, bool exported);

    PyTypeObject* typeObject(const std::string& qualifiedName, const std::string& doc);
    bool makeValue(const std::string& valueName, const std::string& qualifiedTypeName, std::int32_t number);
    bool exportValues(PyObject* parent);

    // The number of a value object of this enumeration; python_type_error for any other object.
    std::int32_t toInt(PyObject* object) const;
    // The registered value with the number, else a new unregistered value named by the number. The type
    // must exist.
    PyObject* fromInt(std::int32_t number) const;
    static PyObject* fromInt(PyTypeObject* type, std::int32_t number);
    // The name of the first entry with the number; empty when none has it.
    std::string valueName(std::int32_t number) const;

    // Whether the object is a value of this enumeration (or of a type derived from it).
    bool isValue(PyObject* object) const;

    PyTypeObject* type() const { return type_; }
    const std::string& name() const { return name_; }
    const std::vector<std::pair<std::string, std::int32_t>>& values() const { return values_; }

private:
    std::string name_;
    PyTypeObject* type_ = nullptr;
    std::vector<std::pair<std::string, std::int32_t>> values_;
};

// The payload of a value object of any enumeration type, or null.
PythonEnumValue* enumValueOf(PyObject* object, PyTypeObject* type);
