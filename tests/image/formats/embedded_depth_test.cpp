/*
 * Checks how depth stored inside photos becomes metric depth images, for three ways of storing it:
 * GDepth attributes in XMP, a JPEG appended behind the primary one, and a second frame whose
 * packet gives a range. Some photos are tagged by command-line tools, while other tests put
 * hand-written XMP straight into the reader's tags to isolate one detail. The depth readers work
 * from an image reader's tags and leave their result in a depth image, which is compared with
 * values worked out by formula or in Python.
 */
#include "image/formats/embedded_depth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "image/format_test_helpers.h"
#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_tags.h"
#include "core/text_utils.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::runCommand;
using namespace format_test;

namespace {

// Samples grow by 16 per column and 3 per row, modulo 256, so a swapped or shifted axis shows up
// in the comparison. In the 16 x 8 image the last column wraps: (15, 5) is 255 and (15, 6) is 258
// % 256 = 2.
typed_image<uint8_t> ramp(uint64_t width, uint64_t height) {
    typed_image<uint8_t> image(width, height, 1);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            image.at(x, y, 0) = uint8_t((x * 16 + y * 3) % 256);
    return image;
}

// Two frames: the photo and a depth frame whose XMP maps samples onto inverse depths.
class TwoFrames : public ImageReader {
public:
    // Both fields are initialised before the body runs, so selectFrame can use them and info is
    // valid for frame 0 from the start.
    explicit TwoFrames(std::string packet) : packet_(std::move(packet)) { selectFrame(0); }
    bool open(std::istream&, const ImageTagMap&) override { return true; }
    bool close() override { return true; }
    uint64_t currentFrame() const override { return frame_; }
    // Rebuilds info from scratch, so tags put into it by hand last until the next successful
    // selection. A frame above 1 is refused and leaves the current frame and info as they were.
    bool selectFrame(uint64_t frame) override {
        if (frame > 1)
            return false;
        frame_ = frame;
        info = ImageInfo();
        info.width = 4, info.height = 2, info.channels = 1, info.type = DT_UINT16;
        // The packet shows on frame 1 alone, so code that wants it has to move there from frame 0.
        if (frame == 1)
            info.tags[ImageTag::Xmp] = bytesTag(packet_);
        return true;
    }
    // Gives the same samples for either frame, in steps of 100: row 0 is 0, 100, 200, 300 and row
    // 1 is 400 to 700. The buffer must hold four 16-bit samples.
    bool readScanline(uint64_t row, void* buffer) override {
        auto* out = static_cast<uint16_t*>(buffer);
        for (int x = 0; x < 4; ++x)
            out[x] = uint16_t(100 * (x + 4 * row));
        return true;
    }
    bool readTile(uint64_t, uint64_t, void*) override { return false; }

private:
    std::string packet_;
    uint64_t frame_ = 0;
};

}  // namespace

TEST(EmbeddedDepth, GDepthPhotoFromExiftoolGivesMetricDepths) {
    TempDir dir;
    const std::string png = dir.file("d.png");
    const std::string photo = dir.file("p.jpg");
    saveImage(png, ramp(16, 8));
    ASSERT_EQ(runCommand("convert -size 16x8 xc:gray " + photo).exit_code, 0);
    // The depth parameters are looked up as XMP attributes, hence the shorthand form. With <=
    // exiftool loads the value from the PNG, and the quotes keep a shell from taking the sign as a
    // redirection.
    const auto tagged = runCommand("exiftool -q -overwrite_original -api compact=shorthand -XMP-GDepth:Format=RangeLinear "
                                   "-XMP-GDepth:Near=0.2 -XMP-GDepth:Far=10 -XMP-GDepth:Units=m "
                                   "-XMP-GDepth:Mime=image/png '-XMP-GDepth:DepthImage<=" + png + "' " + photo);
    ASSERT_EQ(tagged.exit_code, 0) << tagged.output;

    std::ifstream file(photo, std::ios::binary);
    ImageReaderJPEG reader;
    ASSERT_TRUE(reader.open(file, {}));
    int kind = 0;
    ASSERT_TRUE(EmbeddedDepthReader::detect(reader.info.tags, kind));
    EXPECT_EQ(kind, 1);
    EmbeddedDepthReader depth;
    ASSERT_TRUE(depth.readGDepth(reader));
    std::string warning;
    // False is the good answer here: "m" is a known unit and needs no warning.
    EXPECT_FALSE(depth.unitsWarning(warning));
    ASSERT_EQ(depth.depth.width, 16u);

    // The expected depths, computed by numpy from the PNG.
    const auto expected = runPython(dir, R"(
import sys
import numpy as np
from PIL import Image
v = np.asarray(Image.open(sys.argv[1]), dtype=np.float64)
d = (0.2 + v / 255.0 * 9.8).astype(np.float32)
print(' '.join(repr(float(x)) for x in d.ravel()))
)", png);
    ASSERT_EQ(expected.exit_code, 0) << expected.output;
    std::istringstream values(expected.output);
    // ravel lists the samples row by row, so y has to be the outer loop to pair each printed depth
    // with its pixel.
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 16; ++x) {
            double value;
            values >> value;
            // Depths near 10 are floats about 9.5e-7 apart, so this tolerance leaves room for a
            // single rounding step there.
            EXPECT_NEAR(depth.depth.at(x, y, 0), value, 1e-6) << x << "," << y;
        }
}

