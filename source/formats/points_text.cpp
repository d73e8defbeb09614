/*
 * Prints a point's coordinates as text; the caller must already have set fixed notation, since
 * only the precision changes here.
 */
#include "formats/points_text.h"

void writeCoordinates(std::ostream& out, const PointsRecord& point, const std::uint32_t digits[3]) {
    const std::streamsize previous = out.precision();
    out.precision(digits[0]);
    out << point.x << ' ';
    out.precision(digits[1]);
    out << point.y << ' ';
    out.precision(digits[2]);
    out << point.z;
    out.precision(previous);
}
