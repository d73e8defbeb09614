/*
 * Exercises image reading and writing from the reader and writer base classes up to streams, blobs
 * and files. The in-memory classes count calls and keep raw bytes, so the tests can see which path
 * a base class took as well as what it produced. The small PNM pair gives the stream, blob and
 * file functions a real format to find in the format registry. That registry is shared by the
 * tests, so each registration is tied to a scope that removes it again. Sample values come from
 * fixed byte formulas, which lets expected results be computed by hand.
 */
#include "image/image_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "image/formats/image_writer.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// Turns the outcome of a call into text, so that one EXPECT_EQ checks both that it threw and with
// which message. A call that returns normally gives "no exception", which matches none of the
// expected messages.
template <class F> std::string errorText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// ---- in-memory reader and writer: the frame lives in a vector, calls are counted ----

struct Frame {
    ImageInfo info;
    std::vector<uint8_t> pixels;  // rows of width x channels samples of info.type
};

// Builds a frame with a repeatable byte pattern; roles that are not listed keep the defaults of
// ImageInfo. Byte i holds (i * 7 + 3) mod 256, and since 7 is odd the pattern repeats only after
// 256 bytes, so a read from a wrong nearby offset gives a different value. For wider types the
// bytes simply form whatever number they spell.
Frame makeFrame(uint64_t width, uint64_t height, uint64_t channels, DataType type,
                std::initializer_list<std::pair<ChannelRole, int64_t>> roles = {}) {
    Frame frame;
    frame.info.width = width;
    frame.info.height = height;
    frame.info.channels = channels;
    frame.info.type = type;
    for (const auto& [role, index] : roles)
        frame.info.roles[int(role)] = index;
    const uint64_t size = DataTypeInfo(type).size;
    frame.pixels.resize(width * height * channels * size);
    for (size_t i = 0; i < frame.pixels.size(); ++i)
        frame.pixels[i] = uint8_t(i * 7 + 3);
    return frame;
}

// Serves frames from memory through the scanline, tile and readAll entry points and counts or logs
// the calls. With ownReadAll the whole frame is copied by this class; without it the base
// implementation of readAll runs.
class MemoryReader : public ImageReader {
public:
    explicit MemoryReader(std::vector<Frame> frames, bool ownReadAll = false)
        : frames_(std::move(frames)), ownReadAll_(ownReadAll) {}

    // The stream is ignored, so an empty one will do; opening means selecting frame 0, which fails
    // if there are no frames.
    bool open(std::istream&, const ImageTagMap&) override { return selectFrame(0); }
    bool close() override { return true; }
    uint64_t currentFrame() const override { return current_; }
    // Copies the stored description over the public info, so changes made to info last only until
    // the next selection. A frame number past the end changes neither info nor the current frame.
    bool selectFrame(uint64_t frame) override {
        if (frame >= frames_.size())
            return false;
        current_ = frame;
        info = frames_[frame].info;
        return true;
    }
    bool readScanline(uint64_t row, void* buffer) override {
        // Counted before the range check, so refused rows count as well.
        ++scanlines;
        if (row >= info.height)
            return false;
        std::memcpy(buffer, frames_[current_].pixels.data() + row * rowBytes(), rowBytes());
        return true;
    }
    bool readTile(uint64_t x, uint64_t y, void* buffer) override {
        if (!info.tileWidth)
            return false;
        tiles.emplace_back(x, y);
        const uint64_t pixel = info.channels * DataTypeInfo(info.type).size;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // Edge tiles reach past the image: their outside part stays 0xEE, which would show up in
        // the result if a caller converted more than the overlap.
        std::memset(out, 0xEE, info.tileWidth * info.tileHeight * pixel);
        for (uint64_t r = 0; r < info.tileHeight && y + r < info.height; ++r)
            for (uint64_t c = 0; c < info.tileWidth && x + c < info.width; ++c)
                std::memcpy(out + (r * info.tileWidth + c) * pixel,
                            frames_[current_].pixels.data() + (y + r) * rowBytes() + (x + c) * pixel, pixel);
        return true;
    }
    // The call is counted on both paths. The own copy honours the caller's stride, which may be
    // larger than the packed source row.
    bool readAll(void* buffer, uint64_t stride, const ProgressFunction& progress) override {
        ++readAlls;
        if (!ownReadAll_)
            return ImageReader::readAll(buffer, stride, progress);
        for (uint64_t r = 0; r < info.height; ++r)
            std::memcpy(static_cast<uint8_t*>(buffer) + r * stride, frames_[current_].pixels.data() + r * rowBytes(),
                        rowBytes());
        return true;
    }

    int scanlines = 0;
    int readAlls = 0;
    std::vector<std::pair<uint64_t, uint64_t>> tiles;

private:
    uint64_t rowBytes() const { return info.width * info.channels * DataTypeInfo(info.type).size; }

    std::vector<Frame> frames_;
    bool ownReadAll_;
    uint64_t current_ = 0;
};

