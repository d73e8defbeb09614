#pragma once

// The enumerations that the module creation registers, in registration order, each with its parent (the
// module, a class or a nested class), doc, export flag and values. The numbers are those of the program's
// own enumerations, gaps and order included: value objects hand them to the program and take them back.

#include "python/python_enum.h"

#include <cstdint>
#include <string>
#include <vector>

struct EnumerationRow {
    // Empty for the module; "Sensor" or "Elevation.Patch" for a class.
    const char* parent;
    const char* name;
    const char* doc;
    bool exported;
    std::vector<std::pair<const char*, std::int32_t>> values;
};

// Rows registered after the classes (all but the task target type).
const std::vector<EnumerationRow>& moduleEnumerationRows();
// The row registered after the task classes.
const EnumerationRow& taskTargetTypeRow();

// The builder of an enumeration of the table, by its path below the module ("DataSource", "Sensor.Type",
// "Tasks.TargetType"). Throws std::out_of_range for a path the table does not have.
PythonEnum& scriptingEnum(const std::string& path);

// Adds the row's values to its builder and publishes it in the parent.
bool registerEnumeration(const EnumerationRow& row, PyObject* parent);
