#include <gtest/gtest.h>

#include <stdexcept>

#include "document/chunk.h"
#include "document/color_transform.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/orthomosaic.h"
#include "document/raster_readers.h"

namespace {

// Readers that remember what they were opened on.
struct OpenedReader : RasterReader {
    std::shared_ptr<Asset> asset;
    std::uint32_t cameraKey = 0;
    bool flag = false;
    bool raw = false;
};

struct RecordingTransform : RasterTransform {
    void open(const std::shared_ptr<RasterReader>& s) override { source = s; }
    void setColorTransform(const std::shared_ptr<const ColorTransform>& t) override {
        transform = t;
        transformSet = true;
    }
    std::shared_ptr<RasterReader> source;
    std::shared_ptr<const ColorTransform> transform;
    bool transformSet = false;
};

struct FakeEngine : RasterReaderEngine {
    std::shared_ptr<RasterReader> openElevation(const std::shared_ptr<Elevation>& e, bool flag) override {
        auto reader = std::make_shared<OpenedReader>();
        reader->asset = e;
        reader->flag = flag;
        return reader;
    }
    std::shared_ptr<RasterReader> openOrthomosaic(const std::shared_ptr<Orthomosaic>& o, bool flag, bool raw) override {
        auto reader = std::make_shared<OpenedReader>();
        reader->asset = o;
        reader->flag = flag;
        reader->raw = raw;
        return reader;
    }
    std::shared_ptr<RasterReader> openOrthophoto(OrthophotoSource&, std::uint32_t cameraKey, bool flag) override {
        auto reader = std::make_shared<OpenedReader>();
        reader->cameraKey = cameraKey;
        reader->flag = flag;
        return reader;
    }
    std::shared_ptr<RasterTransform> makeRasterTransform() override { return std::make_shared<RecordingTransform>(); }
};

struct Opened {
    const RecordingTransform* transform;
    const OpenedReader* source;
};

Opened unwrap(const std::shared_ptr<RasterReader>& reader) {
    const auto* transform = dynamic_cast<const RecordingTransform*>(reader.get());
    EXPECT_NE(transform, nullptr);
    const auto* source = transform ? dynamic_cast<const OpenedReader*>(transform->source.get()) : nullptr;
    EXPECT_NE(source, nullptr);
    return {transform, source};
}

}  // namespace

TEST(RasterReaders, AssetsAreReadThroughTheBandTransformWithTheChunkSettingsUnlessRaw) {
    auto elevation = std::make_shared<Elevation>();
    EXPECT_THROW(elevation->reader(false), std::runtime_error);  // no engine registered
    setRasterReaderEngine(std::make_shared<FakeEngine>());
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto settings = std::make_shared<ColorTransform>();
    settings->formula = {"B1-B2"};
    chunk->setRasterTransform(settings);
    frame->setElevation(elevation);
    auto ortho = std::make_shared<Orthomosaic>();
    frame->setOrthomosaic(ortho);

    const Opened dem = unwrap(elevation->reader(true));
    EXPECT_EQ(dem.source->asset, elevation);
    EXPECT_TRUE(dem.source->flag);
    EXPECT_FALSE(dem.transform->transformSet);

    const Opened shown = unwrap(ortho->reader(true, false));
    EXPECT_EQ(shown.source->asset, ortho);
    EXPECT_EQ(shown.transform->transform, settings);
    const Opened raw = unwrap(ortho->reader(false, true));
    EXPECT_TRUE(raw.source->raw);
    EXPECT_FALSE(raw.transform->transformSet);
    OrthophotoSource blocks;
    const Opened photo = unwrap(ortho->orthophotoReader(blocks, 12, true));
    EXPECT_EQ(photo.source->cameraKey, 12u);
    EXPECT_EQ(photo.transform->transform, settings);

    // A reader keeps its asset alive; an asset nobody shares cannot hand itself to one.
    std::weak_ptr<Orthomosaic> watched = ortho;
    auto kept = ortho->reader(false, false);
    frame->setOrthomosaic(nullptr);
    ortho.reset();
    EXPECT_FALSE(watched.expired());
    Elevation unshared;
    EXPECT_THROW(unshared.reader(false), std::bad_weak_ptr);
    setRasterReaderEngine(nullptr);
}