// Fetches the stored sample as the expected value. T has to be as wide as the frame's sample type,
// since the offset is computed with sizeof(T); memcpy avoids a misaligned access into the byte
// vector.
template <class T> T sampleOf(const Frame& frame, uint64_t x, uint64_t y, uint64_t c) {
    T value;
    std::memcpy(&value, frame.pixels.data() + ((y * frame.info.width + x) * frame.info.channels + c) * sizeof(T),
                sizeof(T));
    return value;
}

// ---- a small binary PGM/PPM reader and writer, for the stream, file and blob paths ----

class PnmReader : public ImageReader {
public:
    // Parses the magic and the three header numbers, then remembers where the samples start. It
    // doesn't check that enough sample bytes follow, so a truncated file opens normally and fails
    // later, in readScanline.
    bool open(std::istream& stream, const ImageTagMap& options) override {
        stream_ = &stream;
        options_ = options;
        char magic[2];
        if (!stream.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6'))
            return false;
        uint64_t values[3];
        for (uint64_t& v : values)
            if (!(stream >> v))
                return false;
        // Sample bytes may themselves look like whitespace, so exactly one character is skipped
        // here and not a run of them.
        stream.get();  // the single whitespace before the samples
        if (values[0] == 0 || values[1] == 0 || values[2] == 0 || values[2] > 65535)
            return false;
        info.width = values[0];
        info.height = values[1];
        info.channels = magic[1] == '5' ? 1 : 3;
        // The third number is the largest sample value: 255 still fits one byte per sample, 256
        // and above take two.
        info.type = values[2] < 256 ? DT_UINT8 : DT_UINT16;
        if (info.channels == 3)
            info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
        else
            info.setRoles(ChannelLayout::fromFormat(ChannelLayout::Gray));
        // Publishes the maximum value as a tag, which lets the tests see that a reader's tags
        // reach the caller's metadata.
        info.tags[100] = Variant(int32_t(values[2]));
        start_ = stream.tellg();
        return true;
    }
    bool close() override {
        stream_ = nullptr;
        return true;
    }
    bool readTile(uint64_t, uint64_t, void*) override { return false; }
    // Rows have a fixed size, so any row can be reached directly at start_ + row * bytes, in
    // whatever order they are asked for.
    bool readScanline(uint64_t row, void* buffer) override {
        const uint64_t size = DataTypeInfo(info.type).size;
        const uint64_t bytes = info.width * info.channels * size;
        // An earlier short read leaves the fail bit set, and seekg would then do nothing.
        stream_->clear();
        stream_->seekg(start_ + std::streamoff(row * bytes));
        if (!stream_->read(static_cast<char*>(buffer), std::streamsize(bytes)))
            return false;
        // Two-byte PNM samples are stored high byte first; the swap turns them into native samples
        // on a little-endian machine.
        if (size == 2) {
            uint8_t* p = static_cast<uint8_t*>(buffer);
            for (uint64_t i = 0; i < bytes; i += 2)
                std::swap(p[i], p[i + 1]);
        }
        return true;
    }

    ImageTagMap options_;

private:
    std::istream* stream_ = nullptr;
    std::streampos start_;
};

class PnmWriter : public ImageWriter {
public:
    // Rewrites its copy of the description to what PNM can hold: any channel count but 1 becomes
    // three-channel RGB. From then on info describes the rows that writeScanline expects. Sample
    // types other than the two unsigned ones are refused before anything is written.
    bool open(std::ostream& stream, const ImageInfo& description) override {
        stream_ = &stream;
        info = description;
        if (info.type != DT_UINT8 && info.type != DT_UINT16)
            return false;
        if (info.channels != 1) {
            info.channels = 3;
            info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
        }
        stream << (info.channels == 1 ? "P5\n" : "P6\n") << info.width << ' ' << info.height << '\n'
               << (info.type == DT_UINT8 ? 255 : 65535) << '\n';
        return bool(stream);
    }
    bool writeScanline(uint64_t row, const void* buffer) override {
        // The default of -1 never fails; a value of 2 lets the header and rows 0 and 1 reach the
        // stream before the failure.
        if (failAtRow >= 0 && row == uint64_t(failAtRow))
            return false;
        const uint64_t size = DataTypeInfo(info.type).size;
        // The caller's buffer is const, so the byte swap works on a copy.
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer),
                                   static_cast<const uint8_t*>(buffer) + info.width * info.channels * size);
        if (size == 2)
            for (size_t i = 0; i < bytes.size(); i += 2)
                std::swap(bytes[i], bytes[i + 1]);
        stream_->write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return bool(*stream_);
    }
    // Flushing here makes a delayed output error show up in the result.
    bool finish() override { return bool(stream_->flush()); }

    int failAtRow = -1;

private:
    std::ostream* stream_ = nullptr;
};

// Installs a reader or writer for the lifetime of the test and removes it afterwards.
class ScopedFormats {
public:
    ScopedFormats() {
        registerImageReader(ImageFormatPNM, [] { return std::make_unique<PnmReader>(); });
        registerImageWriter(ImageFormatPNM, [] { return std::make_unique<PnmWriter>(); });
    }
    // Registering a null factory removes the entry, so later tests don't find these formats.
    ~ScopedFormats() {
        registerImageReader(ImageFormatPNM, nullptr);
        registerImageWriter(ImageFormatPNM, nullptr);
        for (ImageFormat f : extraWriters_)
            registerImageWriter(f, nullptr);
    }
    // Registers one more writer and notes its format for the destructor to remove.
    void writer(ImageFormat format, ImageWriterFactory factory) {
        registerImageWriter(format, std::move(factory));
        extraWriters_.push_back(format);
    }

private:
    std::vector<ImageFormat> extraWriters_;
};

