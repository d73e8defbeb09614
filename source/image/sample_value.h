#pragma once

// One sample of any element type as a double and back, for code that works per pixel on images of every
// type (depth conversions, colour blends of rendered scans).

#include "core/data_type.h"

// The sample at `p` as a double; throws "Unsupported data type: ..." for a type outside 1 to 11.
double sampleAsDouble(const void* p, DataType type);
// Stores the value as the type: integers rounded to nearest and clamped to their range, floats rounded.
void storeSampleFromDouble(void* p, DataType type, double value);
