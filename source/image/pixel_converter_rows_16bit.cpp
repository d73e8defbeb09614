#include "image/pixel_converter_rows.h"

// Row loops from the 16-bit element types to every element type.

CORVANTIS_CONVERT_ROW_FROM(int16_t)
CORVANTIS_CONVERT_ROW_FROM(uint16_t)
CORVANTIS_CONVERT_ROW_FROM(half)
