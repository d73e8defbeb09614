/*
 * Evaluates, applies, fits and prints the cubic gain and offset polynomials of photo bands. The
 * public apply converts the pixels if asked, maps the image into the normalised frame and
 * dispatches on the element type to applyVignettingTyped, which works row by row with polynomials
 * reduced to cubics in x. The fit runs in the log domain, where the model is linear in its
 * coefficients, and hands its result over through setExponentCoefficients. All of these share one
 * coefficient order, that of monomials(), so a change there must be repeated in the getters, the
 * setters and the print labels.
 */
#include "camera/vignetting.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <type_traits>

#include <omp.h>

#include "core/data_type.h"
#include "geom/lm_opt.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

using Coefficients = std::array<double, 10>;

// The ten monomials in coefficient order.
void monomials(double x, double y, double* out) {
    out[0] = 1;
    out[1] = x;
    out[2] = y;
    out[3] = x * x;
    out[4] = y * y;
    out[5] = x * y;
    out[6] = x * x * x;
    out[7] = y * y * y;
    out[8] = x * x * y;
    out[9] = x * y * y;
}

double evaluate(const Coefficients& p, double x, double y) {
    double m[10];
    monomials(x, y, m);
    double sum = 0;
    for (int i = 0; i < 10; ++i)
        sum += p[i] * m[i];
    return sum;
}

// Written as a negated equality so that a NaN coefficient counts as set; -0.0 equals 0 and does
// not.
bool anySet(const Coefficients& p) {
    for (double v : p)
        if (!(v == 0))
            return true;
    return false;
}

// -1 all zero, 0 constant, then the highest degree of a non-zero term.
int degree(const Coefficients& p) {
    // Indices 6 to 9 are the cubic terms, 3 to 5 the quadratic, 1 and 2 the linear ones, so the
    // first non-zero found from the top decides the degree. With only cxy set (index 5) the result
    // is 2.
    for (int i = 9; i >= 0; --i)
        if (!(p[i] == 0))
            return i >= 6 ? 3 : (i >= 3 ? 2 : (i >= 1 ? 1 : 0));
    return -1;
}

// Prints every term up to the degree, zeros included: a band with only cxy set writes the six
// terms from the constant to cxy. An all-zero polynomial writes nothing.
void writeTerms(std::ostream& out, const Coefficients& p, const char* const* labels) {
    static const int termsUpTo[4] = {1, 3, 6, 10};
    const int d = degree(p);
    if (d < 0)
        return;
    for (int i = 0; i < termsUpTo[d]; ++i)
        out << labels[i] << p[i];
}

// The curve is defined on 0..1, so the sample is divided by M and the result scaled back: s = M
// gives t = 1 and returns M. Negative samples take the linear branch, which keeps a negative base
// away from pow.
double srgbToLinear(double s, double M) {
    const double t = s / M;
    return t > 0.04045 ? M * std::pow((t + 0.055) / 1.055, 2.4) : M * t / 12.92;
}