TEST(EmbeddedDepth, GDepthPartsAreFoundAcrossBothPackets) {
    TempDir dir;
    const std::string png = dir.file("d.png");
    saveImage(png, ramp(4, 2));
    const std::string data = base64Encode(readFileBytes(png));
    // The empty packet plays no part, as the tags are set by hand on frame 0.
    TwoFrames reader("");
    // Parameters only in the extended packet, the data only in the standard one.
    reader.info.tags[ImageTag::Xmp] = bytesTag("<x GDepth:Data=\"" + data + "\"/>");
    reader.info.tags[ImageTag::ExtendedXmp] =
        bytesTag("<x GDepth:Format=\"RangeLinear\" GDepth:Near=\"1\" GDepth:Far=\"2\" GDepth:Units=\"m\"/>");
    EmbeddedDepthReader depth;
    ASSERT_TRUE(depth.readGDepth(reader));
    // PNG keeps the samples exactly and ramp puts 16 in column 1, so the depth is 1 + 16 / 255 x
    // (2 - 1), about 1.0627.
    EXPECT_FLOAT_EQ(depth.depth.at(1, 0, 0), float(1 + 16.0 / 255));
    // Without the standard packet nothing is read, whatever the extended one holds.
    reader.info.tags.erase(ImageTag::Xmp);
    // A fresh depth reader keeps the parameters and depths read above out of this check.
    EXPECT_FALSE(EmbeddedDepthReader().readGDepth(reader));
    // Parameters without data in either packet.
    reader.info.tags[ImageTag::Xmp] = bytesTag("<x/>");
    EXPECT_FALSE(EmbeddedDepthReader().readGDepth(reader));
}

TEST(EmbeddedDepth, ParametersUnitsAndRanges) {
    EmbeddedDepthReader r;
    // Units and measure type are accepted whatever their case. Millimetres scale near and far to
    // 0.001 and 0.004 metres.
    r.setParams("RangeInverse", "1", "4", "MILLIMETERS", "opticalaxis");
    EXPECT_EQ(r.units, DepthMillimetres);
    EXPECT_EQ(r.rangeMode, 1);
    typed_image<uint8_t> samples(3, 1, 1);
    samples.at(0, 0, 0) = 0, samples.at(1, 0, 0) = 255, samples.at(2, 0, 0) = 51;
    // The inverse mapping is near x far / (far - v x (far - near)), with v the sample over 255. So
    // 0 gives near, 255 gives far, and 51, where v is 0.2, gives 0.000004 / 0.0034, about 0.00118.
    r.convert(samples);
    EXPECT_FLOAT_EQ(r.depth.at(0, 0, 0), 0.001f);
    EXPECT_FLOAT_EQ(r.depth.at(1, 0, 0), 0.004f);
    EXPECT_FLOAT_EQ(r.depth.at(2, 0, 0), float(0.001 * 0.004 / (0.004 - 0.2 * 0.003)));

    EmbeddedDepthReader cm;
    cm.setParams("RangeLinear", "0", "1", "cm", "");
    std::string text;
    // An unknown unit is reported through the text and not by an exception: the text is the unit
    // as written, or a fixed phrase if it was empty.
    EXPECT_TRUE(cm.unitsWarning(text));
    EXPECT_EQ(text, "cm");
    EmbeddedDepthReader none;
    none.setParams("RangeLinear", "0", "1", "", "");
    EXPECT_TRUE(none.unitsWarning(text));
    EXPECT_EQ(text, "No units");
    // A different measure type throws in setParams itself, while the empty one used above is
    // accepted.
    EXPECT_THROW(EmbeddedDepthReader().setParams("RangeLinear", "0", "1", "m", "OpticRay"), std::runtime_error);

    // No mapping named, or an empty range: refused rather than passed off as depths.
    EmbeddedDepthReader unset;
    // setParams takes the unknown format without complaint and convert throws. The same split
    // holds for near equal to far below.
    unset.setParams("Other", "0", "1", "m", "");
    EXPECT_THROW(unset.convert(samples), std::runtime_error);
    EmbeddedDepthReader flat;
    flat.setParams("RangeLinear", "2", "2", "m", "");
    EXPECT_THROW(flat.convert(samples), std::runtime_error);

    // Attributes only, with either quote; element-form properties are not found.
    std::string value;
    EXPECT_TRUE(findXmpAttribute("<x GDepth:Near=\"0.5\"/>", "GDepth:Near", value));
    EXPECT_EQ(value, "0.5");
    EXPECT_TRUE(findXmpAttribute("<x GDepth:Near='0.7'/>", "GDepth:Near", value));
    EXPECT_EQ(value, "0.7");
    EXPECT_FALSE(findXmpAttribute("<GDepth:Near>0.5</GDepth:Near>", "GDepth:Near", value));
}

