#pragma once

// The text forms in which document files hold numbers, vectors, matrices and lists: values separated by one
// blank, doubles with 17 significant digits and floats with 9, always with "." as the decimal point whatever
// the process locale; and the names of the pixel data types. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/data_type.h"

// "int8" ... "float64"; empty for DT_UNDEFINED and unknown codes.
std::string formatDataTypeName(DataType type);
// Exactly one of the names (case and blanks matter). `type` is set to DT_UNDEFINED first.
bool parseDataTypeName(const std::string& text, DataType& type);

// `count` values one after another. Parsing is true when every extraction succeeded; text after the last
// wanted value is ignored. When the text ends early the remaining values are left as they were; a
// non-number sets its value to 0 and leaves the ones after it.
bool parseDoubles(const std::string& text, double* values, size_t count);
bool parseFloats(const std::string& text, float* values, size_t count);
bool parseInts(const std::string& text, int32_t* values, size_t count);
bool parseUInts(const std::string& text, uint32_t* values, size_t count);
std::string formatDoubles(const double* values, size_t count);
std::string formatFloats(const float* values, size_t count);
std::string formatInts(const int32_t* values, size_t count);
std::string formatUInts(const uint32_t* values, size_t count);

// Append values until the first one that does not read; the list is not cleared. Always true.
bool parseIntList(const std::string& text, std::vector<int32_t>& values);
bool parseUIntList(const std::string& text, std::vector<uint32_t>& values);
bool parseFloatList(const std::string& text, std::vector<float>& values);
bool parseDoubleList(const std::string& text, std::vector<double>& values);
std::string formatIntList(const std::vector<int32_t>& values);
std::string formatUIntList(const std::vector<uint32_t>& values);
std::string formatFloatList(const std::vector<float>& values);
std::string formatDoubleList(const std::vector<double>& values);

// Three values in the short form "x/y/z", "x/y/" (z equal to y), "x//z" (y equal to x) or "x" (all equal).
std::string formatCompactVector3(double x, double y, double z);
// Reads the short forms back; false (nothing written) for a text with "/" that does not have three parts.
// A part that is not a number reads as 0.
bool parseCompactVector3(const std::string& text, double xyz[3]);
