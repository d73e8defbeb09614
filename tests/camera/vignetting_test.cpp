/*
 * Tests the vignetting correction, in which a sample becomes (sample - offset polynomial) *
 * exp(-exponent polynomial) and is then fitted back into its sample type. Small records and images
 * made by the helpers go through apply, which changes its image in place, or applied, which
 * returns the result. Positions run from -1 to 1 over the full frame, so a tile has to be given
 * its place in that frame. Further tests cover the text form and the fit that recovers exponent
 * coefficients from sampled factors, with numpy as the reference for the larger cases. The last
 * test goes through globally registered services and unregisters them at the end.
 */
#include "camera/vignetting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "camera/model_services.h"
#include "core/omp_toggle.h"
#include "image/metadata/camera_model_services.h"
#include "image/metadata/photo_bands.h"
#include "support/test_support.h"

namespace {

// The gain is exp(-c0), so c0 = ln 2 halves a sample and -ln 2 doubles it. Bands after the first
// keep zero coefficients, and bands must be at least 1 because band 0 is written.
Vignetting gainRecord(double c0, size_t bands = 1) {
    Vignetting v;
    v.bands.resize(bands);
    v.bands[0].c0 = c0;
    return v;
}

// Channels are interleaved within a row, so a row holds w * channels samples.
template <class T>
typed_image<T> filled(uint64_t w, uint64_t h, uint64_t channels, T value) {
    typed_image<T> image(w, h, channels);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * channels; ++i)
            image.row(y)[i] = value;
    return image;
}

// The records passed in hold constant terms only, so the position of the single pixel has no
// influence on the result.
template <class T>
T correctedSample(const Vignetting& record, T value, uint64_t channels = 1) {
    typed_image<T> image = filled<T>(1, 1, channels, value);
    record.apply(image);
    return image.row(0)[0];
}

}  // namespace

TEST(Vignetting, CorrectionRulesOfTheSampleTypes) {
    const double ln2 = std::log(2.0);
    struct Case {
        const char* what;
        Vignetting record;
        // Both values are int so that a failure prints numbers; uint8_t would be shown as a
        // character.
        int input;
        int expected;
    };
    Vignetting offset;
    offset.bands.resize(1);
    // The offset is subtracted: the signed sample 5 below becomes 5 - 10 = -5 and is clamped to 0.
    offset.bands[0].d0 = 10;
    Vignetting srgbGain = gainRecord(-ln2);
    // This flag linearises a sample before the gain. Input 10 gives 10 / 12.92 = 0.774, doubled
    // 1.548 and truncated 1; without the flag it would be 20. White stays at full scale, so
    // doubling it clamps to 255.
    srgbGain.exposureNormalized = true;
    const Case cases[] = {
        {"halved", gainRecord(ln2), 200, 100},
        {"doubled and clamped", gainRecord(-ln2), 200, 255},
        {"truncated, not rounded", gainRecord(ln2), 1, 0},
        {"linearised below the knee", srgbGain, 10, 1},
        {"linearised white clamps", srgbGain, 255, 255},
    };
    // Integer results are truncated, so the halved case needs a gain that does not fall below 0.5:
    // a product of 99.99 would be stored as 99.
    for (const Case& c : cases)
        EXPECT_EQ(int(correctedSample<uint8_t>(c.record, uint8_t(c.input))), c.expected) << c.what;

    // Signed types clamp at zero, never at their minimum.
    EXPECT_EQ(correctedSample<int16_t>(offset, 5), 0);
    // Float types keep out-of-range values; half rounds to the nearest half.
    EXPECT_FLOAT_EQ(correctedSample<float>(gainRecord(-ln2), 0.75f), 1.5f);
    // The expected value makes the same single rounding from 1/3 to half, so the comparison can be
    // exact.
    EXPECT_EQ(float(correctedSample<half>(gainRecord(std::log(3.0)), half(1.0f))), float(half(1.0f / 3.0f)));
    // 64-bit integers clamp at their maximum instead of overflowing.
    EXPECT_EQ(correctedSample<uint64_t>(gainRecord(-ln2), UINT64_MAX / 2 + 10), UINT64_MAX);

    // Three bands for a four-channel image: band 0 serves every channel.
    Vignetting three = gainRecord(ln2, 3);
    // A channel that used band 1 would be scaled by exp(-5) = 0.0067 and turn 200 into 1, so a
    // wrong band choice cannot go unnoticed.
    three.bands[1].c0 = 5;
    typed_image<uint8_t> rgba = filled<uint8_t>(2, 1, 4, 200);
    three.apply(rgba);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rgba.row(0)[i], 100);
}

