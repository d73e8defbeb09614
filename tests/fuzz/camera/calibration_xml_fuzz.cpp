// Calibration XML files. Whatever the reader accepts must be usable: a point near the axis projects, and a
// pixel near the principal point unprojects, to finite values.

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
    // Projection and unprojection may refuse (a point behind a frame camera, a pixel outside a fisheye's
    // circle); what they report as done must be finite.
    vector2<double> pixel;
    if (calibration.project(vector3<double>(0.001, 0.001, 1.0), pixel) &&
        (!std::isfinite(pixel.x) || !std::isfinite(pixel.y)))
        std::abort();
    const vector2<double> centre(double(calibration.width) / 2 + calibration.cx + 0.5,
                                 double(calibration.height) / 2 + calibration.cy + 0.5);
    vector3<double> ray;
    if (calibration.unproject(centre, ray) && (!std::isfinite(ray.x) || !std::isfinite(ray.y) || !std::isfinite(ray.z)))
        std::abort();
    std::ostringstream out;
    writeCalibrationXml(out, calibration);
    return 0;
}
