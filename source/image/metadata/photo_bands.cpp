/*
 * Turns vendor metadata into band descriptions, a readout rotation and vignetting polynomials.
 * Both vignetting readers evaluate their vendor formula at the same 100 grid points and pass the
 * values to fitGrid, which has the registered camera-model service fit one polynomial. Different
 * vendor formulas thus end in one representation. Missing or unusable input gives an empty or zero
 * result, or the identity motion, instead of an error.
 */
#include "image/metadata/photo_bands.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/text_utils.h"
#include "image/metadata/photo_geometry.h"

namespace {

double keyNumber(const MetaData& meta, const std::string& key) { return parseRational(meta.value(key, "")); }

// Fits one channel to samples whose values are given at the grid's (u, v). A model that yields values
// that are not finite numbers cannot be fitted and stands for no model.
VignettingChannels fitGrid(const std::vector<double>& values, bool report) {
    // The values must be in the order of vignettingSampleGrid, one for each point, because they
    // are paired by index.
    const auto grid = vignettingSampleGrid();
    std::vector<VignettingSample> samples;
    samples.reserve(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
        if (!std::isfinite(values[i]))
            return {};
        // The fit works on positions from -1 to 1 with the image centre at 0, so u = 0.05 becomes
        // -0.9 and u = 0.95 becomes 0.9.
        samples.push_back({2 * grid[i].first - 1, 2 * grid[i].second - 1, values[i]});
    }
    VignettingPolynomial polynomial{};
    if (!cameraModelServices()->fitVignettingChannel(samples, report, polynomial))
        return {};
    return {polynomial};
}

}  // namespace

std::vector<std::pair<double, double>> vignettingSampleGrid() {
    std::vector<std::pair<double, double>> grid;
    grid.reserve(100);
    // The outer loop steps v and the inner one u, so index 10 * i + j holds column j of row i:
    // index 23 is (0.35, 0.25).
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            grid.emplace_back((j + 0.5) / 10, (i + 0.5) / 10);
    return grid;
}

bool hasCentralWavelength(const MetaData& meta) {
    return meta.contains("Pix4D/CentralWavelength") || meta.contains("FLIR/CentralWavelength");
}

double photoCentralWavelength(const MetaData& meta) {
    // The FLIR key wins when both are present. Presence alone decides, so the Pix4D value is not
    // consulted even if the FLIR text holds no usable number.
    if (meta.contains("FLIR/CentralWavelength"))
        return keyNumber(meta, "FLIR/CentralWavelength");
    if (meta.contains("Pix4D/CentralWavelength"))
        return keyNumber(meta, "Pix4D/CentralWavelength");
    return 0;
}

double photoWavelengthFwhm(const MetaData& meta) {
    if (meta.contains("FLIR/WavelengthFWHM"))
        return keyNumber(meta, "FLIR/WavelengthFWHM");
    if (meta.contains("Pix4D/WavelengthFWHM"))
        return keyNumber(meta, "Pix4D/WavelengthFWHM");
    return 0;
}

std::vector<std::string> photoBandNames(const MetaData& meta) {
    // The Pix4D names come first here, the reverse of the order used for the wavelengths.
    for (const char* key : {"Pix4D/BandName", "FLIR/BandName"})
        if (meta.contains(key))
            return split(meta.value(key), ";", true);
    return {};
}

RollingShutterMotion rollingShutterFromImu(const MetaData& meta) {
    const std::string velocities = meta.value("Pix4D/IMUAngularVelocity");
    const double lineTime = keyNumber(meta, "Pix4D/LineReadoutTime");
    const double frequency = keyNumber(meta, "Pix4D/IMUFrequency");
    // The frequency only has to be present and nonzero; the mean rate below does not depend on it.
    if (velocities.empty() || lineTime == 0 || frequency == 0)
        return {};
    const std::string bytes = base64Decode(velocities);
    // A record takes 24 bytes and an incomplete one at the end is dropped: 50 bytes give 2
    // records.
    const size_t records = bytes.size() / 24;
    if (records == 0)
        return {};

    double sums[3] = {0, 0, 0};
    for (size_t r = 0; r < records; ++r) {
        for (int axis = 0; axis < 3; ++axis) {
            // The three rates are 4-byte floats at offsets 8, 12 and 16 of the record; its other
            // bytes are skipped.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 24 * r + 8 + 4 * axis;
            // Assembling the bits from single bytes reads little-endian data the same way on every
            // host, and memcpy avoids an unaligned or aliased float access.
            const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            float omega;
            std::memcpy(&omega, &bits, 4);
            sums[axis] += omega;
        }
    }
    // Half the readout of the whole frame: the motion is measured from the middle row.
    const double halfReadout = lineTime * 1e-9 * 0.5 * double(photoImageHeight(meta));
    // Mean rate in radians per second, converted to degrees, times half the readout in seconds. A
    // line time of 10000 ns and 1000 rows give 0.005 s, so a mean of 0.1 rad/s becomes about
    // -0.0286 degrees.
    double angles[3];
    for (int axis = 0; axis < 3; ++axis)
        angles[axis] = -((sums[axis] / double(records)) * 180 / 3.141592653589793 * halfReadout);
    RollingShutterMotion motion;
    motion.rotation = cameraModelServices()->omegaPhiKappaToMatrix(angles[0], angles[1], angles[2]);
    return motion;
}