// Each sample is (y * 31 + i * 5) mod 256, with i counting samples along the row. Pixel (4, 2),
// channel 1 has i = 13 and so holds 62 + 65 = 127; the expected values further down rest on this.
typed_image<uint8_t> rgbImage(uint64_t width, uint64_t height) {
    typed_image<uint8_t> image(width, height, 3);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t i = 0; i < width * 3; ++i)
            image.row(y)[i] = uint8_t(y * 31 + i * 5);
    return image;
}

// Compares shape, type and sample bytes but not the channel layout, which tests check separately
// where it matters. Going through rowAddress row by row keeps any padding between rows out of the
// comparison.
bool sameSamples(const any_image& a, const any_image& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.type != b.type)
        return false;
    for (uint64_t y = 0; y < a.height; ++y)
        if (std::memcmp(a.rowAddress(y), b.rowAddress(y), a.width * a.channels * a.elem_size) != 0)
            return false;
    return true;
}

// ---- reading from an opened reader ----

TEST(ReadImageTest, RegionsAndTheirBounds) {
    MemoryReader reader({makeFrame(6, 4, 1, DT_UINT8)});
    std::istringstream none;
    ASSERT_TRUE(reader.open(none, {}));
    // A default layout asks for the channels as the file has them, and DT_UNDEFINED does the same
    // for the sample type.
    const ChannelLayout asStored;

    const any_image whole = readImage(&reader, asStored, DT_UNDEFINED);
    EXPECT_EQ(whole.width, 6u);
    EXPECT_EQ(whole.height, 4u);
    EXPECT_EQ(whole.type, DT_UINT8);
    EXPECT_FALSE(whole.typed);
    // Left 5 lies beyond right 1; such a region selects the whole frame and is not an error.
    ImageRegion reversed{5, 0, 1, 4};
    EXPECT_EQ(readImage(&reader, reversed, asStored, DT_UNDEFINED).width, 6u);
    EXPECT_TRUE(sameSamples(readImage(&reader, ImageRegion{0, 0, 6, 4}, asStored, DT_UNDEFINED), whole));

    const any_image part = readImage(&reader, ImageRegion{2, 1, 5, 3}, asStored, DT_UNDEFINED);
    EXPECT_EQ(part.width, 3u);
    EXPECT_EQ(part.height, 2u);
    // Sample (2, 1) is byte 1 * 6 + 2 = 8 of the frame, which holds 8 * 7 + 3 = 59.
    EXPECT_EQ(typed_image<uint8_t>(part).at(0, 0, 0), typed_image<uint8_t>(whole).at(2, 1, 0));

    // Right and bottom are exclusive, so 6 and 4 are the largest values allowed; 7 here and 5
    // below each go one too far.
    EXPECT_EQ(errorText([&] { readImage(&reader, ImageRegion{0, 0, 7, 4}, asStored, DT_UNDEFINED); }),
              "Out of bounds image region");
    EXPECT_EQ(errorText([&] { readImage(&reader, ImageRegion{0, 2, 6, 5}, asStored, DT_UNDEFINED); }),
              "Out of bounds image region");
    // Equal left and right are not taken as reversed: the result has no columns but keeps its four
    // rows.
    const any_image edge = readImage(&reader, ImageRegion{6, 0, 6, 4}, asStored, DT_UNDEFINED);
    EXPECT_EQ(edge.width, 0u);
    EXPECT_EQ(edge.height, 4u);
    EXPECT_TRUE(readImage(nullptr, asStored, DT_UINT8).empty());
}

