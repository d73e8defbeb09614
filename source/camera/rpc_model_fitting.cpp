/*
 * Fits rational polynomial camera models to pairs of ground points and pixels. The samples come
 * from the caller, from a grid pushed through an existing model for a change of frame or
 * ellipsoid, or from a DIMAP sensor model. They are normalised with the offsets and scales already
 * set in the model, so those must be set before a fit. The column and row functions are then
 * solved separately by regularised least squares, with a growing penalty until the denominator is
 * positive at the samples. Coefficients are stored once both functions are accepted.
 */
#include "camera/dimap_sensor_model.h"
#include "camera/rpc_model.h"

#include "geom/lm_opt.h"

#include <GeographicLib/Geocentric.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
// Regularisation weights of the successive attempts, weakest first: a larger one pulls the higher
// coefficients harder towards zero, giving up some accuracy for a tamer denominator.
constexpr double kWeights[4] = {0.001, 0.01, 0.1, 1.0};

// State handed to the solver callbacks through lm_problem::user. Both pointers are borrowed and
// must outlive the solve; `start` supplies the coefficients that are not parameters.
struct RationalProblem {
    const RationalFunction* start;
    const std::vector<vector3<double>>* points;
    int numeratorTerms;
    int denominatorTerms;
    double weight;  // already scaled by samples / regularised coefficients
};

// The block of the parameters: numerator terms, then denominator terms 2 onwards after the fixed constant.
RationalFunction blockOf(const RationalProblem& p, const double* x) {
    // Copying the start keeps the denominator constant block[20] and any terms above the chosen
    // degree. With 20 numerator terms, x[20] therefore lands in block[21].
    RationalFunction block = *p.start;
    for (int i = 0; i < p.numeratorTerms; ++i) block[i] = x[i];
    for (int i = 1; i < p.denominatorTerms; ++i) block[20 + i] = x[p.numeratorTerms + i - 1];
    return block;
}

// Writes S function values, then the weighted coefficients. The targets of that second part are
// zero, so its misfit is the penalty. Both loops start at 4, which leaves the constant and linear
// terms free.
int rationalResiduals(const lm_problem* problem, const double* x, double* values) {
    const auto& p = *static_cast<const RationalProblem*>(problem->user);
    const RationalFunction block = blockOf(p, x);
    const std::size_t S = p.points->size();
    for (std::size_t s = 0; s < S; ++s) values[s] = evaluateRationalValue(block, (*p.points)[s]);
    std::size_t r = S;
    for (int i = 4; i < p.numeratorTerms; ++i) values[r++] = p.weight * x[i];
    for (int i = 4; i < p.denominatorTerms; ++i) values[r++] = p.weight * x[p.numeratorTerms + i - 1];
    return 0;
}

// One row of n derivatives per residual, the layout requested by jacobian_by_residual = 1. The
// rows must keep the order used in rationalResiduals.
int rationalJacobian(const lm_problem* problem, const double* x, double* J, int /*byResidual*/) {
    const auto& p = *static_cast<const RationalProblem*>(problem->user);
    const RationalFunction block = blockOf(p, x);
    const std::size_t n = problem->n;
    const std::size_t S = p.points->size();
    // Penalty rows set a single entry and skipped points set none, so both rely on the rest being
    // zero.
    std::fill(J, J + problem->m * n, 0.0);
    double m[20];
    for (std::size_t s = 0; s < S; ++s) {
        const vector3<double>& point = (*p.points)[s];
        rpcMonomials(point, m);
        const double N = evaluatePolynomial(point, block.data());
        const double D = evaluatePolynomial(point, block.data() + 20);
        if (D == 0.0) continue;
        double* row = J + s * n;
        // Quotient rule: m_i / D for a numerator term and -N * m_j / D² for a denominator term.
        // With N = 2, D = 4 and both monomials 1, the entries are 0.25 and -0.125.
        for (int i = 0; i < p.numeratorTerms; ++i) row[i] = m[i] / D;
        for (int j = 1; j < p.denominatorTerms; ++j) row[p.numeratorTerms + j - 1] = -N * m[j] / (D * D);
    }
    std::size_t r = S;
    for (int i = 4; i < p.numeratorTerms; ++i) J[(r++) * n + i] = p.weight;
    for (int i = 4; i < p.denominatorTerms; ++i) J[(r++) * n + p.numeratorTerms + i - 1] = p.weight;
    return 0;
}

