#pragma once

// Number formatting shared by the text point writers.

#include <cstdint>
#include <ostream>

#include "formats/points_writer.h"

// x, y and z separated by single spaces, each in fixed notation with its axis' digits; the stream's
// precision is restored afterwards.
void writeCoordinates(std::ostream& out, const PointsRecord& point, const std::uint32_t digits[3]);