TEST(ReadImageTest, GrayAndAlphaFallbacks) {
    const ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);
    const ChannelLayout rgba = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    std::istringstream none;

    // Four channels without roles read as RGB: channel 0 is the gray source.
    const Frame plain = makeFrame(3, 2, 4, DT_UINT8);
    MemoryReader plainReader({plain});
    ASSERT_TRUE(plainReader.open(none, {}));
    const typed_image<uint8_t> gray(readImage(&plainReader, rgb, DT_UINT8));
    EXPECT_TRUE(gray.layout() == rgb);
    // Pixel (2, 1) starts at byte (1 * 3 + 2) * 4 = 20, which holds 143; all three output channels
    // must repeat it.
    for (uint64_t c = 0; c < 3; ++c)
        EXPECT_EQ(gray.at(2, 1, c), sampleOf<uint8_t>(plain, 2, 1, 0));

    // RGB roles on four channels: the fourth becomes alpha.
    const Frame withSpare = makeFrame(3, 2, 4, DT_UINT8, {{ChannelRole::R, 0}, {ChannelRole::G, 1}, {ChannelRole::B, 2}});
    MemoryReader spareReader({withSpare});
    ASSERT_TRUE(spareReader.open(none, {}));
    const typed_image<uint8_t> alpha(readImage(&spareReader, rgba, DT_UINT8));
    // The spare channel of pixel (1, 1) is byte 19, which holds 19 * 7 + 3 = 136; a fill with 255
    // would fail here.
    EXPECT_EQ(alpha.at(1, 1, 3), sampleOf<uint8_t>(withSpare, 1, 1, 3));

    // Three RGB channels have no spare one: alpha is filled as opaque.
    const Frame three = makeFrame(3, 2, 3, DT_UINT16, {{ChannelRole::R, 0}, {ChannelRole::G, 1}, {ChannelRole::B, 2}});
    MemoryReader threeReader({three});
    ASSERT_TRUE(threeReader.open(none, {}));
    const typed_image<float> opaque(readImage(&threeReader, rgba, DT_FLOAT32));
    // Opaque means 1.0 in a float image, because integer samples are scaled to 0..1 on conversion,
    // as the division by 65535 in the next check shows.
    EXPECT_EQ(opaque.at(2, 1, 3), 1.0f);
    EXPECT_FLOAT_EQ(opaque.at(2, 1, 0), float(sampleOf<uint16_t>(three, 2, 1, 0) / 65535.0));

    // A requested gray source channel overrides the file's roles.
    ChannelLayout fromSecond = rgb;
    // The layout still asks for RGB output, but each output channel is now taken from source
    // channel 1. With no type requested, the 16-bit samples come through unscaled.
    fromSecond.sourceOverride(ChannelRole::I) = 1;
    MemoryReader overrideReader({three});
    ASSERT_TRUE(overrideReader.open(none, {}));
    const typed_image<uint16_t> second(readImage(&overrideReader, fromSecond, DT_UNDEFINED));
    EXPECT_EQ(second.at(0, 1, 0), sampleOf<uint16_t>(three, 0, 1, 1));
    EXPECT_EQ(second.at(0, 1, 2), sampleOf<uint16_t>(three, 0, 1, 1));

    // Neither the request nor the file gives an element type.
    MemoryReader untyped({makeFrame(2, 2, 1, DT_UINT8)});
    ASSERT_TRUE(untyped.open(none, {}));
    // Has to follow open, which copies the frame's own type into info.
    untyped.info.type = DT_UNDEFINED;
    EXPECT_EQ(errorText([&] { readImage(&untyped, rgb, DT_UNDEFINED); }), "Invalid data type");
}

// ---- the reader and writer bases ----

TEST(ImageReaderBaseTest, PathsOfARegionRead) {
    std::istringstream none;
    Frame frame = makeFrame(10, 7, 2, DT_UINT16);
    frame.info.tileWidth = 4;
    frame.info.tileHeight = 3;
    MemoryReader tiled({frame});
    ASSERT_TRUE(tiled.open(none, {}));
    // The region covers columns 3 to 7 and rows 2 to 4, so it crosses the tile borders at x = 4
    // and y = 3 and touches four tiles.
    typed_image<uint16_t> region(5, 3, 2);
    std::vector<double> reported;
    ASSERT_TRUE(tiled.read(3, 2, region, [&](double p) { reported.push_back(p); }));
    // Tiles are fetched from aligned origins, and only their overlap with the region is converted.
    const std::vector<std::pair<uint64_t, uint64_t>> expectedTiles = {{0, 0}, {4, 0}, {0, 3}, {4, 3}};
    EXPECT_EQ(tiled.tiles, expectedTiles);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 5; ++x)
            for (uint64_t c = 0; c < 2; ++c)
                ASSERT_EQ(region.at(x, y, c), sampleOf<uint16_t>(frame, x + 3, y + 2, c));
    ASSERT_FALSE(reported.empty());
    EXPECT_DOUBLE_EQ(reported.back(), 100.0);

    // Whole frame, same type and roles: straight into the image through readAll.
    MemoryReader direct({makeFrame(4, 3, 3, DT_UINT8)}, true);
    ASSERT_TRUE(direct.open(none, {}));
    any_image whole(4, 3, 3, DT_UINT8);
    ASSERT_TRUE(direct.read(0, 0, whole, {}));
    EXPECT_EQ(direct.readAlls, 1);
    EXPECT_EQ(direct.scanlines, 0);

    // A region of no rows asks the format for nothing.
    any_image nothing(4, 0, 3, DT_UINT8);
    EXPECT_TRUE(direct.read(1, 1, nothing, {}));
    EXPECT_EQ(direct.scanlines, 0);

    EXPECT_TRUE(direct.selectFrame(0));
    EXPECT_FALSE(direct.selectFrame(1));
    // RGBA doesn't fit the three-channel frame and is refused as a whole, leaving the roles byte
    // for byte as they were. RGB with an alpha index of 3 is accepted, but the index outside the
    // frame is dropped to -1.
    ImageInfo before = direct.info;
    direct.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    EXPECT_EQ(std::memcmp(before.roles, direct.info.roles, sizeof(before.roles)), 0);
    ChannelLayout outside = ChannelLayout::fromFormat(ChannelLayout::RGB);
    outside.role(ChannelRole::A) = 3;
    direct.setRoles(outside);
    EXPECT_EQ(direct.info.roles[int(ChannelRole::A)], -1);
    EXPECT_EQ(direct.info.roles[int(ChannelRole::B)], 2);
}