// The sample points and targets of one normalisation.
struct NormalisedSamples {
    std::vector<vector3<double>> points;
    std::vector<double> sampleTargets;
    std::vector<double> lineTargets;
};

// Four attempts with a growing weight for one function, until its denominator is positive at every point.
// `reinitialise(attempt)` says whether the attempt starts over from the linear fit; a refinement failure
// ends everything when `refinementMustSucceed`.
enum class FitOutcome { Accepted, Rejected, Failed };

FitOutcome fitWithAttempts(RationalFunction& block, const NormalisedSamples& s, const std::vector<double>& targets,
                           bool linearStartFirst, bool refinementMustSucceed) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const double w = kWeights[attempt];
        // Without linearStartFirst, the first attempt refines the coefficients passed in. Later
        // attempts drop that result and begin again from a linear fit with the larger weight.
        if (attempt > 0 || linearStartFirst) fitRationalFunction(block, s.points, targets, 3, 3, w);
        // A failed refinement leaves the block unchanged, so where failure is tolerated the linear
        // fit itself goes on to the denominator test.
        if (!refineRationalFunction(block, s.points, targets, 3, 3, w) && refinementMustSucceed)
            return FitOutcome::Failed;
        if (!hasNonPositiveDenominator(block, s.points)) return FitOutcome::Accepted;
    }
    return FitOutcome::Rejected;
}

vector3<double> normalisedObject(const RPCModel& m, const vector3<double>& P) {
    return {(P.x - m.objectOffset.x) * m.objectScaleInv.x, (P.y - m.objectOffset.y) * m.objectScaleInv.y,
            (P.z - m.objectOffset.z) * m.objectScaleInv.z};
}

// Root mean square and largest pixel distance of the model's projections; points that fail the threshold are
// left out of the sum but not of the count.
void reportErrors(const char* what, const RPCModel& model, const std::vector<RPCModel::Sample>& samples,
                  double threshold, bool skipFailed) {
    double sum = 0.0, largest = 0.0;
    for (const RPCModel::Sample& s : samples) {
        vector2<double> px;
        const bool ok = model.project({s[0], s[1], s[2]}, px, nullptr, threshold);
        if (!ok && skipFailed) continue;
        const double e2 = (px.x - s[3]) * (px.x - s[3]) + (px.y - s[4]) * (px.y - s[4]);
        sum += e2;
        largest = std::max(largest, e2);
    }
    const double mean = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    std::cout << what << ", mean error = " << mean << " pix, max error = " << std::sqrt(largest) << " pix" << std::endl;
}

// Samples hold three ground coordinates, then column and row. The result depends on the current
// offsets and scales of m and must be rebuilt when they change.
NormalisedSamples normalise(const RPCModel& m, const std::vector<RPCModel::Sample>& samples) {
    NormalisedSamples n;
    n.points.reserve(samples.size());
    n.sampleTargets.reserve(samples.size());
    n.lineTargets.reserve(samples.size());
    for (const RPCModel::Sample& s : samples) {
        n.points.push_back(normalisedObject(m, {s[0], s[1], s[2]}));
        n.sampleTargets.push_back((s[3] - m.imageOffset.x) * m.imageScaleInv.x);
        n.lineTargets.push_back((s[4] - m.imageOffset.y) * m.imageScaleInv.y);
    }
    return n;
}

}  // namespace