// Integers are truncated toward zero and clamped to [0, M] (signed types too); NaN stores 0. Floats keep the
// value; half rounds through single precision.
template <class T>
T storeSample(double v) {
    if constexpr (std::is_same_v<T, half>) {
        return half(float(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return T(v);
    } else {
        // NaN fails every comparison, so the negated form catches it together with zero and
        // negatives; v <= 0 would let it reach the cast.
        if (!(v > 0))
            return T(0);
        // Checked before the cast because converting a double beyond the range of an integer type
        // is undefined behaviour.
        if (v >= image_kernels::fullScale<T>())
            return std::numeric_limits<T>::max();
        return T(v);
    }
}

template <class T>
double loadSample(T s) {
    if constexpr (std::is_same_v<T, half>)
        return double(float(s));
    else
        return double(s);
}

// c and d of one band reduced, for a fixed y, to cubics in x: a0 + a1 x + a2 x^2 + a3 x^3.
struct RowCubics {
    double c[4];
    double d[4];

    // Collects the terms by power of x and evaluates each group in y by Horner's rule, so the
    // per-pixel work is one cubic instead of ten monomials. With cxyy = 2 and y = 0.5 that term
    // adds 0.5 * (0.5 * 2) = 0.5 to c[1]. The results hold for this y only, so reduce must run
    // again for each row.
    void reduce(const Vignetting::ChannelTransform& t, double y) {
        c[0] = t.c0 + y * (t.cy + y * (t.cyy + y * t.cyyy));
        c[1] = t.cx + y * (t.cxy + y * t.cxyy);
        c[2] = t.cxx + y * t.cxxy;
        c[3] = t.cxxx;
        d[0] = t.d0 + y * (t.dy + y * (t.dyy + y * t.dyyy));
        d[1] = t.dx + y * (t.dxy + y * t.dxyy);
        d[2] = t.dxx + y * t.dxxy;
        d[3] = t.dxxx;
    }
    double gainAt(double x) const { return std::exp(-(c[0] + x * (c[1] + x * (c[2] + x * c[3])))); }
    double offsetAt(double x) const { return d[0] + x * (d[1] + x * (d[2] + x * d[3])); }
};

// Passed to the solver callbacks through the problem's user pointer. It doesn't own the samples,
// which must outlive the solver calls.
struct FitContext {
    const std::vector<std::array<double, 3>>* samples;
};

// The residual c(x, y) + ln f is zero exactly when exp(-c) = f. For f = 0.5, ln f is about -0.693,
// so c = 0.693 fits. The caller must have removed samples with f <= 0.
int fitValues(const lm_problem* problem, const double* x, double* values) {
    const auto& samples = *static_cast<const FitContext*>(problem->user)->samples;
    Coefficients p;
    std::copy(x, x + 10, p.begin());
    for (size_t i = 0; i < samples.size(); ++i)
        values[i] = evaluate(p, samples[i][0], samples[i][1]) + std::log(samples[i][2]);
    return 0;
}

// The derivative by each coefficient is its monomial, so the current estimate is not needed and
// the matrix is the same in every iteration. byResidual selects the layout: ten consecutive values
// per sample, or m consecutive values per coefficient.
int fitJacobian(const lm_problem* problem, const double*, double* J, int byResidual) {
    const auto& samples = *static_cast<const FitContext*>(problem->user)->samples;
    const size_t m = samples.size();
    for (size_t i = 0; i < m; ++i) {
        double row[10];
        monomials(samples[i][0], samples[i][1], row);
        for (int j = 0; j < 10; ++j) {
            if (byResidual)
                J[i * 10 + j] = row[j];
            else
                J[j * m + i] = row[j];
        }
    }
    return 0;
}

void reportFitFailure() {
    std::cerr << "Calibration initialization failed" << std::endl;
}

}  // namespace

double Vignetting::ChannelTransform::exponentAt(double x, double y) const {
    return evaluate(exponentCoefficients(), x, y);
}

double Vignetting::ChannelTransform::offsetAt(double x, double y) const {
    return evaluate(offsetCoefficients(), x, y);
}

bool Vignetting::ChannelTransform::hasExponent() const { return anySet(exponentCoefficients()); }

bool Vignetting::ChannelTransform::hasOffset() const { return anySet(offsetCoefficients()); }

std::array<double, 10> Vignetting::ChannelTransform::exponentCoefficients() const {
    return {c0, cx, cy, cxx, cyy, cxy, cxxx, cyyy, cxxy, cxyy};
}

std::array<double, 10> Vignetting::ChannelTransform::offsetCoefficients() const {
    return {d0, dx, dy, dxx, dyy, dxy, dxxx, dyyy, dxxy, dxyy};
}

void Vignetting::ChannelTransform::setExponentCoefficients(const std::array<double, 10>& c) {
    c0 = c[0], cx = c[1], cy = c[2], cxx = c[3], cyy = c[4], cxy = c[5], cxxx = c[6], cyyy = c[7], cxxy = c[8],
    cxyy = c[9];
}

void Vignetting::ChannelTransform::setOffsetCoefficients(const std::array<double, 10>& d) {
    d0 = d[0], dx = d[1], dy = d[2], dxx = d[3], dyy = d[4], dxy = d[5], dxxx = d[6], dyyy = d[7], dxxy = d[8],
    dxyy = d[9];
}

// Adding exponents multiplies the gains, since exp(-a) exp(-b) = exp(-(a + b)), while offsets
// simply add. Both operands are copied into arrays before anything is written, so adding a
// transform to itself doubles it.
Vignetting::ChannelTransform& Vignetting::ChannelTransform::operator+=(const ChannelTransform& other) {
    Coefficients c = exponentCoefficients(), d = offsetCoefficients();
    const Coefficients oc = other.exponentCoefficients(), od = other.offsetCoefficients();
    for (int i = 0; i < 10; ++i) {
        c[i] += oc[i];
        d[i] += od[i];
    }
    setExponentCoefficients(c);
    setOffsetCoefficients(d);
    return *this;
}

// Compares values exactly, without tolerance; a transform holding a NaN is not even equal to
// itself.
bool Vignetting::ChannelTransform::operator==(const ChannelTransform& other) const {
    return exponentCoefficients() == other.exponentCoefficients() &&
           offsetCoefficients() == other.offsetCoefficients();
}

Vignetting::Vignetting(const Vignetting& source, std::size_t first, std::size_t count) : toFloat(source.toFloat) {
    // first is checked before the subtraction so that it can't wrap, and first + count is never
    // tested directly because it could overflow. With 4 bands, first 3 and count 2, 2 <= 1 fails
    // and the copy has no bands.
    if (first <= source.bands.size() && count <= source.bands.size() - first)
        bands.assign(source.bands.begin() + first, source.bands.begin() + first + count);
}

// Looks at the coefficients alone; toFloat and exposureNormalized don't influence the answer.
bool Vignetting::isIdentity() const {
    for (const ChannelTransform& band : bands)
        if (band.hasExponent() || band.hasOffset())
            return false;
    return true;
}

bool Vignetting::operator==(const Vignetting& other) const {
    return bands == other.bands && toFloat == other.toFloat && exposureNormalized == other.exposureNormalized;
}

// Edges are mapped, not pixel centres. With W = 200, x = 100 and w = 50, x0 = 2 * 100 / 200 - 1 =
// 0 and x1 = 0 + 2 * 50 / 200 = 0.5. W and H must not be zero.
NormalizedRect NormalizedRect::fromPixels(double x, double y, double w, double h, double W, double H) {
    NormalizedRect r;
    r.x0 = 2 * x / W - 1;
    r.y0 = 2 * y / H - 1;
    r.x1 = r.x0 + 2 * w / W;
    r.y1 = r.y0 + 2 * h / H;
    return r;
}

template <class T>
void applyVignettingTyped(const Vignetting& record, typed_image<T>& image, const NormalizedRect& rect, double k) {
    if (record.isIdentity())
        return;
    const uint64_t w = image.width, h = image.height, channels = image.channels;
    if (w == 0 || h == 0 || channels == 0 || record.bands.empty())
        return;
    // Bands are matched to channels only when their counts agree; otherwise the first band
    // corrects all channels, as with 3 bands on a 4-channel image.
    const bool perChannel = record.bands.size() == channels;
    const size_t bandCount = perChannel ? channels : 1;
    const bool linearise = record.exposureNormalized;
    constexpr double M = image_kernels::fullScale<T>();

    const int team = image_kernels::teamSize(w * h * channels);
    // Per-thread scratch, allocated here so that nothing inside the parallel region can throw.
    std::vector<RowCubics> cubics(size_t(team) * bandCount);
    std::vector<double> gains(size_t(team) * w), offsets(size_t(team) * w);

#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
        // OpenMP may grant fewer threads than requested, so the rows are divided by the actual
        // team size; dividing by the requested one would leave rows untouched. The scratch slots
        // still suffice because t stays below team.
        const int n = omp_get_num_threads();
        uint64_t first = 0, count = 0;
        image_kernels::rowBlock(h, t, n, first, count);
        RowCubics* rows = cubics.data() + size_t(t) * bandCount;
        double* gain = gains.data() + size_t(t) * w;
        double* offset = offsets.data() + size_t(t) * w;
        for (uint64_t r = first; r < first + count; ++r) {
            // The half moves the sample point to the pixel centre: over the full range with h = 4,
            // row 0 lies at -1 + 2 * 0.5 / 4 = -0.75 and row 3 at 0.75.
            const double y = rect.y0 + (rect.y1 - rect.y0) * (double(r) + 0.5) / double(h);
            for (size_t b = 0; b < bandCount; ++b)
                rows[b].reduce(record.bands[b], y);
            T* samples = image.row(r);
            // With one band for all channels, gain and scaled offset depend on the column only.
            // They are computed once per row and reused, which saves an exp for each further
            // channel.
            if (!perChannel) {
                for (uint64_t i = 0; i < w; ++i) {
                    const double x = rect.x0 + (rect.x1 - rect.x0) * (double(i) + 0.5) / double(w);
                    gain[i] = rows[0].gainAt(x);
                    offset[i] = k * rows[0].offsetAt(x);
                }
                for (uint64_t i = 0; i < w; ++i) {
                    T* pixel = samples + i * channels;
                    for (uint64_t c = 0; c < channels; ++c) {
                        double s = loadSample(pixel[c]);
                        if (linearise)
                            s = srgbToLinear(s, M);
                        // The offset comes off before the gain is applied: s = 100, offset 10 and
                        // gain 2 give 180, not 190. Linearisation has to come first because the
                        // offset is subtracted from the linear value.
                        pixel[c] = storeSample<T>((s - offset[i]) * gain[i]);
                    }
                }
            } else {
                for (uint64_t i = 0; i < w; ++i) {
                    const double x = rect.x0 + (rect.x1 - rect.x0) * (double(i) + 0.5) / double(w);
                    T* pixel = samples + i * channels;
                    for (uint64_t c = 0; c < channels; ++c) {
                        double s = loadSample(pixel[c]);
                        if (linearise)
                            s = srgbToLinear(s, M);
                        pixel[c] = storeSample<T>((s - k * rows[c].offsetAt(x)) * rows[c].gainAt(x));
                    }
                }
            }
        }
    }
}