// Keeps what the base class hands to the format: rows are copied into one packed buffer, tiles are
// stored whole together with their origins. The tiles flag chooses between this class's writeTile
// and the inherited one.
class MemoryWriter : public ImageWriter {
public:
    explicit MemoryWriter(bool tiles) : tiles_(tiles) {}
    bool open(std::ostream&, const ImageInfo& description) override {
        info = description;
        // Filled with 0xAB so that rows never written can be told from rows of zeros.
        pixels.assign(info.width * info.height * info.channels * DataTypeInfo(info.type).size, 0xAB);
        return true;
    }
    bool finish() override { return true; }
    bool writeScanline(uint64_t row, const void* buffer) override {
        const uint64_t bytes = rowBytes();
        std::memcpy(pixels.data() + row * bytes, buffer, bytes);
        ++rows;
        return true;
    }
    bool writeTile(uint64_t x, uint64_t y, const void* buffer) override {
        if (!tiles_)
            return ImageWriter::writeTile(x, y, buffer);
        tileStarts.emplace_back(x, y);
        // Copies the full tile, padding included, because the test also checks what lies outside
        // the image.
        tileData.emplace_back(static_cast<const uint8_t*>(buffer),
                              static_cast<const uint8_t*>(buffer) +
                                  info.tileWidth * info.tileHeight * info.channels * DataTypeInfo(info.type).size);
        return true;
    }

    std::vector<uint8_t> pixels;
    int rows = 0;
    std::vector<std::pair<uint64_t, uint64_t>> tileStarts;
    std::vector<std::vector<uint8_t>> tileData;

private:
    uint64_t rowBytes() const { return info.width * info.channels * DataTypeInfo(info.type).size; }
    bool tiles_;
};

TEST(ImageWriterBaseTest, RowsTilesAndRefusals) {
    std::ostringstream sink;
    const typed_image<uint8_t> image = rgbImage(5, 3);
    ImageInfo rgb16;
    rgb16.width = 5;
    rgb16.height = 3;
    rgb16.channels = 3;
    rgb16.type = DT_UINT16;
    rgb16.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));

    MemoryWriter rows(false);
    ASSERT_TRUE(rows.open(sink, rgb16));
    ASSERT_TRUE(rows.write(0, 0, image, {}));
    EXPECT_EQ(rows.rows, 3);
    uint16_t sample;
    // The sample's byte offset is ((2 * 5 + 4) * 3 + 1) * 2 = 86. The source value 127 becomes 127
    // << 8 = 32512: widening shifts the byte up and leaves the low byte zero.
    std::memcpy(&sample, rows.pixels.data() + ((2 * 5 + 4) * 3 + 1) * 2, 2);
    EXPECT_EQ(sample, uint16_t(image.at(4, 2, 1) << 8));

    MemoryWriter offset(false);
    ASSERT_TRUE(offset.open(sink, rgb16));
    // Without tiles the write has to start at the origin and span the full width: an x of 1 and an
    // image of 4 columns for a width of 5 are both refused, before any row is sent.
    EXPECT_FALSE(offset.write(1, 0, image, {}));
    const typed_image<uint8_t> narrow = rgbImage(4, 3);
    EXPECT_FALSE(offset.write(0, 0, narrow, {}));
    EXPECT_EQ(offset.rows, 0);

    ImageInfo tiledInfo = rgb16;
    // Tiles of 4x2 over a 5x3 image give a 2x2 grid, so three of the four tiles reach past the
    // image.
    tiledInfo.tileWidth = 4;
    tiledInfo.tileHeight = 2;
    MemoryWriter tiles(true);
    ASSERT_TRUE(tiles.open(sink, tiledInfo));
    ASSERT_TRUE(tiles.write(0, 0, image, {}));
    const std::vector<std::pair<uint64_t, uint64_t>> starts = {{0, 0}, {4, 0}, {0, 2}, {4, 2}};
    EXPECT_EQ(tiles.tileStarts, starts);
    // The last tile holds one pixel of the image; the rest of it is zero.
    const std::vector<uint8_t>& last = tiles.tileData.back();
    std::memcpy(&sample, last.data(), 2);
    EXPECT_EQ(sample, uint16_t(image.at(4, 2, 0) << 8));
    // One pixel takes 3 channels * 2 bytes = 6 bytes; the remaining 42 of the 48-byte tile are
    // padding.
    for (size_t i = 6; i < last.size(); ++i)
        ASSERT_EQ(last[i], 0) << i;

    MemoryWriter noTiles(false);
    ASSERT_TRUE(noTiles.open(sink, tiledInfo));
    // A tiled description isn't quietly written as rows: when the format takes no tiles, the write
    // fails.
    EXPECT_FALSE(noTiles.write(0, 0, image, {}));
}

// ---- streams, files and blobs ----