// Refines one function in place, starting from its current coefficients. On solver failure it
// returns false and leaves `block` as it was.
bool refineRationalFunction(RationalFunction& block, const std::vector<vector3<double>>& points,
                            const std::vector<double>& targets, int numeratorDegree, int denominatorDegree,
                            double weight) {
    const int Nn = rationalTermCount(numeratorDegree);
    const int Nd = rationalTermCount(denominatorDegree);
    const std::size_t S = std::min(points.size(), targets.size());
    const int R = std::max(Nn - 4, 0) + std::max(Nd - 4, 0);
    const std::vector<vector3<double>> used(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(S));
    // The penalty grows with the number of samples per regularised coefficient: with 20 terms on
    // each side R is 32, so 8000 samples turn a weight of 0.001 into 0.25. R can be 0 for low
    // degrees, hence the test before dividing.
    RationalProblem p{&block, &used, Nn, Nd, R > 0 ? weight * static_cast<double>(S) / R : weight};

    std::vector<double> x(static_cast<std::size_t>(Nn + Nd - 1));
    for (int i = 0; i < Nn; ++i) x[i] = block[i];
    for (int i = 1; i < Nd; ++i) x[Nn + i - 1] = block[20 + i];
    // The zero tail is the target of the penalty residuals.
    std::vector<double> target(S + static_cast<std::size_t>(R), 0.0);
    std::copy(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(S), target.begin());

    lm_problem problem;
    problem.n = x.size();
    problem.m = target.size();
    problem.jacobian_by_residual = 1;
    problem.x = x.data();
    problem.target = target.data();
    problem.residuals = rationalResiduals;
    problem.jacobian = rationalJacobian;
    problem.user = &p;
    problem.verbosity = 1;
    problem.tolerance = 0.0;
    problem.max_iterations = 10;
    if (lm_opt(&problem) != 0) {
        std::cout << "failed to optimize RPC model" << std::endl;
        return false;
    }
    // p.start points to `block` itself; blockOf finishes its copy before the assignment, so
    // reading and replacing the same object do not clash.
    block = blockOf(p, x.data());
    return true;
}

bool RPCModel::updateFromSamples(const std::vector<Sample>& samples) {
    // Fewer samples than the parameters of one function leave it undetermined; the regularisation alone would
    // pull the model towards a plane.
    if (samples.size() < 39) return false;
    const NormalisedSamples n = normalise(*this, samples);
    // Both fits work on copies, so a rejected fit of either function leaves the model untouched.
    // The present coefficients are the start of the first attempt.
    RationalFunction sampleBlock = sample, lineBlock = line;
    const FitOutcome s = fitWithAttempts(sampleBlock, n, n.sampleTargets, false, true);
    if (s != FitOutcome::Accepted) return false;
    const FitOutcome l = fitWithAttempts(lineBlock, n, n.lineTargets, false, true);
    if (l != FitOutcome::Accepted) return false;
    setSampleCoefficients(sampleBlock);
    setLineCoefficients(lineBlock);
    reportErrors("RPC model updated", *this, samples, 0.0, false);
    return true;
}

