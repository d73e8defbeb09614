/*
 * Checks how a chunk's band names are gathered into one set per band position, from the names its
 * sensors declare or, when there are none, from a limited sample of its cameras' photos. A
 * progress callback that records its reports shows whether sampling took place and how many
 * cameras it visited. The last test checks that raster transform settings point to the chunk's own
 * formulas.
 */
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/color_transform.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/thumbnails.h"
#include "image/any_image.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/band_names.h"

#include <gtest/gtest.h>

namespace {

struct ProgressLog : ProgressCallback {
    void progress(double percent) const override { values.push_back(percent); }
    // Mutable because progress is const in the base class and still has to record.
    mutable std::vector<double> values;
};

TEST(BandNames, DeclaredNamesNeedNoPhotos) {
    auto chunk = Chunk::createDetached();
    auto first = chunk->addSensor();
    first->setBands({"Red", "Green"});
    auto second = chunk->addSensor();
    // The empty name adds nothing to position 1 but keeps its place, so "B" lands at position 2.
    // Names of different sensors at one position are merged, as "Red" and "R" are at position 0.
    second->setBands({"R", "", "B"});
    auto idle = chunk->addSensor();  // no camera, no names: no reason to open photos
    for (const auto& sensor : {first, second}) chunk->addCamera()->setSensor(sensor);

    ProgressLog progress;
    const BandNameTable table = surveyBandNames(chunk, progress);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], (std::set<std::string>{"R", "Red"}));
    EXPECT_EQ(table[1], (std::set<std::string>{"Green"}));
    EXPECT_EQ(table[2], (std::set<std::string>{"B"}));
    EXPECT_TRUE(progress.values.empty());
    EXPECT_THROW(surveyBandNames(nullptr, progress), null_chunk);
}

TEST(BandNames, PhotosAreSampledInBitReversedOrderUpTo101) {
    testing_support::TempDir folder;
    auto write = [&](const std::string& name, std::uint64_t channels) {
        typed_image<std::uint8_t> image(8, 8, channels);
        image.setLayout(ChannelLayout::fromFormat(channels == 1 ? ChannelLayout::Gray : ChannelLayout::RGB));
        const shared_buffer bytes = Thumbnails::encodeImage(image);
        testing_support::writeFileBytes(folder.file(name),
                                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return folder.file(name);
    };
    const std::string gray = write("gray.jpg", 1), colour = write("colour.jpg", 3);

    auto chunk = Chunk::createDetached();
    auto sensor = chunk->addSensor();
    auto frame = chunk->addFrame();
    std::vector<std::shared_ptr<CameraBase>> cameras;
    // With 500 cameras the limit of 101 visits is what ends the sampling, not the end of the list.
    for (int i = 0; i < 500; ++i) {
        cameras.push_back(chunk->addCamera());
        cameras.back()->setSensor(sensor);
    }
    // Visited early (index 256) and late (index 1: its reversal is 2^31, past the first 101 visits).
    frame->camera(cameras[256]->key())->setPhoto(std::make_shared<Photo>(gray));
    frame->camera(cameras[1]->key())->setPhoto(std::make_shared<Photo>(colour));

    ProgressLog progress;
    const BandNameTable table = surveyBandNames(chunk, progress);
    ASSERT_EQ(table.size(), 1u);
    // A visit to camera 1 would have brought in the colour photo's bands, so "Gray" alone shows
    // that sampling stopped before it.
    EXPECT_EQ(table[0], (std::set<std::string>{"Gray"}));
    ASSERT_EQ(progress.values.size(), 101u);
    EXPECT_EQ(progress.values[0], 0.0);
    // Progress is measured against all 500 cameras, not the 101 visits: the last report, for visit
    // 100 counted from 0, is 100 * 100 / 500 = 20.
    EXPECT_DOUBLE_EQ(progress.values[100], 20.0);
}

TEST(BandNames, RasterTransformSharesTheChunksSettings) {
    auto chunk = Chunk::createDetached();
    auto formula = std::make_shared<ColorTransform>();
    formula->formula = {"B3/B1"};
    chunk->setRasterTransform(formula);
    const RasterTransformSettings settings = makeRasterTransform(chunk, RasterTransformType(1));
    // The pointers are compared, so an equal copy of the formulas would not pass.
    EXPECT_EQ(settings.formulas.get(), formula.get());
    EXPECT_EQ(settings.type, RasterTransformType(1));
    // A null chunk is accepted here and gives null settings, whereas surveyBandNames throws.
    const RasterTransformSettings bare = makeRasterTransform(nullptr, RasterTransformType(2));
    EXPECT_EQ(bare.formulas, nullptr);
    EXPECT_EQ(bare.colour, nullptr);
}

}  // namespace
