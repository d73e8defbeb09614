/*
 * Converts yaw, pitch and roll, or omega, phi and kappa, from degrees into rotation matrices, and
 * a matrix back into yaw, pitch and roll, all without state. The vignetting call writes to mutable
 * members, so a test can read from a const service what it was last given and how often.
 */
#pragma once

// A stand-in for the camera library's services in the image tests: the rotation conventions as the camera
// model defines them, and a vignetting fit that records its samples and answers with a fixed polynomial.

#include <cmath>
#include <numbers>
#include <vector>

#include "image/metadata/camera_model_services.h"

class FakeCameraModelServices : public CameraModelServices {
public:
    matrix3x3<double> yawPitchRollToMatrix(double yaw, double pitch, double roll) const override {
        const double d = std::numbers::pi / 180;
        const double cy = std::cos(yaw * d), sy = std::sin(yaw * d);
        const double cp = std::cos(pitch * d), sp = std::sin(pitch * d);
        const double cr = std::cos(roll * d), sr = std::sin(roll * d);
        matrix3x3<double> m;
        const double v[9] = {cy * cr + sy * sp * sr, sy * cp, cy * sr - sy * sp * cr,
                             cy * sp * sr - sy * cr, cy * cp, -cy * sp * cr - sy * sr,
                             -cp * sr,               sp,      cp * cr};
        for (int i = 0; i < 9; ++i) m.m[i] = v[i];
        return m;
    }

    vector3<double> matrixToAngles(const matrix3x3<double>& m) const override {
        const double r2d = 180 / std::numbers::pi;
        const double s = m(2, 1);
        // Rounding can push the sine just past 1, where asin returns NaN, so the ends are pinned
        // to 90 and -90.
        double pitch = s >= 1 ? 90 : (s <= -1 ? -90 : std::asin(s) * r2d);
        double a, roll;
        // Within about 0.8 degrees of vertical, yaw and roll turn about nearly the same axis. Roll
        // is set to 0 and yaw takes the combined turn: yaw 50 and roll 20 at pitch 90 come back as
        // yaw 30.
        if (std::fabs(s) > 0.9999) {
            roll = 0;
            a = std::atan2(m(1, 0), m(0, 0));
        } else {
            a = std::atan2(-m(0, 1), m(1, 1));
            roll = std::atan2(-m(2, 0), m(2, 2)) * r2d;
        }
        // Brings yaw into 0 to 360: for yaw 270, a is 90 degrees and 360 - 90 = 270.
        const double yaw = a <= 0 ? -a * r2d : 360 - a * r2d;
        return {yaw, pitch, roll};
    }

    matrix3x3<double> omegaPhiKappaToMatrix(double omega, double phi, double kappa) const override {
        const double d = std::numbers::pi / 180;
        const double co = std::cos(omega * d), so = std::sin(omega * d);
        const double cf = std::cos(phi * d), sf = std::sin(phi * d);
        const double ck = std::cos(kappa * d), sk = std::sin(kappa * d);
        matrix3x3<double> m;
        // Product, from the left, of the turns about x by omega, y by phi and z by kappa.
        const double v[9] = {cf * ck,                -cf * sk,               sf,
                             so * sf * ck + co * sk, co * ck - so * sf * sk, -so * cf,
                             so * sk - co * sf * ck, co * sf * sk + so * ck, co * cf};
        for (int i = 0; i < 9; ++i) m.m[i] = v[i];
        return m;
    }

    bool fitVignettingChannel(const std::vector<VignettingSample>& samples, bool report,
                              VignettingPolynomial& out) const override {
        // Recorded before the check, so a refused fit counts too.
        lastSamples = samples;
        lastReport = report;
        ++fits;
        // The negated test also refuses NaN, and out then stays untouched; an empty list passes.
        for (const VignettingSample& s : samples)
            if (!(s.value > 0))
                return false;
        out = VignettingPolynomial{};
        out[0] = 0.25;
        return true;
    }

    mutable std::vector<VignettingSample> lastSamples;
    mutable bool lastReport = false;
    mutable int fits = 0;
};
