#pragma once

// The intrinsic camera model of the whole system: sensor type, image size, focal length, principal point,
// affinity, Brown-style radial, tangential and thin-prism distortion, and three optional corrections (Ebner
// additional parameters, a Fourier series over an image extent, and a rational polynomial model for
// satellite images). Pixels run x right and y down with the image centre at (width / 2, height / 2); the
// principal point is stored as an offset from that centre. Camera space runs x right, y down, z forward.
//
// Projection and unprojection never throw and never allocate: engines call them per point from many
// threads on shared calibrations. Failure is the returned flag, and outputs are left unchanged then.

#include "camera/ebner_correction.h"
#include "camera/fourier_correction.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class RPCModel;
class ProgressCallback;

// The sensor type of a Calibration, stored as its int value in Calibration::type.
enum class SensorType : std::int32_t {
    Pinhole = 0,
    Frame = 1,
    Fisheye = 2,
    EquidistantFisheye = 3,
    Spherical = 4,
    TransverseSpherical = 5,
    Cylindrical = 6,
    TransverseCylindrical = 7,
    RPC = 8,
    Orthographic = 9,
    EquisolidFisheye = 10,
};

// One ray and pixel pair of every conversion between camera models: a point or direction in camera space
// and its pixel.
struct CalibrationSample {
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
    double u = 0.0;
    double v = 0.0;
};

class Calibration {
public:
    // Parameter indices; a parameter mask has bit i for parameter i.
    enum Param : int {
        F = 0,
        Cx = 1,
        Cy = 2,
        B1 = 3,
        B2 = 4,
        B3 = 5,
        K1 = 6,
        K2 = 7,
        K3 = 8,
        K4 = 9,
        P1 = 10,
        P2 = 11,
        P3 = 12,
        P4 = 13,
        S1 = 14,
        S2 = 15,
        S3 = 16,
        S4 = 17,
        ParamCount = 18,
    };
    // Mask bits beyond the parameters.
    static constexpr int kEbnerBit = 0x40000;
    static constexpr int kFourierBit = 0x80000;
    // Entries of the parameter derivatives of projectWithDerivatives: the 18 parameters, the 12 Ebner
    // coefficients, then one per Fourier coefficient.
    static constexpr int kEbnerDerivativeOffset = ParamCount;
    static constexpr int kFourierDerivativeOffset = ParamCount + 12;

    // Covariance of fitted parameters: their indices in parameter-vector order and the n x n matrix,
    // row-major.
    struct Covariance {
        std::vector<int> params;
        std::vector<double> matrix;
    };

    std::int32_t type = static_cast<std::int32_t>(SensorType::Frame);
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double f = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double b3 = 0.0;
    bool distortionEnabled = true;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
    double p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    // Largest squared normalised radius at which the distortion polynomial is evaluated.
    double radiusLimit = 1e9;
    FourierCorrection corrections;

    Calibration();
    // The default focal length treats the image diagonal as that of a 36 x 24 mm frame: a 50 mm lens for
    // frame types, 20 mm for fisheyes; a full turn across the width (spherical, cylindrical) or the height
    // (their transverse forms); 1 for RPC; 0 for the parallel projection.
    Calibration(int type, std::uint64_t width, std::uint64_t height);
    // K row-major 3x3 intrinsic matrix.
    Calibration(int type, std::uint64_t width, std::uint64_t height, const matrix3x3<double>& K);
    ~Calibration();
    Calibration(const Calibration& other);
    Calibration(Calibration&& other) noexcept;
    Calibration& operator=(const Calibration& other);
    Calibration& operator=(Calibration&& other) noexcept;

    // Parameter table.
    static const char* paramName(int index);
    double param(int index) const;
    void setParam(int index, double value);
    void resetParams(int mask);
    void copyParams(const Calibration& source, int mask);

    // Optional parts. The read accessors return shared all-zero or default objects when none is held.
    const EbnerCorrection& ebner() const;
    EbnerCorrection& ebnerForWrite();
    bool hasEbner() const { return ebner_ != nullptr; }
    void clearEbner() { ebner_.reset(); }
    const RPCModel& rpc() const;
    RPCModel& rpcForWrite();
    bool hasRpc() const { return rpc_ != nullptr; }
    bool hasCorrectionGrid() const { return !corrections.coeffs.empty(); }

    bool operator==(const Calibration& o) const;
    bool operator!=(const Calibration& o) const { return !(*this == o); }
    bool operator<(const Calibration& o) const;

    // Re-expression for a sub-window whose top-left corner is (x0, y0).
    void crop(double x0, double y0, std::uint64_t newWidth, std::uint64_t newHeight);
    // Re-expression for the image of size newWidth x newHeight onto which M (row-major 3x3, old pixels to new)
    // maps this calibration's image; only the scale and translation of M are used.
    void transform(std::uint64_t newWidth, std::uint64_t newHeight, const matrix3x3<double>& M);

