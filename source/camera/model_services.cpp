/*
 * Hands calls made through the CameraModelServices interface on to the camera library's angle and
 * vignetting functions. The adapter holds no data, so one shared instance serves all callers once
 * installCameraModelServices has registered it.
 */
#include "camera/model_services.h"

#include <memory>

#include "camera/euler_angles.h"
#include "camera/vignetting.h"
#include "image/metadata/camera_model_services.h"

namespace {

class CameraLibraryServices : public CameraModelServices {
public:
    matrix3x3<double> yawPitchRollToMatrix(double yaw, double pitch, double roll) const override {
        return ypr2mat(yaw, pitch, roll);
    }

    vector3<double> matrixToAngles(const matrix3x3<double>& m) const override { return mat2ypr(m); }

    matrix3x3<double> omegaPhiKappaToMatrix(double omega, double phi, double kappa) const override {
        return opk2mat(omega, phi, kappa);
    }

    // Repacks the samples as x, y, value triples, the form the fit takes. `out` is written after a
    // successful fit and keeps its old content otherwise.
    bool fitVignettingChannel(const std::vector<VignettingSample>& samples, bool report,
                              VignettingPolynomial& out) const override {
        std::vector<std::array<double, 3>> points;
        points.reserve(samples.size());
        for (const VignettingSample& s : samples)
            points.push_back({s.x, s.y, s.value});
        Vignetting::ChannelTransform band;
        if (!initializeVignetting(points, band, report))
            return false;
        out = band.exponentCoefficients();
        return true;
    }
};

}  // namespace

void installCameraModelServices() { setCameraModelServices(std::make_shared<CameraLibraryServices>()); }
