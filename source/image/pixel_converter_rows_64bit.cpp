#include "image/pixel_converter_rows.h"

// Row loops from the 64-bit element types to every element type.

CORVANTIS_CONVERT_ROW_FROM(int64_t)
CORVANTIS_CONVERT_ROW_FROM(uint64_t)
CORVANTIS_CONVERT_ROW_FROM(double)