TEST(EmbeddedDepth, DynamicDepthItemIsAnAppendedJpeg) {
    TempDir dir;
    const std::string primary = dir.file("primary.jpg"), item = dir.file("depth.jpg");
    ASSERT_EQ(runCommand("convert -size 8x4 xc:gray " + primary).exit_code, 0);
    // Quality 100 keeps the JPEG loss small enough for the depth check further down.
    ImageTagMap quality{{ImageTag::Quality, Variant::fromInt(100)}};
    typed_image<uint8_t> flat(8, 4, 1);
    flat.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x)
            flat.at(x, y, 0) = 255;
    saveImage(item, flat, quality);
    const std::string bytes = readFileBytes(primary) + readFileBytes(item);
    std::vector<JpegSpan> spans;
    uint64_t position = 0;
    ASSERT_TRUE(splitJpegStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), position, spans));
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].offset, readFileBytes(primary).size());

    // The depth map names its item by URI: DepthURI equals the DataURI of the second directory
    // entry, and the place of that entry, counted from 0, picks the JPEG stream. The parameters
    // are elements here, unlike the GDepth attributes.
    const std::string xmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:Device="http://ns.google.com/photos/dd/1.0/device/"
  xmlns:Container="http://ns.google.com/photos/dd/1.0/container/"
  xmlns:Item="http://ns.google.com/photos/dd/1.0/item/"
  xmlns:Camera="http://ns.google.com/photos/dd/1.0/camera/"
  xmlns:DepthMap="http://ns.google.com/photos/dd/1.0/depthmap/">
 <Device:Container><Container:Directory><rdf:Seq>
  <rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/jpeg" Item:Semantic="Primary"/></rdf:li>
  <rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/jpeg" Item:Semantic="Depth" Item:DataURI="android/depthmap"/></rdf:li>
 </rdf:Seq></Container:Directory></Device:Container>
 <Device:Cameras><rdf:Seq><rdf:li rdf:parseType="Resource"><Camera:DepthMap rdf:parseType="Resource">
  <DepthMap:Format>RangeLinear</DepthMap:Format><DepthMap:Near>1.5</DepthMap:Near><DepthMap:Far>3.5</DepthMap:Far>
  <DepthMap:Units>Meters</DepthMap:Units><DepthMap:MeasureType>OpticalAxis</DepthMap:MeasureType>
  <DepthMap:DepthURI>android/depthmap</DepthMap:DepthURI>
 </Camera:DepthMap></rdf:li></rdf:Seq></Device:Cameras>
</rdf:Description></rdf:RDF></x:xmpmeta>)";
    std::istringstream photo(bytes);
    ImageReaderJPEG reader;
    ASSERT_TRUE(reader.open(photo, {}));
    // Setting the tag on the open reader replaces an XMP segment in the file, which the primary
    // JPEG was not given.
    reader.info.tags[ImageTag::Xmp] = bytesTag(xmp);
    int kind = 0;
    ASSERT_TRUE(EmbeddedDepthReader::detect(reader.info.tags, kind));
    EXPECT_EQ(kind, 2);
    // A second stream over the same bytes has its own position, apart from the one the JPEG reader
    // was opened on.
    std::istringstream file(bytes);
    EmbeddedDepthReader depth;
    ASSERT_TRUE(depth.readDynamicDepth(reader, file));
    EXPECT_EQ(depth.itemIndex, 1);
    // Sample 255 maps to 1.5 + 2 = 3.5. One sample step is 2 / 255, about 0.0078, so the tolerance
    // forgives a JPEG error of one step but not of two.
    EXPECT_NEAR(depth.depth.at(3, 2, 0), 3.5f, 1e-2);

    // An index past the streams of the file is not found.
    std::istringstream shortFile(readFileBytes(primary));
    // The tags still ask for item 1, while this file holds item 0 alone.
    EmbeddedDepthReader missing;
    EXPECT_FALSE(missing.readDynamicDepth(reader, shortFile));
}

TEST(EmbeddedDepth, AuxiliaryFramesMapSamplesOntoInverseDepth) {
    const std::string packet = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:d="http://example.invalid/depth/" d:FloatMinValue="0.5" d:FloatMaxValue="2.5"
  d:IntMinValue="0" d:IntMaxValue="1000" d:Accuracy="relative"/></rdf:RDF></x:xmpmeta>)";
    TwoFrames reader(packet);
    AuxiliaryDepthReader aux;
    // The reader still stands on frame 0, which has no packet, so read has to find frame 1 itself.
    ASSERT_TRUE(aux.read(reader));
    EXPECT_EQ(aux.accuracy, "relative");
    // Sample 300 (row 0, column 3): 1 / (300 / 1000 x 2 + 0.5).
    EXPECT_FLOAT_EQ(aux.depth.at(3, 0, 0), float(1.0 / (0.3 * 2 + 0.5)));
    // This packet is well formed but has no range attributes, which must give a plain false and
    // not an exception.
    TwoFrames without("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    AuxiliaryDepthReader none;
    EXPECT_FALSE(none.read(without));
}