    matrix3x3<double> toIntrinsicMatrix() const;
    matrix3x3<double> toInverseIntrinsicMatrix() const;
    double focalScale() const;
    // The size of one pixel at the given depth.
    double pixelScale(double depth) const;
    // The size of one pixel at a camera-space point.
    double pixelScaleAt(const vector3<double>& P) const;
    double focalLength35mm() const;

    // Distortion in pixel space, for types 1, 2, 3, 9 and 10 (others return the input): no corrections, the
    // radius limit applied, whatever distortionEnabled says.
    vector2<double> distortPixel(const vector2<double>& p) const;
    vector2<double> undistortPixel(const vector2<double>& p) const;
    void undistortPixels(const vector2<double>* in, vector2<double>* out, std::size_t n) const;
    // radiusLimit := the smallest positive squared radius where the radial mapping stops increasing, or 1e9.
    void updateRadiusLimit();

    // Projection and unprojection.
    bool project(const vector3<double>& P, vector2<double>& pixel) const;
    bool unproject(const vector2<double>& pixel, vector3<double>& ray) const;
    bool projectWithDepth(const vector3<double>& P, vector2<double>& pixel, double& depth) const;
    bool unprojectAtDepth(const vector2<double>& pixel, double depth, vector3<double>& P) const;
    bool unprojectRayAtDepth(const vector2<double>& pixel, double depth, vector3<double>& P,
                             vector3<double>& direction) const;
    bool unprojectRay(const vector2<double>& pixel, vector3<double>& origin, vector3<double>& direction) const {
        return unprojectRayAtDepth(pixel, 0.0, origin, direction);
    }
    // projectWithDepth(P) minus the observation (u, v, depth), with the spherical wrap of du and the depth
    // difference divided by the pixel scale of the observed depth.
    bool residual(const vector3<double>& P, const vector3<double>& observation, vector3<double>& out) const;
    // The reprojection error in pixels.
    bool error(const vector3<double>& P, const vector2<double>& pixel, vector2<double>& out) const;
    // J (2x3, row-major) = d pixel / d P. paramDerivatives, when given, receives parameterDerivativeCount()
    // pairs (du/dp, dv/dp): the 18 parameters in index order, the 12 Ebner coefficients and the Fourier
    // coefficients; entries a type does not use are zero. Types 5 and 7 are not supported.
    bool projectWithDerivatives(const vector3<double>& P, vector2<double>& pixel, double* J,
                                vector2<double>* paramDerivatives = nullptr) const;
    std::size_t parameterDerivativeCount() const { return kFourierDerivativeOffset + corrections.coeffs.size(); }
    // D (3x3, row-major): J, then the derivative of the depth.
    bool projectWithDepthDerivatives(const vector3<double>& P, vector2<double>& pixel, double& depth,
                                     double* D) const;
    bool residualDerivatives(const vector3<double>& P, const vector3<double>& observation, double* D) const;

    // Fits the parameters of `mask` (only F, Cx, Cy, B1, B2, K1-K4, P1, P2, S1 and S2 are ever fitted) to the
    // samples by Levenberg-Marquardt from a linear start; the type and size stay. Prints the result line on
    // the standard output. On failure the linear start stays and false is returned.
    static bool initialize(Calibration& calibration, const std::vector<CalibrationSample>& samples,
                           Covariance& covariance, int mask);

    // Calibration files by format code (see calibration_files.h).
    static bool saveToStream(std::ostream& out, int format, const Calibration& calibration, const std::string& label,
                             const vector2<double>& pixelSize, const vector2<double>& filmSize, double focalLength,
                             double gridCx, double gridCy, const Covariance& covariance);
    static bool save(const std::string& path, int format, const Calibration& calibration, const std::string& label,
                     const vector2<double>& pixelSize, const vector2<double>& filmSize, double focalLength,
                     double gridCx, double gridCy, const Covariance& covariance, ProgressCallback* progress);
    static bool load(const std::string& path, int format, Calibration& calibration, std::uint64_t width,
                     std::uint64_t height, const vector2<double>& pixelSize, double focalLength, double gridCx,
                     double gridCy);
    static std::map<std::string, double> toDict(int format, const Calibration& calibration,
                                                const vector2<double>& pixelSize, const vector2<double>& filmSize,
                                                const Covariance& covariance,
                                                const std::set<std::string>& parameterSelection);

private:
    std::unique_ptr<EbnerCorrection> ebner_;
    std::unique_ptr<RPCModel> rpc_;
};

// The distortion of a frame-type calibration applied to normalised coordinates (x, y), with the radius limit.
vector2<double> distortNormalized(const Calibration& c, const vector2<double>& p);
// Its iterative inverse: ten evaluations at most, from the fifth on stopping once the squared step is below
// 1e-10.
vector2<double> undistortNormalized(const Calibration& c, const vector2<double>& p);
