#include "image/pixel_converter_rows.h"

// Row loops from the 32-bit element types to every element type.

CORVANTIS_CONVERT_ROW_FROM(int32_t)
CORVANTIS_CONVERT_ROW_FROM(uint32_t)
CORVANTIS_CONVERT_ROW_FROM(float)
