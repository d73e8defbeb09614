/*
 * Covers the helpers that get depth out of a photo file: cutting bytes into JPEG streams, turning
 * 8-bit codes into float distances, and finding named nodes in a metadata tree. A stream is listed
 * as a pair of offset and length, and the splitter reports separately whether it got through the
 * input. The split tests go through one wrapper that starts at the first byte, fed with JPEGs from
 * Pillow or with short byte runs built by hand. The depth and node tests build their input in
 * memory.
 */
#include "core/doc_node.h"
#include "image/any_image.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/embedded_depth.h"

#include <memory>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Starts at offset 0 and returns the list even when the splitter fails, so that tests can look at
// what a broken stream leaves behind.
JpegStreamList split(const Bytes& bytes, bool& complete) {
    JpegStreamList streams;
    std::size_t position = 0;
    complete = splitJpegStreams(bytes.data(), bytes.size(), position, streams);
    return streams;
}

TEST(EmbeddedDepth, TwoPillowJpegsSplitIntoStreamsCoveringTheFile) {
    testing_support::TempDir folder;
    const std::string path = folder.file("joined.jpg");
    // The Python text stands between double quotes on the command line, so its own strings use
    // single quotes. It prints the length of the first JPEG, the boundary the splitter has to
    // find.
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " -c \"" +
                                                    "from PIL import Image\n"
                                                    "import io\n"
                                                    "a = io.BytesIO(); b = io.BytesIO()\n"
                                                    "Image.new('RGB', (64, 48), (200, 30, 10)).save(a, 'JPEG')\n"
                                                    "Image.new('L', (32, 24), 90).save(b, 'JPEG', quality=50)\n"
                                                    "open('" + path + "', 'wb').write(a.getvalue() + b.getvalue())\n" +
                                                    "print(len(a.getvalue()))\"");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string file = testing_support::readFileBytes(path);
    const Bytes bytes(file.begin(), file.end());
    bool complete = false;
    const JpegStreamList streams = split(bytes, complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].first, 0);
    EXPECT_EQ(streams[0].second, std::stoll(result.output));
    EXPECT_EQ(streams[1].first, streams[0].second);
    // The second stream starts where the first ends, so lengths that add up to the file size mean
    // that no byte is left out or counted twice.
    EXPECT_EQ(streams[0].second + streams[1].second, std::int64_t(bytes.size()));

    // Trailing bytes that are no JPEG: an empty entry when they look like a marker, none otherwise.
    for (const auto& [tail, entries] : {std::pair{Bytes{0xFF, 0x00, 0x00, 0x02}, 3u}, std::pair{Bytes{0x00, 0xFF}, 2u},
                                        std::pair{Bytes{0xFF}, 2u}}) {
        // Begins again from the two joined JPEGs, so the tails do not pile up.
        Bytes padded = bytes;
        padded.insert(padded.end(), tail.begin(), tail.end());
        const JpegStreamList more = split(padded, complete);
        EXPECT_TRUE(complete);
        ASSERT_EQ(more.size(), entries);
        if (entries == 3) EXPECT_EQ(more.back().second, 0);
    }
}

TEST(EmbeddedDepth, BrokenStreamsFailWithoutReadingPastTheEnd) {
    // A start of image, a segment of length 4 (its two length bytes and two more) and a scan
    // header of length 2, which has no content. What follows it is scan data.
    const Bytes header = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x02};
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The data ends in a lone 0xFF, so a search for the end marker must not look at the byte after
    // it.
    Bytes noEnd = header;
    noEnd.insert(noEnd.end(), {0x12, 0x34, 0xFF});
    // The length 0x7FF0 claims 32752 bytes, two of them its own, while a single byte follows.
    Bytes pastEnd = {0xFF, 0xD8, 0xFF, 0xE1, 0x7F, 0xF0, 0x00};
    // A length of 1 cannot even hold its own two bytes. The end marker behind it must not rescue
    // the stream.
    Bytes shortLength = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xD9};
    Bytes notStart = {0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD9};
    for (const Case& c : {Case{"no end marker", noEnd}, Case{"segment past the end", pastEnd},
                          Case{"segment shorter than its length field", shortLength},
                          Case{"no start of image", notStart}, Case{"empty", {}}}) {
        bool complete = true;
        const JpegStreamList streams = split(c.bytes, complete);
        EXPECT_FALSE(complete) << c.what;
        // A broken stream may leave one entry or none; an entry that is left has length 0.
        EXPECT_LE(streams.size(), 1u) << c.what;
        if (!streams.empty()) EXPECT_EQ(streams[0].second, 0) << c.what;
    }

    // Many tiny streams one after another: one entry each, no deep recursion.
    const Bytes tiny = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
    Bytes many;
    for (int i = 0; i < 200000; ++i) many.insert(many.end(), tiny.begin(), tiny.end());
    bool complete = false;
    const JpegStreamList streams = split(many, complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(streams.size(), 200000u);
    // The streams are 8 bytes long, so the last one starts at 1599992 and ends at 1600000, the
    // size of the input.
    EXPECT_EQ(streams.back().first + streams.back().second, std::int64_t(many.size()));
}