TEST(Vignetting, EmptyRecordsAndFloatNormalisation) {
    Vignetting none;
    // Without bands there is no correction, and the flag alone must not linearise the samples.
    none.exposureNormalized = true;
    typed_image<uint8_t> gray = filled<uint8_t>(3, 2, 1, 51);
    none.apply(gray);
    EXPECT_EQ(gray.row(1)[2], 51);

    none.toFloat = true;
    any_image image = filled<uint8_t>(3, 2, 1, 51);
    // With no bands, applied hands back the same buffer in its old type and ignores toFloat.
    const any_image same = none.applied(image, 0, 0, 3, 2);
    EXPECT_EQ(same.type, DT_UINT8);
    EXPECT_EQ(same.data, image.data);
    // apply does honour toFloat on an any_image without bands: it replaces the 8-bit samples by
    // floats, 51 / 255 = 0.2.
    none.apply(image);
    ASSERT_EQ(image.type, DT_FLOAT32);
    EXPECT_FLOAT_EQ(static_cast<float*>(image.data)[5], 0.2f);

    // The offset is in stored units: after normalisation it is scaled by 1/255.
    Vignetting level;
    level.toFloat = true;
    level.bands.resize(1);
    level.bands[0].d0 = 51;
    any_image source = filled<uint8_t>(1, 1, 1, 102);
    // Worked through: 102 / 255 - 51 / 255 = 0.2. applied leaves the source alone, as the two
    // checks on it confirm.
    const any_image corrected = level.applied(source, 0, 0, 1, 1);
    EXPECT_EQ(source.type, DT_UINT8);
    EXPECT_EQ(static_cast<uint8_t*>(source.data)[0], 102);
    ASSERT_EQ(corrected.type, DT_FLOAT32);
    EXPECT_FLOAT_EQ(static_cast<float*>(corrected.data)[0], 0.2f);

    // A typed image cannot change its type.
    typed_image<uint16_t> typed = filled<uint16_t>(1, 1, 1, 7);
    EXPECT_THROW(level.apply(typed), std::bad_cast);

    // Band selection of the copy constructor.
    Vignetting five = gainRecord(1, 5);
    five.toFloat = true;
    five.exposureNormalized = true;
    five.bands[3].c0 = 4;
    // Takes two bands starting at index 3, so old band 3 becomes band 0. toFloat is carried over,
    // exposureNormalized is not.
    const Vignetting part(five, 3, 2);
    ASSERT_EQ(part.bands.size(), 2u);
    EXPECT_EQ(part.bands[0].c0, 4);
    EXPECT_TRUE(part.toFloat);
    EXPECT_FALSE(part.exposureNormalized);
    // Bands 4 and 5 are asked for but 4 is the last one. The result is empty rather than shortened
    // to one band.
    EXPECT_TRUE(Vignetting(five, 4, 2).bands.empty());
}

