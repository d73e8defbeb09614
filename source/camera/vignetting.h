#pragma once

// The per-band radiometric correction applied to photo pixels before colour-consistent products use them:
// for every band a gain exp(-c(x, y)) and an offset d(x, y), both cubic polynomials over the normalised image
// frame (x from -1 at the left edge to +1 at the right edge, y from -1 at the top to +1 at the bottom, the two
// axes scaled independently, pixels sampled at their centres). A sample s becomes (s - k d) exp(-c); the
// constant terms carry the exposure normalisation (c0) and the black level (d0) that the camera folds in.

#include <array>
#include <cstddef>
#include <iosfwd>
#include <vector>

#include "image/any_image.h"

class Vignetting {
public:
    // c(x, y) = c0 + cx x + cy y + cxx x^2 + cyy y^2 + cxy x y + cxxx x^3 + cyyy y^3 + cxxy x^2 y + cxyy x y^2,
    // d(x, y) the same with the d coefficients. All zero: gain 1, offset 0.
    struct ChannelTransform {
        double c0 = 0, cx = 0, cy = 0, cxx = 0, cyy = 0, cxy = 0, cxxx = 0, cyyy = 0, cxxy = 0, cxyy = 0;
        double d0 = 0, dx = 0, dy = 0, dxx = 0, dyy = 0, dxy = 0, dxxx = 0, dyyy = 0, dxxy = 0, dxyy = 0;

        double exponentAt(double x, double y) const;
        double offsetAt(double x, double y) const;
        // Any of the ten coefficients is not equal to 0 (a NaN counts as set).
        bool hasExponent() const;
        bool hasOffset() const;

        // The coefficients in the order above, c first.
        std::array<double, 10> exponentCoefficients() const;
        std::array<double, 10> offsetCoefficients() const;
        void setExponentCoefficients(const std::array<double, 10>& c);
        void setOffsetCoefficients(const std::array<double, 10>& d);
        // Coefficient by coefficient, all twenty.
        ChannelTransform& operator+=(const ChannelTransform& other);

        bool operator==(const ChannelTransform& other) const;
        bool operator!=(const ChannelTransform& other) const { return !(*this == other); }
    };

    Vignetting() = default;
    // Bands first .. first + count - 1 of the source, or none when they are not all there; toFloat is the
    // source's, exposureNormalized false.
    Vignetting(const Vignetting& source, std::size_t first, std::size_t count);

    // One transform per image channel, in channel order.
    std::vector<ChannelTransform> bands;
    // Integer images are turned into float32 divided by their type's maximum before the correction.
    bool toFloat = false;
    // The samples are sRGB-encoded and are linearised before the correction.
    bool exposureNormalized = false;

    bool hasBands() const { return !bands.empty(); }
    // No band has an exponent or an offset (a record without bands is an identity).
    bool isIdentity() const;

    // Corrects the image in place; (x, y) is its top-left pixel inside a W x H frame, so that a tile is
    // corrected as part of its photo. With toFloat an integer image is replaced by its float32 form, even
    // when the record is an identity. Throws "Unsupported data type: " for an image without element type and
    // std::bad_cast when the type of a typed image would change.
    void apply(any_image& image, std::uint64_t x, std::uint64_t y, std::uint64_t W, std::uint64_t H) const;
    void apply(any_image& image) const;
    // A corrected copy; the source is never modified. An empty source or an identity record gives the
    // source itself (shared samples, no conversion).
    any_image applied(const any_image& source, std::uint64_t x, std::uint64_t y, std::uint64_t W,
                      std::uint64_t H) const;

    bool operator==(const Vignetting& other) const;
    bool operator!=(const Vignetting& other) const { return !(*this == other); }
};

// The part of the normalised square [-1, 1]^2 that an image covers: left, top, right, bottom edges.
struct NormalizedRect {
    double x0 = -1, y0 = -1, x1 = 1, y1 = 1;

    static NormalizedRect full() { return {}; }
    // The w x h pixel rectangle with top-left pixel (x, y) in a W x H frame.
    static NormalizedRect fromPixels(double x, double y, double w, double h, double W, double H);
};

// Corrects a typed image in place over the rectangle; k scales the offsets (1 / M after a float
// normalisation). Rows run in parallel. Instantiated for the eleven element types.
template <class T>
void applyVignettingTyped(const Vignetting& record, typed_image<T>& image, const NormalizedRect& rect, double k);

// Fits c0..cxyy of `out` so that exp(-c(x, y)) approximates f over the samples (x, y, f); the d coefficients
// stay. Samples whose f is not a positive finite number are skipped; with fewer than ten left, or when the
// solver fails, "Calibration initialization failed" goes to the standard error stream and `out` is left
// alone. With `verbose` the solver's progress and the fit error go to the standard output.
bool initializeVignetting(const std::vector<std::array<double, 3>>& samples, Vignetting::ChannelTransform& out,
                          bool verbose);

// The terms up to each polynomial's degree (" c0: 0.5 cx: ..."), in the stream's number format.
std::ostream& operator<<(std::ostream& out, const Vignetting::ChannelTransform& band);
// "[", a newline, each band indented by two spaces on a line of its own, "]".
std::ostream& operator<<(std::ostream& out, const Vignetting& record);