// Returns a model whose ground coordinates are metres east, south and down from the old object
// offset on the ellipsoid (a, f). This model supplies the samples, and its sign-adjusted
// coefficients start the refit.
RPCModel RPCModel::toLocalFrame(double a, double f) const {
    const double l0 = objectOffset.x, p0 = objectOffset.y, h0 = objectOffset.z;
    const GeographicLib::Geocentric earth(a, f);
    double X0, Y0, Z0;
    earth.Forward(p0, l0, h0, X0, Y0, Z0);
    const double sl = std::sin(l0 * kDegree), cl = std::cos(l0 * kDegree);
    const double sp = std::sin(p0 * kDegree), cp = std::cos(p0 * kDegree);
    // Unit vectors east, north and up at the offset, in geocentric axes; dot products with them
    // turn a geocentric difference into local coordinates.
    const vector3<double> E(-sl, cl, 0.0), N(-sp * cl, -sp * sl, cp), U(cp * cl, cp * sl, sp);
    const double e2 = f * (2.0 - f);
    const double W = std::sqrt(1.0 - e2 * sp * sp);
    // Metres per degree come from the meridian radius a(1 - e²)/W³ and the prime vertical radius
    // a/W, each raised by h0. On the WGS84 equator at height 0, W is 1 and a degree of longitude
    // is 6378137 * π / 180, about 111319 m.
    const double perLatitude = (a * (1.0 - e2) / (W * W * W) + h0) * kDegree;
    const double perLongitude = (a / W + h0) * cp * kDegree;

    std::vector<Sample> kept;
    kept.reserve(8000);
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            for (int k = 0; k < 20; ++k) {
                const double u = 2.0 * i / 19.0 - 1.0, v = 2.0 * j / 19.0 - 1.0, w = 2.0 * k / 19.0 - 1.0;
                const vector2<double> image(imageOffset.x + u * imageScale.x, imageOffset.y + v * imageScale.y);
                // The height is fixed before the call; unproject finds longitude and latitude at
                // that height.
                vector3<double> ground(0.0, 0.0, objectOffset.z + w * objectScale.z);
                if (!unproject(image, ground)) continue;
                vector2<double> back;
                // The pixel obtained by projecting back becomes the target instead of the grid
                // pixel, so an inexact inverse does not enter the fit.
                if (!project(ground, back, nullptr, 0.01)) continue;
                double X, Y, Z;
                earth.Forward(ground.y, ground.x, ground.z, X, Y, Z);
                const vector3<double> d(X - X0, Y - Y0, Z - Z0);
                kept.push_back({E.dot(d), -N.dot(d), -U.dot(d), back.x, back.y});
            }
    if (kept.size() < 8000) {
        const std::size_t dropped = 8000 - kept.size();
        std::cout << "ignored " << dropped << " of " << 8000 << " samples with small denominator ("
                  << static_cast<double>(dropped) * 100.0 / 8000.0 << "%)" << std::endl;
    }

    // Latitude and height change sign in the local frame (y south, z down): the terms of odd degree in the
    // two together change sign with them.
    static constexpr int kFlipped[] = {2, 3, 4, 5, 14, 15, 16, 17, 18, 19};
    // A product of latitude and height, or a square of either, keeps its sign because (-P)(-H) =
    // PH. Flipping numerator and denominator alike gives the old function value at the mirrored
    // point.
    RationalFunction lineStart = line, sampleStart = sample;
    for (int t : kFlipped)
        for (RationalFunction* block : {&lineStart, &sampleStart}) {
            (*block)[t] = -(*block)[t];
            (*block)[20 + t] = -(*block)[20 + t];
        }

    RPCModel local;
    local.setImageOffset(imageOffset);
    local.setImageScale(imageScale);
    local.setObjectOffset({0.0, 0.0, 0.0});
    // With the scale converted from degrees to metres, normalised local coordinates stay close to
    // the old ones apart from sign, which makes the flipped coefficients a near start. The setters
    // must precede updateFromSamples, which normalises with them.
    local.setObjectScale({objectScale.x * perLongitude, objectScale.y * perLatitude, objectScale.z});
    local.setLineCoefficients(lineStart);
    local.setSampleCoefficients(sampleStart);
    local.updateFromSamples(kept);
    return local;
}

RPCModel RPCModel::adaptToEllipsoid(double a, double f) const {
    const GeographicLib::Geocentric& wgs84 = GeographicLib::Geocentric::WGS84();
    if (!isValid() || (std::abs(a - wgs84.EquatorialRadius()) < 1e-6 && std::abs(f - wgs84.Flattening()) < 1e-12))
        return *this;
    const GeographicLib::Geocentric target(a, f);
    // Longitude is the same on every ellipsoid about the same axis: only latitude and height change, and
    // keeping the longitude as it is avoids a wrap at the antimeridian.
    auto toTarget = [&](const vector3<double>& geo) {
        double X, Y, Z, latitude, longitude, height;
        // Geocentric takes latitude before longitude, while points here hold longitude in x and
        // latitude in y.
        wgs84.Forward(geo.y, geo.x, geo.z, X, Y, Z);
        target.Reverse(X, Y, Z, latitude, longitude, height);
        return vector3<double>(geo.x, latitude, height);
    };

    constexpr int kSteps = 20;
    constexpr int kTotal = kSteps * kSteps * kSteps;
    std::vector<Sample> kept;
    kept.reserve(kTotal);
    for (int i = 0; i < kSteps; ++i)
        for (int j = 0; j < kSteps; ++j)
            for (int k = 0; k < kSteps; ++k) {
                const double u = 2.0 * i / (kSteps - 1) - 1.0, v = 2.0 * j / (kSteps - 1) - 1.0,
                             w = 2.0 * k / (kSteps - 1) - 1.0;
                // The grid lies in ground space, so no inverse projection is needed: each pixel
                // stays as projected and its ground point alone is re-expressed.
                const vector3<double> ground(objectOffset.x + u * objectScale.x, objectOffset.y + v * objectScale.y,
                                             objectOffset.z + w * objectScale.z);
                vector2<double> image;
                if (!project(ground, image, nullptr, 0.01)) continue;
                const vector3<double> moved = toTarget(ground);
                if (!std::isfinite(image.x) || !std::isfinite(image.y) || !std::isfinite(moved.y) ||
                    !std::isfinite(moved.z))
                    continue;
                kept.push_back({moved.x, moved.y, moved.z, image.x, image.y});
            }
    const std::size_t ignored = kTotal - kept.size();
    std::cerr << "RPC model adapted to ellipsoid: ignored " << ignored << " of " << kTotal
              << " samples with small denominator" << std::endl;

    // The old mapping re-expressed around the moved offset is the starting point of the refit, and what is
    // kept when the refit fails.
    RPCModel adapted = *this;
    // Must come before updateFromSamples, which normalises the moved samples with the offset set
    // here.
    adapted.renormalize(imageOffset, imageScale, toTarget(objectOffset), objectScale);
    if (!adapted.updateFromSamples(kept))
        std::cerr << "Warning: failed to adapt RPC model to the ellipsoid" << std::endl;
    return adapted;
}

