#pragma once

// Spectral bands, rolling-shutter motion and vignetting models from the vendor keys of multispectral and
// thermal photos. The vignetting fit and the omega, phi, kappa convention are the registered camera-model
// services (camera_model_services.h); the camera library turns the results into its own records.

#include <string>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/metadata/camera_model_services.h"
#include "image/metadata/meta_data.h"

// The motion of a camera during the sensor readout: the rotation at the bottom edge relative to the middle
// row, and a translation. The identity stands for no motion.
struct RollingShutterMotion {
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    vector3<double> translation;

    bool isIdentity() const { return rotation == matrix3x3<double>::identity() && translation == vector3<double>(); }
};

// One exponent polynomial per channel, or a single one for all channels; empty means no vignetting model.
using VignettingChannels = std::vector<VignettingPolynomial>;

bool hasCentralWavelength(const MetaData& meta);
double photoCentralWavelength(const MetaData& meta);
double photoWavelengthFwhm(const MetaData& meta);
std::vector<std::string> photoBandNames(const MetaData& meta);
RollingShutterMotion rollingShutterFromImu(const MetaData& meta);
VignettingChannels vignettingFromMetaData(const MetaData& meta);
VignettingChannels micaSenseRowGradient(const MetaData& meta);

// The 10 x 10 cell centres of the vignetting sample grid, row by row: normalised positions u, v in [0, 1].
std::vector<std::pair<double, double>> vignettingSampleGrid();
