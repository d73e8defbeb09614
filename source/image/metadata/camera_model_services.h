#pragma once

// The camera-model services that the photo metadata interpretation needs: the yaw, pitch and roll and the
// omega, phi and kappa rotation conventions and the vignetting polynomial fit. The camera library, which
// sits above the image library, implements them and registers its implementation at start-up; the
// functions that need a service throw when none is registered.

#include <array>
#include <memory>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"

// One sample of a vignetting model: the normalised image position (x across the width, y down the height,
// both -1 at the left or top edge and +1 at the right or bottom edge) and the brightness factor there.
struct VignettingSample {
    double x = 0;
    double y = 0;
    double value = 0;
};

// The coefficients of one channel's exponent polynomial P, whose gain is exp(-P(x, y)), for the terms
// 1, x, y, x^2, y^2, xy, x^3, y^3, x^2 y, x y^2 in this order.
using VignettingPolynomial = std::array<double, 10>;

class CameraModelServices {
public:
    virtual ~CameraModelServices() = default;
    // Row-major rotation matrices; angles in degrees.
    virtual matrix3x3<double> yawPitchRollToMatrix(double yaw, double pitch, double roll) const = 0;
    // (yaw, pitch, roll) in degrees, yaw in [0, 360).
    virtual vector3<double> matrixToAngles(const matrix3x3<double>& m) const = 0;
    virtual matrix3x3<double> omegaPhiKappaToMatrix(double omega, double phi, double kappa) const = 0;
    // Least-squares fit of P to -log of the sample values; false when the fit fails. With `report` the fit
    // error is written to standard output.
    virtual bool fitVignettingChannel(const std::vector<VignettingSample>& samples, bool report,
                                      VignettingPolynomial& out) const = 0;
};

// Installs the implementation (an empty pointer removes it). Thread-safe.
void setCameraModelServices(std::shared_ptr<const CameraModelServices> services);
// The installed implementation; throws std::logic_error "Camera model services are not registered" when
// there is none.
std::shared_ptr<const CameraModelServices> cameraModelServices();