TEST(ImageStreamTest, UnreadableInputGivesTheDefaultImage) {
    ScopedFormats formats;
    ImageTagMap metadata;
    const ChannelLayout asStored;
    // A header of 11 bytes with no samples after it.
    std::istringstream shortStream("P5\n1 1\n255\n");
    EXPECT_TRUE(readImage(shortStream, ImageFormatNone, asStored, DT_UNDEFINED, 0, metadata).empty());
    std::istringstream unknown(std::string(32, 'x'));
    EXPECT_TRUE(readImage(unknown, ImageFormatNone, asStored, DT_UNDEFINED, 0, metadata).empty());
    std::istringstream bad("P5\n2 2\n255\nabcdxxxxxxxxxxxxxxxx");
    // The content would be readable; the bad bit alone has to stop the read.
    bad.setstate(std::ios_base::badbit);
    EXPECT_TRUE(readImage(bad, ImageFormatNone, asStored, DT_UNDEFINED, 0, metadata).empty());
    // A 4x4 RGB image needs 48 bytes and 16 are there: row 0 is complete, row 1 is not. The
    // partial image is dropped, not returned.
    std::istringstream truncated("P6\n4 4\n255\n0123456789abcdef");
    EXPECT_TRUE(readImage(truncated, ImageFormatNone, asStored, DT_UNDEFINED, 0, metadata).empty());
    // Starts with a JPEG signature, while ScopedFormats installs a reader for PNM alone.
    std::istringstream noReader(std::string("\xFF\xD8\xFF\xE0") + std::string(40, '\0'));
    EXPECT_TRUE(readImage(noReader, ImageFormatNone, asStored, DT_UNDEFINED, 0, metadata).empty());
    // Unusual starting values show that a failed size query leaves its outputs alone.
    uint64_t width = 7, height = 9;
    std::istringstream nothing("");
    EXPECT_FALSE(imageSize(nothing, ImageFormatNone, width, height));
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(height, 9u);
    EXPECT_EQ(readImageInfo(shared_buffer()).width, 0u);
    EXPECT_EQ(readImageInfo(shared_buffer(std::string("garbage"))).type, DT_UNDEFINED);
}

TEST(ImageStreamTest, StreamsBlobsAndFrames) {
    ScopedFormats formats;
    const typed_image<uint8_t> image = rgbImage(9, 5);
    std::stringstream stream;
    ASSERT_TRUE(writeImageToStream(stream, ImageFormatPNM, image, {}));
    const std::string bytes = stream.str();
    EXPECT_EQ(bytes.substr(0, 2), "P6");

    // The stream form restores the position after recognising the format, fills header and metadata.
    std::istringstream in(bytes);
    ImageTagMap metadata;
    // The map goes in with one entry and has to come back holding the reader's tag 100 as well.
    metadata[1] = Variant(int32_t(5));
    ImageInfo info;
    std::vector<double> progress;
    const any_image read = readImage(in, ImageFormatNone, ChannelLayout(), DT_UNDEFINED, 0, metadata, info,
                                     [&](double p) { progress.push_back(p); });
    EXPECT_TRUE(sameSamples(read, image));
    // The caller asked for no layout, so the image carries the roles that the reader set.
    EXPECT_TRUE(read.layout() == ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_EQ(info.width, 9u);
    EXPECT_EQ(metadata.count(100), 1u);
    EXPECT_FALSE(progress.empty());

    std::istringstream again(bytes);
    uint64_t width = 0, height = 0;
    EXPECT_TRUE(imageSize(again, ImageFormatNone, width, height));
    EXPECT_EQ(width, 9u);
    EXPECT_EQ(height, 5u);

    std::istringstream frames(bytes);
    // Starts with three entries to show that the vector is resized to the number of frames found,
    // here one, and not appended to.
    std::vector<ImageInfo> infos(3);
    EXPECT_TRUE(readImageInfos(frames, ImageFormatNone, infos));
    EXPECT_EQ(infos.size(), 1u);
    std::istringstream second(bytes);
    // Frame 1 doesn't exist in a single-frame file; this gives the default image and doesn't
    // throw.
    EXPECT_TRUE(readImage(second, ImageFormatNone, ChannelLayout(), DT_UNDEFINED, 1, metadata).empty());

    // Blobs: the same through compressImage and decompressImage, also by region and in another type.
    const shared_buffer blob = compressImage(image, ImageFormatPNM);
    EXPECT_EQ(blob.toString(), bytes);
    EXPECT_EQ(readImageInfo(blob).height, 5u);
    ImageTagMap blobMetadata;
    EXPECT_TRUE(sameSamples(decompressImage(blob, ChannelLayout(), DT_UNDEFINED, blobMetadata), image));
    const typed_image<float> gray(
        decompressImage(blob, ImageRegion{1, 1, 4, 3}, ChannelLayout::fromFormat(ChannelLayout::Gray), DT_FLOAT32,
                        blobMetadata));
    EXPECT_EQ(gray.width, 3u);
    // Pixel (1, 1) is (46, 51, 56), so the luma is 50.075. It is cut to 50 in the source's 8-bit
    // type before scaling to float, giving 50 / 255 and not 50.075 / 255.
    const double luma = 0.299 * image.at(1, 1, 0) + 0.587 * image.at(1, 1, 1) + 0.114 * image.at(1, 1, 2);
    EXPECT_FLOAT_EQ(gray.at(0, 0, 0), float(double(uint8_t(luma)) / 255.0));

    // An empty image clears the output buffer, so old content can't pass for a result.
    shared_buffer out(std::string("old"));
    compressImage(out, any_image(), ImageFormatPNM);
    EXPECT_TRUE(out.empty());
    // A blob request that finds no writer throws, whereas the stream form on the next line reports
    // an empty image by returning false.
    EXPECT_EQ(errorText([&] { compressImage(image, ImageFormatSGI); }), "Can't compress image");
    EXPECT_FALSE(writeImageToStream(stream, ImageFormatPNM, any_image(), {}));
}

TEST(ImageStreamTest, FramesOfAMultiFrameFile) {
    // The destructor removes the reader even when an ASSERT leaves the test early. It is held by
    // pointer below so that the test can also end the registration midway.
    struct Registration {
        Registration() {
            registerImageReader(ImageFormatSEQ, [] {
                // Each call builds a new reader positioned at frame 0, so a frame selected in one
                // call doesn't carry over to the next.
                return std::make_unique<MemoryReader>(std::vector<Frame>{
                    makeFrame(4, 3, 1, DT_UINT8), makeFrame(2, 2, 3, DT_UINT16), makeFrame(5, 1, 1, DT_FLOAT32)});
            });
        }
        ~Registration() { registerImageReader(ImageFormatSEQ, nullptr); }
    };
    auto registration = std::make_unique<Registration>();
    // The format is named in each call and MemoryReader ignores the stream, so its text is
    // arbitrary.
    std::istringstream stream("frames");
    std::vector<ImageInfo> infos;
    EXPECT_TRUE(readImageInfos(stream, ImageFormatSEQ, infos));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].type, DT_UINT16);
    EXPECT_EQ(infos[2].width, 5u);
    ImageInfo info;
    EXPECT_TRUE(readImageInfo(stream, ImageFormatSEQ, 1, info));
    EXPECT_EQ(info.channels, 3u);
    EXPECT_FALSE(readImageInfo(stream, ImageFormatSEQ, 3, info));
    ImageTagMap metadata;
    const any_image last = readImage(stream, ImageFormatSEQ, ChannelLayout(), DT_UNDEFINED, 2, metadata);
    EXPECT_EQ(last.width, 5u);
    EXPECT_EQ(last.type, DT_FLOAT32);
    registration.reset();
    EXPECT_FALSE(readImageInfos(stream, ImageFormatSEQ, infos));
    // A failed call keeps the earlier list, whereas a successful one replaces it.
    EXPECT_EQ(infos.size(), 3u);
}

