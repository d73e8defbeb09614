#pragma once

#include "geom/vector.h"

// Exact side of the point c relative to the directed line from a to b, from the sign of
// D = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x): -1 when D > 0, +1 when D < 0, 0 when c is exactly
// collinear. Note the sign: -1 means counter-clockwise in x-right, y-up axes; in the y-down image convention
// +1 is the top side of a segment directed from its left end to its right end. Exact for every finite input:
// a floating-point filter answers when its sign is certain and rational arithmetic decides the rest.
int orientation(const vector2<double>& a, const vector2<double>& b, const vector2<double>& c);

// The same sign evaluated in exact rational arithmetic only.
int orientationExact(const vector2<double>& a, const vector2<double>& b, const vector2<double>& c);