// The template body is visible in this source file only, so other translation units can link just
// the types instantiated here.
#define CORVANTIS_VIGNETTING_INSTANCE(T) \
    template void applyVignettingTyped<T>(const Vignetting&, typed_image<T>&, const NormalizedRect&, double);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_VIGNETTING_INSTANCE)
#undef CORVANTIS_VIGNETTING_INSTANCE

void Vignetting::apply(any_image& image, std::uint64_t x, std::uint64_t y, std::uint64_t W, std::uint64_t H) const {
    if (image.empty())
        return;
    double k = 1;
    // Dividing the samples by M requires dividing the offsets too, hence k = 1 / M: with M = 255 a
    // d0 of 16 becomes about 0.063. The gain is a pure factor and needs no scaling. Floating-point
    // images keep k = 1.
    if (toFloat && image.type != DT_FLOAT16 && image.type != DT_FLOAT32 && image.type != DT_FLOAT64) {
        const double M = DataTypeInfo(image.type).max;
        const any_image converted = image.convertTo(image.layout(), DT_FLOAT32, true);
        image = converted;
        k = 1 / M;
    }
    const NormalizedRect rect = NormalizedRect::fromPixels(double(x), double(y), double(image.width),
                                                           double(image.height), double(W), double(H));
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        typed_image<T> view(image);
        applyVignettingTyped(*this, view, rect, k);
    });
}