TEST(ImageStreamTest, UntypedBlobsAreCompressedAsTiff) {
    ScopedFormats formats;
    ImageFormat asked = ImageFormatNone;
    // Writes just enough for the result to be recognised as TIFF. The row length uses one byte per
    // sample, which holds because the test passes an 8-bit image.
    class TiffSpy : public ImageWriter {
    public:
        bool open(std::ostream& stream, const ImageInfo& description) override {
            info = description;
            stream_ = &stream;
            // A little-endian TIFF header; the length is given explicitly because the text
            // contains zero bytes.
            stream.write("II*\0\x08\0\0\0", 8);
            return true;
        }
        bool writeScanline(uint64_t, const void* row) override {
            stream_->write(static_cast<const char*>(row), std::streamsize(info.width * info.channels));
            return true;
        }
        bool finish() override { return true; }

    private:
        std::ostream* stream_ = nullptr;
    };
    // The factory records that it was called, which proves that the format was chosen before any
    // output is looked at.
    formats.writer(ImageFormatTIFF, [&asked] {
        asked = ImageFormatTIFF;
        return std::make_unique<TiffSpy>();
    });
    const shared_buffer blob = compressImage(rgbImage(4, 4), ImageFormatNone);
    EXPECT_EQ(asked, ImageFormatTIFF);
    EXPECT_EQ(detectImageFormat(blob), ImageFormatTIFF);
}

