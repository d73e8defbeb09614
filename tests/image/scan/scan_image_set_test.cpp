#include "image/scan/scan_image_set.h"
#include "image/scan/scan_hole_filling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/exceptions.h"
#include "image/format_test_helpers.h"
#include "image/formats/image_tags.h"
#include "image/formats/scan_image_pages.h"

using testing_support::TempDir;
using namespace format_test;

namespace {

// A point cloud of one leaf whose box is quantised at 1 unit: a point's position is its quantised
// coordinates plus a half.
class MemoryScan : public ScanPointSource {
public:
    MemoryScan(uint64_t width, uint64_t height) : width_(width), height_(height) {}
    uint64_t gridWidth() const override { return width_; }
    uint64_t gridHeight() const override { return height_; }
    bool hasIntensity() const override { return true; }
    bool hasColor() const override { return true; }
    bbox3<double> box() const override { return bbox3<double>({-512, -512, -512}, {512, 512, 512}); }
    std::vector<std::array<int64_t, 8>> nodes() const override {
        return {{-1, -1, -1, -1, -1, -1, -1, -1}};
    }
    void readNode(uint64_t, const bbox3<double>& box, ScanNodeData& out) override {
        out.box = box;
        out.levels = 1024;
        out.points = points;
    }
    // Adds a point at the position (x, y, z), which must be a whole number plus a half.
    void add(double x, double y, double z, uint32_t row, uint32_t column, uint16_t intensity = 1, uint8_t cls = 1) {
        ScanPoint p;
        p.q[0] = uint32_t(x + 511.5), p.q[1] = uint32_t(y + 511.5), p.q[2] = uint32_t(z + 511.5);
        p.flags = cls;
        p.row = row, p.column = column, p.intensity = intensity;
        p.rgb[0] = uint8_t(intensity), p.rgb[1] = 2, p.rgb[2] = 3;
        points.push_back(p);
    }
    std::vector<ScanPoint> points;

private:
    uint64_t width_, height_;
};

const float* cell(const any_image& points, uint64_t x, uint64_t y) {
    return static_cast<const float*>(points.rowAddress(y)) + 3 * x;
}

typed_image<uint8_t> grey(uint64_t w, uint64_t h, std::initializer_list<uint8_t> values) {
    typed_image<uint8_t> image(w, h, 1);
    auto it = values.begin();
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            image.at(x, y, 0) = *it++;
    return image;
}

}  // namespace

TEST(ScanHoleFilling, SmallHolesAndPullPush) {
    // Five data neighbours give their truncated mean; four leave the hole.
    auto five = grey(3, 3, {10, 10, 10, 11, 0, 11, 0, 0, 0});
    fillSmallHoles(five);
    EXPECT_EQ(five.at(1, 1, 0), 10);
    auto four = grey(3, 3, {10, 10, 10, 11, 0, 0, 0, 0, 0});
    fillSmallHoles(four);
    EXPECT_EQ(four.at(1, 1, 0), 0);
    auto narrow = grey(2, 3, {1, 1, 0, 1, 1, 1});
    fillSmallHoles(narrow);
    EXPECT_EQ(narrow.at(0, 1, 0), 0);
    // Two neighbouring holes are both filled from what was there before.
    auto pair = grey(4, 3, {8, 8, 8, 8, 8, 0, 0, 8, 8, 8, 8, 8});
    fillSmallHoles(pair);
    EXPECT_EQ(pair.at(1, 1, 0), 8);
    EXPECT_EQ(pair.at(2, 1, 0), 8);

    // Pull-push with radius 8 reaches 8 pixels from the data, not 9; radius 0 fills everything.
    typed_image<float> line(20, 1, 1);
    for (uint64_t x = 0; x < 20; ++x)
        line.at(x, 0, 0) = x == 0 ? 5.0f : 0.0f;
    typed_image<float> limited = line.clone();
    fillHolesPullPush(limited, 8);
    EXPECT_FLOAT_EQ(limited.at(8, 0, 0), 5.0f);
    EXPECT_EQ(limited.at(9, 0, 0), 0.0f);
    typed_image<float> unlimited = line.clone();
    fillHolesPullPush(unlimited, 0);
    EXPECT_FLOAT_EQ(unlimited.at(19, 0, 0), 5.0f);
    // No data: nothing changes. A partly zero pixel is data.
    typed_image<float> nothing(4, 4, 1);
    std::memset(nothing.row(0), 0, 4 * 4 * sizeof(float));
    fillHolesPullPush(nothing, 0);
    EXPECT_EQ(nothing.at(2, 2, 0), 0.0f);
    typed_image<uint8_t> rgb(2, 1, 3);
    const uint8_t values[6] = {0, 0, 5, 0, 0, 0};
    std::memcpy(rgb.row(0), values, 6);
    fillHolesPullPush(rgb, 0);
    EXPECT_EQ(rgb.at(0, 0, 2), 5);
    EXPECT_EQ(rgb.at(1, 0, 2), 5);
}

