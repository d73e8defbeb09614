#pragma once

// A selection drawn in a view window, as the views hand it to the assets that select elements by it: a
// rectangle between two corners, a circle through its centre and a rim point, or a free-form region given as
// a mask of the window (non-zero inside). Window coordinates are pixels, y down.

#include "geom/vector.h"
#include "image/any_image.h"

struct SelectionShape {
    enum Kind : int { None = 0, Rectangle = 1, Circle = 2, FreeForm = 3 };

    int kind = None;
    // Rectangle: the two corners. Circle: the centre, then a point on the rim.
    vector2<double> first{};
    vector2<double> second{};
    // Free form: one byte per window pixel.
    any_image mask;
};
