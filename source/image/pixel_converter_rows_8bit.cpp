#include "image/pixel_converter_rows.h"

// Row loops from the 8-bit element types to every element type.

CORVANTIS_CONVERT_ROW_FROM(int8_t)
CORVANTIS_CONVERT_ROW_FROM(uint8_t)