TEST(Vignetting, TileRectangleAndSampleCentres) {
    // The arguments are the tile's corner, its size and the frame size. An edge at pixel p maps to
    // 2 * p / size - 1, so the left edge 1000 of 2000 gives 0 and the right edge 2000 gives 1.
    const NormalizedRect r = NormalizedRect::fromPixels(1000, 0, 1000, 500, 2000, 1000);
    EXPECT_DOUBLE_EQ(r.x0, 0);
    EXPECT_DOUBLE_EQ(r.y0, -1);
    EXPECT_DOUBLE_EQ(r.x1, 1);
    EXPECT_DOUBLE_EQ(r.y1, 0);

    // Band 0 has c = x, band 1 c = y: the first pixel of the tile reads its own sample position.
    Vignetting position;
    position.bands.resize(2);
    position.bands[0].cx = 1;
    position.bands[1].cy = 1;
    // On an image of ones the result is exp(-c), so the negative logarithm gives the position
    // back.
    typed_image<double> tile = filled<double>(1000, 500, 2, 1.0);
    position.apply(tile, 1000, 0, 2000, 1000);
    // Samples sit at pixel centres. The tile spans x from 0 to 1 over 1000 columns, so column 0 is
    // at 0.5 / 1000 = 0.0005; y spans -1 to 0 over 500 rows, so row 0 is at -1 + 0.5 / 500 =
    // -0.999.
    EXPECT_NEAR(-std::log(tile.at(0, 0, 0)), 0.0005, 1e-15);
    EXPECT_NEAR(-std::log(tile.at(0, 0, 1)), -0.999, 1e-15);
    EXPECT_NEAR(-std::log(tile.at(999, 499, 0)), 0.9995, 1e-15);
    EXPECT_NEAR(-std::log(tile.at(999, 499, 1)), -0.001, 1e-15);
}

// Every term of both polynomials, per-channel bands, a tile inside a larger frame and the integer rules,
// against the same formulas written in numpy.
TEST(Vignetting, AllTermsMatchNumpy) {
    const uint64_t W = 40, H = 30, x0 = 8, y0 = 6, w = 17, h = 11;
    Vignetting record;
    record.bands.resize(2);
    // Coefficient order is 1, x, y, x², y², xy, x³, y³, x²y, xy², the same as in poly() of the
    // script.
    const std::array<double, 10> c0 = {0.1, 0.2, -0.15, 0.3, -0.2, 0.1, -0.25, 0.05, 0.12, -0.08};
    const std::array<double, 10> d0 = {300, -200, 150, 100, -50, 80, -30, 20, 40, -60};
    record.bands[0].setExponentCoefficients(c0);
    record.bands[0].setOffsetCoefficients(d0);
    std::array<double, 10> c1 = c0, d1 = d0;
    // Band 1 gets the coefficients in reverse order, negated or doubled, so that mixed-up bands or
    // terms change the result.
    for (int i = 0; i < 10; ++i) {
        c1[i] = -c0[9 - i];
        d1[i] = d0[9 - i] * 2;
    }
    record.bands[1].setExponentCoefficients(c1);
    record.bands[1].setOffsetCoefficients(d1);

    typed_image<uint16_t> tile(w, h, 2);
    // Layout the script relies on: 6 frame values, then 4 * 10 coefficients as exponent and offset
    // of band 0 and of band 1, then the samples from index 46.
    std::vector<double> data = {double(W), double(H), double(x0), double(y0), double(w), double(h)};
    for (double v : c0) data.push_back(v);
    for (double v : d0) data.push_back(v);
    for (double v : c1) data.push_back(v);
    for (double v : d1) data.push_back(v);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * 2; ++i) {
            tile.row(y)[i] = uint16_t((y * 7919 + i * 104729) % 65536);
            // The sample has to be recorded before apply overwrites the tile.
            data.push_back(tile.row(y)[i]);
        }
    record.apply(tile, x0, y0, W, H);

    const std::string script = R"(
import numpy as np
W, H, x0, y0, w, h = [int(v) for v in data[:6]]
coef = np.array(data[6:46]).reshape(4, 10)
img = np.array(data[46:]).reshape(h, w, 2)
xs = 2 * x0 / W - 1 + (2 * w / W) * (np.arange(w) + 0.5) / w
ys = 2 * y0 / H - 1 + (2 * h / H) * (np.arange(h) + 0.5) / h
X, Y = np.meshgrid(xs, ys)
def poly(p):
    return (p[0] + p[1]*X + p[2]*Y + p[3]*X*X + p[4]*Y*Y + p[5]*X*Y + p[6]*X**3 + p[7]*Y**3
            + p[8]*X*X*Y + p[9]*X*Y*Y)
res = np.empty_like(img)
for b in range(2):
    v = (img[:, :, b] - poly(coef[2*b + 1])) * np.exp(-poly(coef[2*b]))
    res[:, :, b] = np.where(v < 0, 0, np.where(v > 65535, 65535, np.trunc(v)))