TEST(EmbeddedDepth, DepthsFromEncodedRanges) {
    typed_image<std::uint8_t> encoded(2, 1, 1);
    encoded.at(0, 0, 0) = 0;
    encoded.at(1, 0, 0) = 255;
    struct Case {
        std::int32_t format, units;
        float first, last;
    };
    // Both range formats must map code 0 to near and 255 to far. Results are in metres, so in
    // millimetres a near of 0.2 becomes 0.0002. The format 7 is not a known one: its codes come
    // through unscaled, as 0 and 255.
    for (const Case c : {Case{DepthMetadata::RangeLinear, DepthMetadata::Metres, 0.2f, 10.0f},
                         Case{DepthMetadata::RangeLinear, DepthMetadata::Millimetres, 0.0002f, 0.01f},
                         Case{DepthMetadata::RangeInverse, DepthMetadata::Metres, 0.2f, 10.0f},
                         Case{7, DepthMetadata::Metres, 0.0f, 255.0f}}) {
        DepthMetadata meta;
        meta.near = 0.2;
        meta.far = 10;
        meta.format = c.format;
        meta.units = c.units;
        any_image depths;
        meta.toFloatImage(encoded, depths);
        ASSERT_EQ(depths.type, DT_FLOAT32);
        ASSERT_EQ(depths.width, 2u);
        const float* row = static_cast<const float*>(depths.rowAddress(0));
        EXPECT_FLOAT_EQ(row[0], c.first) << c.format << " " << c.units;
        EXPECT_FLOAT_EQ(row[1], c.last) << c.format << " " << c.units;
    }
    // A target already typed as 16-bit cannot take the float result.
    typed_image<std::uint16_t> wrongTarget(2, 1, 1);
    EXPECT_THROW(DepthMetadata().toFloatImage(encoded, wrongTarget), std::bad_cast);

    DepthMetadata meta;
    std::string text = "kept";
    EXPECT_FALSE(meta.unsupportedUnits(text));
    // With supported units the caller's text is left alone, so a text set beforehand survives.
    EXPECT_EQ(text, "kept");
    meta.unsupportedUnitsFlag = true;
    meta.unitsText = "furlongs";
    EXPECT_TRUE(meta.unsupportedUnits(text));
    EXPECT_EQ(text, "furlongs");
}

TEST(EmbeddedDepth, NamesAndNodes) {
    EXPECT_TRUE(equalsIgnoreCase("Meters", "meters"));
    // Case is ignored but length is not: a shared beginning is no match.
    EXPECT_FALSE(equalsIgnoreCase("meter", "meters"));

    const std::string ns = "http://ns.example.com/depth/1.0/";
    DocNode root("xmpmeta");
    DocNode* description = root.addChild("Description");
    description->addChild("Item");
    auto deep = std::make_unique<DocNode>("DepthMap", "", ns);
    // Taken before the move hands the node to the tree. Moving a unique_ptr leaves the node at its
    // address, so the pointer can still be compared.
    const DocNode* expected = deep.get();
    description->addChild(std::move(deep));
    // Has the same name under a namespace that merely begins the same way, so the whole namespace
    // has to be compared.
    root.addChild(std::make_unique<DocNode>("DepthMap", "", ns + "other"));
    EXPECT_EQ(findNode(&root, ns, "DepthMap"), expected);
    // The search includes the node it starts from.
    EXPECT_EQ(findNode(&root, "", "xmpmeta"), &root);
    EXPECT_EQ(findNode(&root, ns, "Missing"), nullptr);
}

}  // namespace