VignettingChannels vignettingFromMetaData(const MetaData& meta) {
    std::vector<std::pair<int, int>> exponents;
    if (meta.contains("Pix4D/VignettingPolynomial2DName")) {
        const std::vector<std::string> parts = splitList(meta.value("Pix4D/VignettingPolynomial2DName"));
        // Exponents come in pairs for u and v; an odd last number is ignored, so "0,0,1,0,2"
        // yields (0,0) and (1,0).
        for (size_t k = 0; k + 1 < parts.size(); k += 2)
            exponents.emplace_back(parseIntOrBool(parts[k]), parseIntOrBool(parts[k + 1]));
    }
    auto numbers = [&](const char* key) {
        return meta.contains(key) ? parseDoubleList(meta.value(key)) : std::vector<double>();
    };
    const std::vector<double> coefficients2d = numbers("Pix4D/VignettingPolynomial2D");
    std::vector<double> radial = numbers("Pix4D/VignettingPolynomial");
    const std::vector<double> centre = numbers("Pix4D/VignettingCenter");
    bool dji = false;
    if (meta.contains("DJI/VignettingData")) {
        // This list replaces the Pix4D radial coefficients, and its polynomial is later used
        // directly instead of inverted.
        radial = parseDoubleList(meta.value("DJI/VignettingData"));
        dji = true;
    }

    const auto grid = vignettingSampleGrid();
    std::vector<double> values(grid.size());
    // A complete two-dimensional model takes precedence over either radial one. If the counts of
    // exponents and coefficients differ, the result is no model, with no fallback to the radial
    // data.
    if (!exponents.empty() && !coefficients2d.empty()) {
        if (exponents.size() != coefficients2d.size())
            return {};
        for (size_t i = 0; i < grid.size(); ++i) {
            const auto [u, v] = grid[i];
            double e = 0;
            for (size_t k = 0; k < exponents.size(); ++k)
                e += coefficients2d[k] * std::pow(u, exponents[k].first) * std::pow(v, exponents[k].second);
            // A zero polynomial gives an infinite value here, which makes fitGrid return no model.
            values[i] = 1 / e;
        }
        return fitGrid(values, true);
    }

    if (radial.empty())
        return {};
    const double W = double(photoImageWidth(meta));
    const double H = double(photoImageHeight(meta));
    // Each centre coordinate falls back to the middle of the image on its own. Centre and radius
    // are in pixels, unlike the normalised u and v of the two-dimensional model.
    const double cx = centre.size() >= 1 ? centre[0] : W * 0.5;
    const double cy = centre.size() >= 2 ? centre[1] : H * 0.5;
    for (size_t i = 0; i < grid.size(); ++i) {
        const auto [u, v] = grid[i];
        const double r = std::sqrt((W * u - cx) * (W * u - cx) + (H * v - cy) * (H * v - cy));
        double p = 1;
        // The constant term is fixed at 1 and the first coefficient belongs to r to the power 1.
        // With the single coefficient -0.0001 and r = 1000, p is 0.9, so the sample is 0.9 for the
        // DJI list and about 1.111 otherwise.
        for (size_t k = 0; k < radial.size(); ++k)
            p += radial[k] * std::pow(r, double(k + 1));
        values[i] = dji ? p : 1 / p;
    }
    return fitGrid(values, true);
}

VignettingChannels micaSenseRowGradient(const MetaData& meta) {
    if (!meta.contains("MicaSense/RadiometricCalibration"))
        return {};
    const std::vector<double> a = parseDoubleList(meta.value("MicaSense/RadiometricCalibration"));
    // Three numbers are required, though only the second and third enter the gradient.
    if (a.size() < 3)
        return {};
    const double t = keyNumber(meta, "Exif/ExposureTime");
    // Without an exposure time the row gradient has no finite value: no model rather than a fit of NaNs.
    if (t == 0 || !std::isfinite(t))
        return {};
    const double k = a[1] / t - a[2];
    // Scaling by the height lets the normalised v stand in for the row number. With a[1] = 1e-7,
    // a[2] = 1e-5, t = 0.002 and 1000 rows, k is 4e-5 and K is 0.04, so the sample at v = 0.95 is
    // 1 / 1.038, about 0.963.
    const double K = double(photoImageHeight(meta)) * k;
    const auto grid = vignettingSampleGrid();
    std::vector<double> values(grid.size());
    for (size_t i = 0; i < grid.size(); ++i)
        values[i] = 1 / (K * grid[i].second + 1);
    return fitGrid(values, false);
}