out.extend(res.ravel().tolist())
)";
    const std::vector<double> expected = testing_support::runPython(script, data);
    // Guards the indexing in the loop below, which reads w * h * 2 values.
    ASSERT_EQ(expected.size(), w * h * 2);
    // Samples must match exactly. They are counted instead of checked one by one, so a wrong
    // formula gives one failure and not hundreds.
    size_t mismatches = 0;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * 2; ++i)
            if (tile.row(y)[i] != expected[y * w * 2 + i])
                ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// Rows spread over the thread team give the same samples as one thread.
TEST(Vignetting, ParallelRowsMatchOneThread) {
    Vignetting record;
    record.bands.resize(3);
    for (int b = 0; b < 3; ++b) {
        record.bands[b].cxx = 0.3 + 0.1 * b;
        record.bands[b].cyyy = -0.2;
        record.bands[b].dxy = 40;
    }
    typed_image<uint16_t> image(301, 203, 3);
    for (uint64_t y = 0; y < image.height; ++y)
        for (uint64_t i = 0; i < image.width * 3; ++i) image.row(y)[i] = uint16_t((y * 977 + i * 31) % 65536);
    // The copy is taken before the first apply, because each run changes its own image in place.
    typed_image<uint16_t> serial(image.clone());
    record.apply(image, 7, 3, 400, 300);
    {
        // The inner block limits the toggle's lifetime to the serial run.
        OMPToggle off(false);
        record.apply(serial, 7, 3, 400, 300);
    }
    for (uint64_t y = 0; y < image.height; ++y)
        ASSERT_EQ(0, std::memcmp(image.row(y), serial.row(y), image.width * 3 * sizeof(uint16_t))) << y;
}

TEST(Vignetting, TextForm) {
    std::ostringstream one;
    Vignetting::ChannelTransform band;
    // Only c0 is set, so the higher terms and the whole offset part are left out of the text.
    band.c0 = 0.5;
    one << band;
    EXPECT_EQ(one.str(), " c0: 0.5");

    std::ostringstream record;
    // With all coefficients zero the band writes nothing, and only the record's brackets, line
    // breaks and indent remain.
    record << Vignetting(gainRecord(0));
    EXPECT_EQ(record.str(), "[\n  \n]");

    // Lower terms are written even when zero; d follows c.
    Vignetting::ChannelTransform mixed;
    // Terms are written by whole degree. cxy brings in everything up to the second degree but no
    // cubic terms, and dx brings in dy although it is zero.
    mixed.cxy = 2;
    mixed.dx = -1;
    std::ostringstream text;
    text << mixed;
    EXPECT_EQ(text.str(), " c0: 0 cx: 0 cy: 0 cxx: 0 cyy: 0 cxy: 2 d0: 0 dx: -1 dy: 0");
}

TEST(Vignetting, FitMatchesLeastSquaresOfTheLogarithm) {
    // A known exponent sampled on the 10 x 10 grid the metadata readers use, slightly perturbed so that
    // the log fit is a genuine least-squares problem.
    const std::array<double, 10> truth = {0.05, 0.01, -0.02, 0.2, 0.15, 0.01, 0.0, 0.003, -0.004, 0.002};
    std::vector<std::array<double, 3>> samples;
    std::vector<double> data;
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
            // Cell centres of the grid: -0.9, -0.7 and so on up to 0.9.
            const double x = 2 * (i + 0.5) / 10 - 1, y = 2 * (j + 0.5) / 10 - 1;
            Vignetting::ChannelTransform t;
            t.setExponentCoefficients(truth);
            // The disturbance is at most 1 percent, so the factor stays positive and its logarithm
            // exists.
            const double f = std::exp(-t.exponentAt(x, y)) * (1 + 0.01 * std::sin(3 * i + 7 * j));
            samples.push_back({x, y, f});
            data.insert(data.end(), {x, y, f});
        }
    Vignetting::ChannelTransform fitted;
    // The fit may write exponent coefficients only; this offset must survive it.
    fitted.d0 = 7;
    ASSERT_TRUE(initializeVignetting(samples, fitted, false));
    EXPECT_EQ(fitted.d0, 7);
    // Solves the same problem directly: 100 equations for 10 unknowns, with -log(f) on the
    // right-hand side.
    const std::vector<double> expected = testing_support::runPython(R"(
import numpy as np
s = np.array(data).reshape(-1, 3)
x, y, f = s[:, 0], s[:, 1], s[:, 2]
A = np.stack([np.ones_like(x), x, y, x*x, y*y, x*y, x**3, y**3, x*x*y, x*y*y], axis=1)
p = np.linalg.lstsq(A, -np.log(f), rcond=None)[0]
out.extend(p.tolist())
)",
                                                                    data);
    const std::array<double, 10> got = fitted.exponentCoefficients();
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-6) << "coefficient " << i;
}

