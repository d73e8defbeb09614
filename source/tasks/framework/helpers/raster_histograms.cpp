/*
 * Collects the values of a band expression into a Histogram, either from an orthomosaic or from
 * camera thumbnails. An orthomosaic is wrapped in a tile reader and handed to rasterHistogram,
 * while thumbnails are decoded one by one into a single HistogramBuilder. calibrateCir runs the
 * orthomosaic path twice with band ratios and turns a high quantile of both into a colour matrix.
 */
#include "tasks/framework/helpers/raster_histograms.h"

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "document/color_transform.h"
#include "document/frame.h"
#include "document/orthomosaic.h"
#include "document/thumbnails.h"
#include "image/image_io.h"

namespace {

// The orthomosaic's pyramid as the histogram's tiled raster.
class OrthomosaicTiles : public RasterTileReader {
public:
    // Keeps a reference, so the orthomosaic must outlive the reader. The temporary made in
    // histogramOfOrthomosaic lasts until rasterHistogram returns.
    explicit OrthomosaicTiles(const Orthomosaic& orthomosaic) : orthomosaic_(orthomosaic) {}
    // Reports at least one level, so level 0 exists for the caller even when the stored count is
    // 0.
    int levelCount() const override { return int(std::max<std::uint64_t>(orthomosaic_.levelCount, 1)); }
    void levelSize(int level, uint64_t& width, uint64_t& height) const override {
        width = orthomosaic_.width(std::uint64_t(level));
        height = orthomosaic_.height(std::uint64_t(level));
    }
    void readRegion(int level, uint64_t x, uint64_t y, uint64_t width, uint64_t height, any_image& image,
                    any_image& mask) const override {
        orthomosaic_.readTile(std::uint64_t(level), x, y, width, height, image, mask);
    }

private:
    const Orthomosaic& orthomosaic_;
};

}  // namespace

Histogram histogramOfOrthomosaic(const Orthomosaic& orthomosaic, const ColorMatrix& matrix,
                                 const std::string& expression, const ProgressCallback& progress) {
    return rasterHistogram(OrthomosaicTiles(orthomosaic), matrix, expression, progress);
}

Histogram histogramOfOrthomosaic(const Orthomosaic& orthomosaic, const std::string& expression,
                                 const ProgressCallback& progress) {
    return histogramOfOrthomosaic(orthomosaic, kIdentityColorMatrix, expression, progress);
}

Histogram histogramOfThumbnails(Thumbnails& thumbnails, const ColorMatrix& matrix, const std::string& expression,
                                const ProgressCallback& progress) {
    progress.status("Analyzing thumbnails...");
    std::vector<ExpressionToken> postfix;
    // Parsing once up front lets the postfix form serve all images, and a bad expression returns
    // before a thumbnail is read.
    if (!parseExpression(expression, postfix)) return Histogram();
    HistogramBuilder builder;
    const KeySet keys = thumbnails.cameraKeys();
    std::size_t done = 0;
    for (const auto key : keys) {
        const shared_buffer bytes = thumbnails.thumbnail(key);
        // A missing thumbnail adds no values but still advances the count: with four cameras the
        // progress runs 25, 50, 75, 100 whichever are missing. With no cameras the loop does not
        // run, so the division by keys.size() cannot meet zero.
        if (!bytes.empty()) {
            ImageTagMap metadata;
            const any_image image = decompressImage(bytes, ChannelLayout(), DT_UNDEFINED, metadata);
            addImage(builder, image, any_image(), matrix, postfix);
        }
        ++done;
        progress.progress(100.0 * double(done) / double(keys.size()));
    }
    // The flush must follow the last image and precede the Histogram built from this builder.
    builder.flush();
    return Histogram(builder);
}

Histogram histogramOfThumbnails(Thumbnails& thumbnails, const std::string& expression,
                                const ProgressCallback& progress) {
    return histogramOfThumbnails(thumbnails, kIdentityColorMatrix, expression, progress);
}

void calibrateCir(const std::shared_ptr<CirCalibration>& calibration, const std::shared_ptr<Chunk>& chunk,
                  const ProgressCallback& progress) {
    if (!chunk) throw null_chunk();
    const std::shared_ptr<Frame> frame = chunk->frame();
    if (!frame) throw null_frame();
    const std::shared_ptr<Orthomosaic> orthomosaic = frame->orthomosaic();
    if (!orthomosaic) throw null_orthomosaic();
    progress.status("Analyzing orthomosaic...");
    // The two passes share one progress range, the first filling 0 to 50 and the second 50 to 100.
    const Histogram first = histogramOfOrthomosaic(*orthomosaic, "B3/B1", ProgressAdaptor(progress, 0, 50));
    const Histogram second = histogramOfOrthomosaic(*orthomosaic, "B3/B2", ProgressAdaptor(progress, 50, 100));
    // About 99.9 percent of the pixels have B3/B1 at or below p1, so p1 B1 - B3 is not negative
    // for them. With p1 = 1.5, B1 = 100 and B3 = 120 the corrected value is 30.
    const double p1 = first.quantile(0.999);
    const double p2 = second.quantile(0.999);
    // A null calibration still costs both passes and still gets the exceptions above; just the
    // store is skipped.
    if (!calibration) return;
    // Written after both histograms succeed, so an exception from either pass leaves the old
    // matrix and flag in place. The last row passes B3 through unchanged.
    calibration->matrix = {p1, 0, -1, 0, p2, -1, 0, 0, 1};
    calibration->enabled = true;
}
