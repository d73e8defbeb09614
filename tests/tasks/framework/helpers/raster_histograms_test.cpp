/*
 * Checks the histogram built from stored thumbnails and the errors of the CIR calibration. The
 * first test fills a thumbnail store with random images, reduces them to one histogram and
 * compares its 0.999 quantile with two Python results: the same interpolation over the bins, and
 * numpy's quantile of the raw pixels. The second runs the calibration without a chunk and then
 * without an orthomosaic, and looks at the state left behind.
 */
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "document/color_transform.h"
#include "document/thumbnails.h"
#include "image/any_image.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/raster_histograms.h"

#include <random>

#include <gtest/gtest.h>

namespace {

// The overridden callbacks are const, so the lists they append to have to be mutable.
struct ProgressLog : ProgressCallback {
    void progress(double percent) const override { values.push_back(percent); }
    void status(const char* text) const override { statuses.push_back(text); }
    mutable std::vector<double> values;
    mutable std::vector<std::string> statuses;
};

TEST(RasterHistograms, ThumbnailQuantilesAgreeWithNumpy) {
    // Thumbnails of evenly spread values (stored losslessly as float TIFF), so that the builder's robust
    // range keeps every value; one camera without a thumbnail.
    Thumbnails thumbnails;
    // The fixed seed keeps the pixel values the same from run to run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> spread(2.0f, 5.0f);
    std::vector<double> values;
    for (Object::key_t key : {2, 5, 9}) {
        typed_image<float> image(80, 60, 1);
        for (std::uint64_t y = 0; y < 60; ++y)
            for (std::uint64_t x = 0; x < 80; ++x) {
                image.at(x, y, 0) = spread(random);
                values.push_back(image.at(x, y, 0));
            }
        thumbnails.setThumbnail(key, Thumbnails::encodeImage(image));
    }
    thumbnails.setThumbnail(7, shared_buffer());

    ProgressLog progress;
    const Histogram histogram = histogramOfThumbnails(thumbnails, "B1", progress);
    ASSERT_FALSE(histogram.counts.empty());
    EXPECT_EQ(progress.statuses, std::vector<std::string>{"Analyzing thumbnails..."});
    // One progress value is expected for each listed camera key. The assertion stops the test on a
    // mismatch, before back() reads the list.
    ASSERT_EQ(progress.values.size(), thumbnails.cameraKeys().size());
    EXPECT_EQ(progress.values.back(), 100.0);

    std::vector<double> data = {histogram.min, histogram.max};
    data.insert(data.end(), histogram.counts.begin(), histogram.counts.end());
    std::vector<double> all = data;
    all.push_back(double(values.size()));
    all.insert(all.end(), values.begin(), values.end());
    // The finished list holds the bin count n, min, max, n counts, the number of values and the
    // values. The script therefore reads counts from index 3 and values from 4 + n; a change of
    // order here needs the same change there.
    all.insert(all.begin(), double(histogram.counts.size()));
    // The script takes the first bin whose cumulative count exceeds q times the total and
    // interpolates inside it. With counts 2 and 2 and q = 0.5 the target is 2, so bin 1 is chosen
    // and p = 1. The further 1.5 bins must match the offset in Histogram::quantile.
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np
n = int(data[0]); lo, hi = data[1], data[2]; counts = np.array(data[3:3 + n])
values = np.array(data[4 + n:])
q = 0.999
c = np.cumsum(counts)
k = int(np.searchsorted(c, q * c[-1], side='right'))
p = k + (q * c[-1] - (c[k - 1] if k else 0)) / counts[k]
out.append(lo + (p + 1.5) * (hi - lo) / n)
out.append(np.quantile(values, q))
out.append((hi - lo) / n)
)",
                                                               all);
    ASSERT_EQ(out.size(), 3u);
    const double quantile = histogram.quantile(0.999);
    EXPECT_NEAR(quantile, out[0], 1e-9 * std::abs(out[0]));
    // Binning loses the position of a value inside its bin, so the raw quantile is matched only to
    // within two bin widths.
    EXPECT_NEAR(quantile, out[1], 2 * out[2]);

    // An expression that does not parse gives the empty histogram, whose quantiles are 1.
    const Histogram none = histogramOfThumbnails(thumbnails, "B1 +* 2", progress);
    EXPECT_TRUE(none.counts.empty());
    EXPECT_EQ(none.quantile(0.999), 1.0);
}

TEST(RasterHistograms, CirCalibrationNeedsAnOrthomosaic) {
    auto calibration = std::make_shared<CirCalibration>();
    ProgressCallback quiet;
    EXPECT_THROW(calibrateCir(calibration, nullptr, quiet), null_chunk);
    auto chunk = Chunk::createDetached();
    chunk->addFrame();
    try {
        calibrateCir(calibration, chunk, quiet);
        FAIL() << "no orthomosaic";
    } catch (const null_orthomosaic& error) {
        EXPECT_STREQ(error.what(), "Null orthomosaic");
    }
    // Neither failed call may leave a partly written calibration: it stays disabled, with 1 as its
    // first matrix element.
    EXPECT_FALSE(calibration->enabled);
    EXPECT_EQ(calibration->matrix[0], 1.0);
}

}  // namespace