bool RPCModel::createFromSensorMetadata(const std::string& path) {
    DimapSensorModel sensor;
    if (!sensor.load(path)) return false;
    const double W = static_cast<double>(sensor.width), H = static_cast<double>(sensor.height);
    const GeographicLib::Geocentric& wgs84 = GeographicLib::Geocentric::WGS84();

    std::vector<Sample> kept;  // column, row, longitude, latitude, height
    kept.reserve(8000);
    // The bounds start at opposite extremes, so the first kept point replaces both.
    vector3<double> low(std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                        std::numeric_limits<double>::max());
    vector3<double> high = -low;
    for (int c = 0; c < 20; ++c)
        for (int r = 0; r < 20; ++r)
            for (int k = 0; k < 20; ++k) {
                // Columns and rows run from 0 to W and H inclusive, heights from 0 to 8000 in
                // steps of about 421.
                const double column = c * W / 19.0, row = r * H / 19.0, h = k * 8000.0 / 19.0;
                vector3<double> P;
                if (!sensor.groundPoint(row, column, h, P)) continue;
                double latitude, longitude, height;
                wgs84.Reverse(P.x, P.y, P.z, latitude, longitude, height);
                const vector3<double> geo(longitude, latitude, height);
                if (!std::isfinite(geo.x) || !std::isfinite(geo.y) || !std::isfinite(geo.z)) continue;
                for (int a = 0; a < 3; ++a) {
                    low[a] = std::min(low[a], geo[a]);
                    high[a] = std::max(high[a], geo[a]);
                }
                kept.push_back({column, row, longitude, latitude, height});
            }

    // A fit needs a spread of points: with none (or all on one spot) the normalisation would be infinite.
    const vector3<double> scale = (high - low) * 0.5;
    // The negated comparisons also reject NaN. 39 is the parameter count of one function: 20
    // numerator terms plus 19 free denominator terms.
    if (kept.size() < 39 || !(scale.x > 0.0 && scale.y > 0.0 && scale.z > 0.0) || !(W > 0.0 && H > 0.0)) {
        std::cerr << "Can't create RPC model" << std::endl;
        return false;
    }

    RPCModel fitted;
    fitted.setImageOffset({W / 2.0, H / 2.0});
    // Half the size as offset and scale maps column 0 to -1 and column W to 1.
    fitted.setImageScale({W / 2.0, H / 2.0});
    fitted.setObjectOffset((low + high) * 0.5);
    fitted.setObjectScale(scale);
    std::vector<Sample> samples;  // in the order of updateFromSamples
    samples.reserve(kept.size());
    for (const Sample& s : kept) samples.push_back({s[2], s[3], s[4], s[0], s[1]});
    const NormalisedSamples n = normalise(fitted, samples);
    // The blocks start at zero, so the linear fit has to come first. Refinement may fail here
    // because the linear fit remains usable.
    RationalFunction sampleBlock{}, lineBlock{};
    if (fitWithAttempts(sampleBlock, n, n.sampleTargets, true, false) != FitOutcome::Accepted ||
        fitWithAttempts(lineBlock, n, n.lineTargets, true, false) != FitOutcome::Accepted) {
        std::cerr << "Can't create RPC model" << std::endl;
        return false;
    }
    fitted.setSampleCoefficients(sampleBlock);
    fitted.setLineCoefficients(lineBlock);
    reportErrors("RPC model created", fitted, samples, 0.001, true);
    *this = fitted;
    return true;
}
