/*
 * Adapts the core's pointer-and-count text functions to vectors and matrices by overloading the
 * same names, so the argument type decides the element count. Vectors pass through a local array,
 * while matrices hand over their own storage. The number syntax and the verdict on bad text come
 * from the core calls.
 */
#pragma once

// Document text forms of the small geometric types: the elements in storage order, read and written through
// the fixed-count double forms of the core, so every file reader and writer spells them alike.

#include <string>

#include "core/text_forms.h"
#include "geom/matrix.h"
#include "geom/vector.h"

// The extra count argument selects the core form, so this one-value overload does not call itself.
inline bool parseDoubles(const std::string& text, double& value) { return parseDoubles(text, &value, 1); }
inline std::string formatDoubles(double value) { return formatDoubles(&value, 1); }

inline bool parseDoubles(const std::string& text, vector2<double>& v) {
    // The array starts with the current components and is copied back even when ok is false, so v
    // then holds whatever the core call left in it. Check the result before using v.
    double values[2] = {v.x, v.y};
    bool ok = parseDoubles(text, values, 2);
    v = vector2<double>(values[0], values[1]);
    return ok;
}
inline std::string formatDoubles(const vector2<double>& v) {
    const double values[2] = {v.x, v.y};
    return formatDoubles(values, 2);
}

inline bool parseDoubles(const std::string& text, vector3<double>& v) {
    double values[3] = {v.x, v.y, v.z};
    bool ok = parseDoubles(text, values, 3);
    v = vector3<double>(values[0], values[1], values[2]);
    return ok;
}
inline std::string formatDoubles(const vector3<double>& v) {
    const double values[3] = {v.x, v.y, v.z};
    return formatDoubles(values, 3);
}

inline bool parseDoubles(const std::string& text, vector4<double>& v) {
    double values[4] = {v.x, v.y, v.z, v.w};
    bool ok = parseDoubles(text, values, 4);
    v = vector4<double>(values[0], values[1], values[2], values[3]);
    return ok;
}
inline std::string formatDoubles(const vector4<double>& v) {
    const double values[4] = {v.x, v.y, v.z, v.w};
    return formatDoubles(values, 4);
}

inline bool parseDoubles(const std::string& text, matrix3x3<double>& m) { return parseDoubles(text, m.m, 9); }
inline std::string formatDoubles(const matrix3x3<double>& m) { return formatDoubles(m.m, 9); }

inline bool parseDoubles(const std::string& text, matrix4x4<double>& m) { return parseDoubles(text, m.m, 16); }
inline std::string formatDoubles(const matrix4x4<double>& m) { return formatDoubles(m.m, 16); }

inline std::string formatCompactVector3(const vector3<double>& v) { return formatCompactVector3(v.x, v.y, v.z); }
inline bool parseCompactVector3(const std::string& text, vector3<double>& v) {
    double xyz[3] = {v.x, v.y, v.z};
    // Unlike the plain vector forms above, a failed parse returns before the assignment and leaves
    // v as it was.
    if (!parseCompactVector3(text, xyz)) return false;
    v = vector3<double>(xyz[0], xyz[1], xyz[2]);
    return true;
}
