// Calibration XML files. Whatever the reader accepts must be usable: a point on the axis projects, and the
// pixel it gives unprojects, to finite values.

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "camera/calibration.h"
#include "camera/calibration_xml.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    Calibration calibration;
    try {
        std::istringstream in(fuzz::text(data, size));
        if (!readCalibrationXml(in, calibration))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    vector2<double> pixel;
    if (calibration.project(vector3<double>(0.001, 0.001, 1.0), pixel)) {
        if (!std::isfinite(pixel.x) || !std::isfinite(pixel.y))
            std::abort();
        vector3<double> ray;
        if (calibration.unproject(pixel, ray) &&
            (!std::isfinite(ray.x) || !std::isfinite(ray.y) || !std::isfinite(ray.z)))
            std::abort();
    }
    std::ostringstream out;
    writeCalibrationXml(out, calibration);
    return 0;
}
