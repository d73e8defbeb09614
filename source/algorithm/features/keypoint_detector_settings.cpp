/*
 * Turns keypoint budgets into int32 counts; 6000 x 4000 pixels at 1000 per megapixel give 24000.
 */
#include "algorithm/features/keypoint_detector_settings.h"

int32_t keypointLimitForImage(uint64_t width, uint64_t height, int32_t perMegapixel) {
    const double x = (double(perMegapixel) / 1e6) * double(width) * double(height);
    // Both bounds are tested before the cast, which is undefined for values outside int32.
    if (x > 1e9) return 1000000000;
    if (!(x > -2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(x);
}

int32_t strongPointCount(int32_t limit) {
    const int32_t tenth = static_cast<int32_t>(0.1 * double(limit));
    return tenth > 2000 ? tenth : 2000;
}