TEST(ImageFileTest, SavesReadsAndUnpacksBzip2) {
    ASSERT_TRUE(testing_support::haveTool("bzip2"));
    ScopedFormats formats;
    TempDir dir;
    const typed_image<uint8_t> image = rgbImage(12, 7);
    const std::string path = dir.file("picture.ppm");
    saveImage(path, image);
    ImageTagMap metadata;
    EXPECT_TRUE(sameSamples(readImage(path, ChannelLayout(), DT_UNDEFINED, 0, metadata), image));

    // Wrapped once, and wrapped twice.
    ASSERT_EQ(testing_support::runCommand("bzip2 -k '" + path + "'").exit_code, 0);
    EXPECT_TRUE(sameSamples(readImage(path + ".bz2", ChannelLayout(), DT_UNDEFINED, 0, metadata), image));
    ASSERT_EQ(testing_support::runCommand("bzip2 -c < '" + path + ".bz2' > '" + path + ".bz2.bz2'").exit_code, 0);
    const any_image twice = readImage(path + ".bz2.bz2", ChannelLayout(), DT_UNDEFINED, 0, metadata);
    EXPECT_TRUE(sameSamples(twice, image));
    // Unpacking is not tied to file names: the same bytes in a plain stream are unwrapped too.
    std::istringstream blob(testing_support::readFileBytes(path + ".bz2.bz2"));
    ImageInfo info;
    EXPECT_TRUE(readImageInfo(blob, ImageFormatNone, 0, info));
    EXPECT_EQ(info.width, 12u);

    // Endless wrapping is refused, not followed.
    std::string nested = path + ".bz2";
    // Begins at one layer and adds nine, so the last file is wrapped ten times. Two layers were
    // followed above; ten have to end in the default image.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(testing_support::runCommand("bzip2 -c < '" + nested + "' > '" + nested + ".bz2'").exit_code, 0);
        nested += ".bz2";
    }
    EXPECT_TRUE(readImage(nested, ChannelLayout(), DT_UNDEFINED, 0, metadata).empty());

    // A file that can't be opened throws, unlike one whose content can't be read.
    EXPECT_THROW(readImage(dir.file("missing.ppm"), ChannelLayout(), DT_UNDEFINED, 0, metadata), file_io_error);
}

TEST(ImageFileTest, ReadsFilesMadeByImageMagick) {
    ASSERT_TRUE(testing_support::haveTool("convert"));
    ScopedFormats formats;
    TempDir dir;
    for (const char* name : {"gradient.ppm", "gradient16.ppm"}) {
        SCOPED_TRACE(name);
        // The 16-bit variant sends real two-byte samples through the reader's byte swap and the
        // conversion down to 8 bits.
        const bool deep = std::string(name) == "gradient16.ppm";
        const std::string path = dir.file(name);
        const auto made = testing_support::runCommand("convert -size 5x4 gradient:red-blue -depth " +
                                                      std::string(deep ? "16" : "8") + " '" + path + "'");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        ImageTagMap metadata;
        // The request reorders the channels and adds an alpha that the file doesn't have, so blue
        // is expected at index 0, red at 2 and the opaque fill at 3.
        const typed_image<uint8_t> image(readImage(path, ChannelLayout::fromFormat(ChannelLayout::BGRA), DT_UINT8, 0,
                                                   metadata));
        ASSERT_EQ(image.width, 5u);
        ASSERT_EQ(image.height, 4u);
        // Top row red, bottom row blue; B, G, R, A order.
        EXPECT_EQ(image.at(2, 0, 2), 255);
        EXPECT_EQ(image.at(2, 0, 0), 0);
        EXPECT_EQ(image.at(2, 3, 0), 255);
        EXPECT_EQ(image.at(2, 3, 2), 0);
        EXPECT_EQ(image.at(0, 1, 3), 255);
    }
}

TEST(ImageFileTest, FailedSavesLeaveTheEarlierFileUntouched) {
    ScopedFormats formats;
    // This writer accepts the image and then fails at row 2, so the save breaks off with output
    // already produced.
    formats.writer(ImageFormatBMP, [] {
        auto writer = std::make_unique<PnmWriter>();
        writer->failAtRow = 2;
        return writer;
    });
    TempDir dir;
    const typed_image<uint8_t> image = rgbImage(6, 5);
    // The .pnm name fails although a PNM writer is installed, .sgi has no writer registered here,
    // and .bmp breaks off midway. All three must give the same message and leave the old bytes in
    // place.
    for (const char* name : {"old.pnm", "old.sgi", "old.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        testing_support::writeFileBytes(path, "earlier content");
        EXPECT_EQ(errorText([&] { saveImage(path, image); }), "Can't save image: " + path);
        EXPECT_EQ(testing_support::readFileBytes(path), "earlier content");
    }
    try {
        saveImage(dir.file("x.bmp"), image);
        FAIL();
    } catch (const file_io_error& e) {
        // Code 0 says that no operating system call failed. Error categories are compared by
        // address, since each is a single object.
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(&e.category(), &std::system_category());
    }
    // An empty image has its own exception type and is refused without creating the file, as the
    // count below confirms.
    EXPECT_THROW(saveImage(dir.file("empty.ppm"), any_image()), empty_image);
    EXPECT_EQ(errorText([&] { saveImage(dir.file("empty.ppm"), any_image()); }), "Empty image");
    // Nothing but the three earlier files is left behind.
    EXPECT_EQ(filesystem::listFiles(dir.path()).size(), 3u);

    // A save that succeeds replaces the earlier file whole.
    const std::string replaced = dir.file("old.ppm");
    // The new file is 11 header bytes plus 90 sample bytes, far shorter than the old 10000, so
    // overwriting in place without truncation would leave a tail of z bytes.
    testing_support::writeFileBytes(replaced, std::string(10000, 'z'));
    saveImage(replaced, image);
    ImageTagMap metadata;
    EXPECT_TRUE(sameSamples(readImage(replaced, ChannelLayout(), DT_UNDEFINED, 0, metadata), image));
    // One more than before: the replaced file itself, with no temporary file beside it.
    EXPECT_EQ(filesystem::listFiles(dir.path()).size(), 4u);
}

}  // namespace
