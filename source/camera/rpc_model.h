#pragma once

// The rational polynomial camera model of satellite images: two ratios of cubic polynomials give the image
// position (sample, line) of an object point (longitude, latitude, height), each coordinate normalised by an
// offset and a scale. The model derives and keeps the inverse (image to object) rational functions itself,
// and can change its normalisation without changing the mapping.
//
// Every coefficient list follows one term order over the normalised inputs X, Y, Z (longitude, latitude,
// height for the forward functions; sample, line, height for the inverse ones):
//   1, X, Y, Z, XY, XZ, YZ, X^2, Y^2, Z^2, XYZ, X^3, XY^2, XZ^2, X^2Y, Y^3, YZ^2, X^2Z, Y^2Z, Z^3.

#include "geom/vector.h"

#include <array>
#include <iosfwd>
#include <string>
#include <vector>

// 20 numerator coefficients followed by 20 denominator coefficients, in the term order above.
using RationalFunction = std::array<double, 40>;

class RPCModel {
public:
    vector2<double> imageOffset;     // sample, line
    vector2<double> imageScale;      // sample, line
    vector2<double> imageScaleInv;   // reciprocals of imageScale
    vector3<double> objectOffset;    // longitude, latitude, height
    vector3<double> objectScale;     // longitude, latitude, height
    vector3<double> objectScaleInv;  // reciprocals of objectScale
    bool lineDefined = false;
    bool sampleDefined = false;
    RationalFunction line{};
    RationalFunction sample{};
    RationalFunction inverseLatitude{};
    RationalFunction inverseLongitude{};

    void setImageOffset(const vector2<double>& offset) { imageOffset = offset; }
    void setObjectOffset(const vector3<double>& offset) { objectOffset = offset; }
    // A zero scale stores an infinite reciprocal; isValid() is the callers' guard.
    void setImageScale(const vector2<double>& scale);
    void setObjectScale(const vector3<double>& scale);
    void setLineCoefficients(const RationalFunction& block);
    void setSampleCoefficients(const RationalFunction& block);
    // The 92-value array form (two leading values ignored, then line, sample, latitude, longitude and height
    // offsets, the same scales, and the line numerator, line denominator, sample numerator and sample
    // denominator). False, model unchanged, for any other length.
    bool setFromArray(const std::vector<double>& values);

    bool isValid() const;

    // Image point of an object point; jacobian (2x3, row-major: sample row, line row; columns longitude,
    // latitude, height) when given. The point is written in every case; false when a denominator magnitude
    // is at or below the threshold, that function then contributing its offset.
    bool project(const vector3<double>& object, vector2<double>& image, double* jacobian = nullptr,
                 double threshold = 0.0) const;
    vector2<double> projectPoint(const vector3<double>& object, double* jacobian = nullptr) const;
    // Longitude and latitude of the image point at the height of `object` by Newton steps from the inverse
    // functions' estimate; written only on success (within one pixel in ten passes).
    bool unproject(const vector2<double>& image, vector3<double>& object, double* jacobian = nullptr) const;
    // The same by the inverse functions alone.
    bool unprojectDirect(const vector2<double>& image, vector3<double>& object) const;

    void updateInverse();
    // Re-expresses the forward functions for a new normalisation, leaving the mapping unchanged.
    void renormalize(const vector2<double>& newImageOffset, const vector2<double>& newImageScale,
                     const vector3<double>& newObjectOffset, const vector3<double>& newObjectScale);
    // Renormalises to the image rectangle and the ground area its centre and corners see at the height offset.
    bool normalizeToImage(double minX, double minY, double maxX, double maxY);

    // Model files. The key-value form ("_rpc.txt") and the RPC00B form (".rpb") carry 0-based pixels, the DIMAP
    // rational function model 1-based ones. Offsets and scales are written with six significant digits, the
    // coefficients with 17; the writers report nothing, the caller tests the stream. A reader returns true
    // only once it has stored a model whose line or sample scale and some object scale are nonzero, with
    // every value finite; on false the model is as it was. Unreadable numbers read as 0. Stream, XML and
    // file errors propagate.
    void writeRpcText(std::ostream& out) const;
    void writeRpb(std::ostream& out) const;
    bool readRpcText(std::istream& in);
    bool readRpb(std::istream& in);
    bool readDimapXml(const std::string& path);
    // The 92-value array of image metadata (see setFromArray); the two leading values are written as 0.
    void toArray(std::vector<double>& values) const;
    // The model of a satellite image from a file beside it: "<stem>_rpc.txt", "<stem>.rpb", "metadata.dim"
    // beside an image named "imagery", "rpc_<name>.xml" beside "img_<name>_r1c1", first with these name parts
    // in lower case, then in upper case. The first candidate that reads into a valid model is kept; a
    // candidate that fails or throws is passed over. False, model unchanged, when none serves.
    bool loadForImage(const std::string& imagePath);