TEST(ScanImageSet, GridsFromScansKeepFirstPointsAndCrop) {
    MemoryScan scan(30, 30);
    // Valid cells only in rows 10 to 19 and columns 5 to 14, all facing the same way.
    for (uint32_t r = 10; r < 20; ++r)
        for (uint32_t c = 5; c < 15; ++c)
            scan.add(100.5 + c, 50.5 - r, 20.5, r, c, uint16_t(r + c));
    scan.add(300.5, 300.5, 300.5, 12, 7, 99);  // a second point in an occupied cell
    scan.add(0.5, 0.5, 0.5, 11, 7, 7);         // at the scanner, in an occupied cell: a duplicate too
    scan.add(10.5, 10.5, 10.5, 13, 7, 5, 3);   // another class
    testing::internal::CaptureStderr();
    ScanImageSet set;
    ASSERT_TRUE(set.buildFromScan(scan, {1}, {}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2 duplicate points found"), std::string::npos);
    ASSERT_EQ(set.points.width, 10u);
    ASSERT_EQ(set.points.height, 10u);
    EXPECT_EQ(set.intensity.width, 10u);
    EXPECT_EQ(set.color.width, 10u);
    // The first point stays; intensity and colour are the last point's.
    bool found = false;
    for (uint64_t y = 0; y < 10; ++y)
        for (uint64_t x = 0; x < 10; ++x)
            if (set.intensity.at(x, y, 0) == 99) {
                found = true;
                EXPECT_NE(cell(set.points, x, y)[0], 300.5f);
            }
    EXPECT_TRUE(found);

    ScanImageSet empty;
    MemoryScan none(0, 5);
    EXPECT_FALSE(empty.buildFromScan(none, {}, {}));
    ScanImageSet nothing;
    EXPECT_THROW(nothing.buildFromScan(scan, {200}, {}), std::runtime_error);  // no point has class 200
}

TEST(ScanImageSet, DenseGridsAreThinned) {
    // One point in every other cell in both directions: 25 per 10 x 10 cell, s = 2, k = 2.
    ScanImageSet set;
    set.points = any_image(60, 60, 3, DT_FLOAT32);
    for (uint64_t y = 0; y < 60; ++y)
        for (uint64_t x = 0; x < 60; ++x) {
            float* p = static_cast<float*>(set.points.rowAddress(y)) + 3 * x;
            const bool on = x % 2 == 0 && y % 2 == 0;
            p[0] = on ? float(x) + 1 : 0, p[1] = on ? float(y) : 0, p[2] = on ? 5 : 0;
        }
    set.downsampleByDensity();
    EXPECT_EQ(set.points.width, 30u);
    EXPECT_EQ(cell(set.points, 3, 0)[0], 7.0f);
}

TEST(ScanImageSet, AngularResolutionRoundsToMultiples) {
    struct Case {
        double steps;  // rows per half turn of the synthetic grid
        size_t rows;
    };
    for (const Case c : {Case{1000.5, 992}, Case{41.5, 42}, Case{40.5, 40}}) {
        ScanImageSet set;
        set.points = any_image(8, 8, 3, DT_FLOAT32);
        for (uint64_t y = 0; y < 8; ++y)
            for (uint64_t x = 0; x < 8; ++x) {
                const double a = double(y) * M_PI / c.steps, b = double(x) * 0.01;
                float* p = static_cast<float*>(set.points.rowAddress(y)) + 3 * x;
                p[0] = float(10 * std::sin(a) * std::cos(b)), p[1] = float(10 * std::sin(a) * std::sin(b));
                p[2] = float(10 * std::cos(a));
            }
        size_t rows = 0;
        ASSERT_TRUE(set.angularResolution(rows));
        EXPECT_EQ(rows, c.rows) << c.steps;
    }
    ScanImageSet flat;
    flat.points = any_image(8, 1, 3, DT_FLOAT32);
    size_t rows = 0;
    EXPECT_FALSE(flat.angularResolution(rows));
}

TEST(ScanImageSet, ScanFilesHoldTheirPagesForOtherReaders) {
    TempDir dir;
    ScanImageSet set;
    set.depth = typed_image<float>(300, 260, 1);
    set.intensity = typed_image<float>(300, 260, 1);
    set.color = any_image(300, 260, 3, DT_UINT8);
    set.color.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    for (uint64_t y = 0; y < 260; ++y)
        for (uint64_t x = 0; x < 300; ++x) {
            set.depth.at(x, y, 0) = float(1.0 + 0.37 * x + 0.011 * y * y);
            set.intensity.at(x, y, 0) = float(x * y % 997);
            static_cast<uint8_t*>(set.color.rowAddress(y))[3 * x + 1] = uint8_t(x);
        }
    set.meta.setValue("E57/Name", "station 1");
    set.meta.setValue("Exif/XMLPacket", "<old/>");
    const MetaData before = set.meta;
    const std::string path = dir.file("station.tif");
    set.save(path);
    EXPECT_EQ(set.meta.value("Exif/XMLPacket"), before.value("Exif/XMLPacket"));

    const ImageInfo colour = readScanPageInfo(path, scan_image_kind::Color);
    const ImageInfo depth = readScanPageInfo(path, scan_image_kind::Depth);
    EXPECT_EQ(colour.channels, 3u);
    EXPECT_EQ(depth.type, DT_FLOAT32);
    EXPECT_TRUE(isScanImage(depth.tags));
    const std::string xmp = tagBytes(depth.tags.at(ImageTag::Xmp));
    EXPECT_NE(xmp.find("equirectangular"), std::string::npos);
    EXPECT_NE(xmp.find("station 1"), std::string::npos);
    EXPECT_EQ(xmp.find("<old/>"), std::string::npos);

    // GDAL reads the 24-bit float pages; their statistics agree with ours within 2^-16 relative.
    const auto stats = runPython(dir, R"(
import sys
from osgeo import gdal
for page in (2, 3):
    d = gdal.Open('GTIFF_DIR:%d:%s' % (page, sys.argv[1]))
    a = d.GetRasterBand(1).ReadAsArray().astype('float64')
    print(d.GetMetadataItem('TIFFTAG_SOFTWARE'), a.min(), a.max(), a.mean())
)", path);
    ASSERT_EQ(stats.exit_code, 0) << stats.output;
    std::istringstream lines(stats.output);
    for (const typed_image<float>* image : {&set.intensity, &set.depth}) {
        std::string software, corvantis;
        double lo, hi, mean;
        lines >> software >> corvantis >> lo >> hi >> mean;
        EXPECT_EQ(software + " " + corvantis, "Tavisol Corvantis");
        double sum = 0, least = 1e300, most = -1e300;
        for (uint64_t y = 0; y < 260; ++y)
            for (uint64_t x = 0; x < 300; ++x) {
                const double v = image->at(x, y, 0);
                sum += v, least = std::min(least, v), most = std::max(most, v);
            }
        EXPECT_NEAR(lo, least, std::fabs(least) / 65536 + 1e-12);
        EXPECT_NEAR(hi, most, most / 65536);
        EXPECT_NEAR(mean, sum / (300 * 260), sum / (300 * 260) / 65536);
    }

    ScanImageSet back;
    back.load(path, scan_image_kind::Depth | scan_image_kind::Color);
    EXPECT_EQ(back.depth.width, 300u);
    EXPECT_NEAR(back.depth.at(299, 259, 0), set.depth.at(299, 259, 0), set.depth.at(299, 259, 0) / 65536);
    EXPECT_EQ(static_cast<const uint8_t*>(back.color.rowAddress(5))[3 * 200 + 1], 200);
    EXPECT_TRUE(back.intensity.empty());

    // A depth image of two channels is refused, and the earlier file stays.
    ScanImageSet wrong;
    wrong.depth = typed_image<float>(4, 4, 2);
    EXPECT_THROW(wrong.save(path), std::runtime_error);
    EXPECT_EQ(readScanPageInfo(path, scan_image_kind::Depth).width, 300u);
    EXPECT_THROW(ScanImageSet().save(path), empty_image);
}

TEST(ScanImageSet, GridsTurningTheOtherWayAreFlipped) {
    // x falls along the rows: the turn votes are negative, so the grid is mirrored; the handedness votes
    // are positive, so it is turned upside down as well.
    ScanImageSet set;
    set.points = any_image(9, 9, 3, DT_FLOAT32);
    for (uint64_t r = 0; r < 9; ++r)
        for (uint64_t c = 0; c < 9; ++c) {
            float* p = static_cast<float*>(set.points.rowAddress(r)) + 3 * c;
            p[0] = -float(c), p[1] = 10, p[2] = float(r);
        }
    set.cropAndOrient();
    EXPECT_EQ(cell(set.points, 0, 0)[0], -8.0f);
    EXPECT_EQ(cell(set.points, 0, 0)[2], 8.0f);
    EXPECT_EQ(cell(set.points, 8, 8)[0], 0.0f);
}