// The image is its own frame, so its edges lie at -1 and +1.
void Vignetting::apply(any_image& image) const { apply(image, 0, 0, image.width, image.height); }

any_image Vignetting::applied(const any_image& source, std::uint64_t x, std::uint64_t y, std::uint64_t W,
                              std::uint64_t H) const {
    if (source.empty() || isIdentity())
        return source;
    // A plain copy would share its samples with the source, and the in-place correction would
    // change both.
    any_image copy = source.clone();
    apply(copy, x, y, W, H);
    return copy;
}

bool initializeVignetting(const std::vector<std::array<double, 3>>& samples, Vignetting::ChannelTransform& out,
                          bool verbose) {
    // -ln f has no value for f <= 0, and one such sample would turn the whole fit into NaN.
    std::vector<std::array<double, 3>> usable;
    usable.reserve(samples.size());
    for (const auto& s : samples)
        if (std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]) && s[2] > 0)
            usable.push_back(s);
    // Ten unknowns need at least ten equations.
    if (usable.size() < 10) {
        reportFitFailure();
        return false;
    }

    FitContext context{&usable};
    // Starting from zero does no harm, because a linear least-squares problem has no local minima
    // to get caught in.
    Coefficients p{};
    lm_problem problem;
    problem.n = 10;
    problem.m = usable.size();
    problem.jacobian_by_residual = 1;
    problem.x = p.data();
    problem.residuals = fitValues;
    problem.jacobian = fitJacobian;
    problem.user = &context;
    problem.verbosity = verbose ? 1 : 0;
    problem.tolerance = 0;
    problem.max_iterations = 5;
    if (lm_opt(&problem) != 0) {
        reportFitFailure();
        return false;
    }
    for (double v : p)
        if (!std::isfinite(v)) {
            reportFitFailure();
            return false;
        }

    // Terms that the samples cannot tell from zero are dropped.
    std::array<double, 100> covariance{};
    // The diagonal holds the variances. A coefficient is zeroed when its magnitude is below a
    // thousandth of its standard deviation: a deviation of 50 gives 0.05, which removes a
    // coefficient of 0.04. If no covariance can be computed, the fitted values stay as they are.
    if (lm_covariance(&problem, covariance.data()) == 0)
        for (int i = 0; i < 10; ++i)
            if (0.001 * std::sqrt(covariance[i * 10 + i]) > std::fabs(p[i]))
                p[i] = 0;
    out.setExponentCoefficients(p);

    if (verbose) {
        // Errors are measured on f itself rather than on its logarithm, and after the dropped
        // terms were zeroed. The printed mean is the root of the mean square.
        double sum = 0, largest = 0;
        for (const auto& s : usable) {
            const double e = std::exp(-evaluate(p, s[0], s[1])) - s[2];
            sum += e * e;
            largest = std::max(largest, e * e);
        }
        std::cout << "Vignetting initialized, mean error = " << std::sqrt(sum / double(usable.size()))
                  << ", max error = " << std::sqrt(largest) << std::endl;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const Vignetting::ChannelTransform& band) {
    static const char* const cLabels[10] = {" c0: ",  " cx: ",   " cy: ",   " cxx: ",  " cyy: ",
                                            " cxy: ", " cxxx: ", " cyyy: ", " cxxy: ", " cxyy: "};
    static const char* const dLabels[10] = {" d0: ",  " dx: ",   " dy: ",   " dxx: ",  " dyy: ",
                                            " dxy: ", " dxxx: ", " dyyy: ", " dxxy: ", " dxyy: "};
    writeTerms(out, band.exponentCoefficients(), cLabels);
    writeTerms(out, band.offsetCoefficients(), dLabels);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Vignetting& record) {
    out << "[\n";
    for (const Vignetting::ChannelTransform& band : record.bands)
        out << "  " << band << "\n";
    return out << "]";
}