TEST(Vignetting, FitEdgeCases) {
    std::vector<std::array<double, 3>> flat;
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i)
            flat.push_back({2 * (i + 0.5) / 10 - 1, 2 * (j + 0.5) / 10 - 1, 1.0});
    Vignetting::ChannelTransform fitted;
    // A stale value that the fit must overwrite: factors of 1 have logarithm 0, so each
    // coefficient ends up exactly 0.
    fitted.c0 = 9;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(initializeVignetting(flat, fitted, true));
    const std::string report = testing::internal::GetCapturedStdout();
    for (double c : fitted.exponentCoefficients())
        EXPECT_EQ(c, 0);
    EXPECT_NE(report.find("Vignetting initialized, mean error = 0, max error = 0\n"), std::string::npos) << report;

    // Samples without a usable value are left out; with fewer than ten left the fit fails untouched.
    auto spoiled = flat;
    // Spoils every even index, with NaN where it is divisible by 4 and -1 elsewhere. The 50
    // samples left fill five columns, x = -0.7, -0.3, 0.1, 0.5 and 0.9, which is enough to
    // determine a cubic.
    for (size_t i = 0; i < spoiled.size(); i += 2)
        spoiled[i][2] = i % 4 ? -1.0 : std::nan("");
    Vignetting::ChannelTransform kept;
    ASSERT_TRUE(initializeVignetting(spoiled, kept, false));
    EXPECT_EQ(kept.c0, 0);

    // Eleven samples, but zero and infinity have no finite logarithm. Nine usable ones cannot
    // settle ten coefficients.
    std::vector<std::array<double, 3>> few(flat.begin(), flat.begin() + 9);
    few.push_back({0, 0, 0.0});
    few.push_back({0, 0, HUGE_VAL});
    Vignetting::ChannelTransform untouched;
    untouched.c0 = 3;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(initializeVignetting(few, untouched, false));
    // The failure is reported on stderr even though the last argument, which turns on the report
    // on stdout, is false.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Calibration initialization failed\n");
    EXPECT_EQ(untouched.c0, 3);
}

// The photo metadata readers of the image library reach the fit through the registered services.
TEST(Vignetting, ImageLibraryFitsThroughTheRegisteredServices) {
    installCameraModelServices();
    MetaData m;
    m.setValue("File/ImageWidth", "100");
    m.setValue("File/ImageHeight", "80");
    // One term with exponents 0,0 and coefficient 2 describes a constant correction of 2, whose
    // inverse is the factor 1/2 that gets fitted.
    m.setValue("Pix4D/VignettingPolynomial2DName", "0,0");
    m.setValue("Pix4D/VignettingPolynomial2D", "2");
    // Anything the fit prints is captured and thrown away.
    testing::internal::CaptureStdout();
    const VignettingChannels channels = vignettingFromMetaData(m);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(channels.size(), 1u);
    // A constant factor of 1/2: c0 = ln 2, nothing else.
    EXPECT_NEAR(channels[0][0], std::log(2.0), 1e-9);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(channels[0][i], 0) << i;

    // Angles must survive the trip through the matrix, with yaw, pitch and roll returned in x, y
    // and z.
    const matrix3x3<double> R = cameraModelServices()->yawPitchRollToMatrix(30, 10, -5);
    const vector3<double> back = cameraModelServices()->matrixToAngles(R);
    EXPECT_NEAR(back.x, 30, 1e-9);
    EXPECT_NEAR(back.y, 10, 1e-9);
    EXPECT_NEAR(back.z, -5, 1e-9);
    // The registration is global to the process, so it is withdrawn for the tests that run later.
    setCameraModelServices(nullptr);
}