    // Fitting (rpc_model_fitting.cpp). A sample is (x, y, z) in the model's object space, then (sample, line)
    // in pixels.
    using Sample = std::array<double, 5>;
    // Refits both functions from the current coefficients under the current normalisation; prints "RPC model
    // updated, mean error = ..." on success. False, model unchanged, with fewer than 39 samples, when a
    // refinement fails or when a denominator stays non-positive at some sample after four attempts.
    bool updateFromSamples(const std::vector<Sample>& samples);
    // This geographic model (degrees, metres) refitted over the local frame at its object offset: x east,
    // y south, z down, metres, on the ellipsoid of equatorial radius a and flattening f. Throws
    // GeographicLib's error for an impossible ellipsoid.
    RPCModel toLocalFrame(double equatorialRadius, double flattening) const;
    // This model, given on WGS 84, refitted so that ground points expressed as longitude, latitude and height
    // on the ellipsoid of equatorial radius a and flattening f (same earth centre and axes) give the image
    // points they gave before. The image normalisation is kept; the object offset moves to the same place on
    // the new ellipsoid. Samples of the object cube at which a denominator is near 0 are left out, and their
    // count goes to the standard error. WGS 84 itself, or an invalid model, gives the model unchanged; a
    // refit that fails gives the unfitted model with a "Warning: " line. Throws GeographicLib's error for an
    // impossible ellipsoid.
    RPCModel adaptToEllipsoid(double equatorialRadius, double flattening) const;
    // A model fitted to the pushbroom sensor described by a DIMAP "metadata.dim" file. False with no message
    // when the file does not describe a sensor, false with "Can't create RPC model" on the standard error when
    // no fit has a positive denominator; a fit is made on a copy, so that the model is unchanged on false.
    bool createFromSensorMetadata(const std::string& path);

    bool operator==(const RPCModel& o) const;
    bool operator!=(const RPCModel& o) const { return !(*this == o); }
};

// The first terms of the order that a polynomial of the degree uses: 20 from degree 3 on, 10, 4, else 1.
int rationalTermCount(int degree);
// Value of the cubic of 20 coefficients at a normalised point, with its gradient by X, Y, Z when asked.
double evaluatePolynomial(const vector3<double>& p, const double* coefficients, double* gradient = nullptr);
// N / D with its gradient; false, value and gradient 0, when |D| <= threshold.
bool evaluateRational(const RationalFunction& block, const vector3<double>& p, double& value,
                      double* gradient = nullptr, double threshold = 0.0);
// evaluateRational with threshold 0; 0 on failure.
double evaluateRationalValue(const RationalFunction& block, const vector3<double>& p, double* gradient = nullptr);
void rpcMonomials(const vector3<double>& p, double* monomials);
void clearRational(RationalFunction& block);
void makeRational(RationalFunction& block, const double* numerator, const double* denominator);
// Some numerator and some denominator coefficient is nonzero.
bool isRationalDefined(const RationalFunction& block);
// True as soon as the denominator is <= 0 at one point (NaN counts as positive); false for no points.
bool hasNonPositiveDenominator(const RationalFunction& block, const std::vector<vector3<double>>& points);
// Linearised least squares of N(p) - f (D(p) - 1) = f with the denominator constant fixed at 1 and a Tikhonov
// weight on the non-linear terms. Degrees 3, 2, 1 and lower use 20, 10, 4 and 1 terms. False, block
// unchanged, with fewer samples than free parameters or a singular system.
bool fitRationalFunction(RationalFunction& block, const std::vector<vector3<double>>& points,
                         const std::vector<double>& targets, int numeratorDegree, int denominatorDegree,
                         double weight);
// Levenberg-Marquardt refinement of a block (numerator terms, then denominator terms 2 onwards; the constant of
// the denominator stays) to the targets at the normalised points, with the non-linear coefficients held
// towards 0 by weight * samples / (regularised coefficient count). Ten trial steps. False, printing "failed to
// optimize RPC model", block unchanged, when the solver fails.
bool refineRationalFunction(RationalFunction& block, const std::vector<vector3<double>>& points,
                            const std::vector<double>& targets, int numeratorDegree, int denominatorDegree,
                            double weight);

// coefficients (20) := those of Q with Q(u) = P(origin + step * u) component-wise; exact for cubics.
void reexpandPolynomial(double* coefficients, const vector3<double>& origin, const vector3<double>& step);
