// Reference preselection: pairs from GPS locations against scipy's nearest neighbours over pyproj's
// geocentric positions, and pairs from capture times against the order exiftool reads.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "algorithm/matching/pair_preselection.h"
#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "image/image_io.h"
#include "support/test_support.h"

using testing_support::TempDir;

namespace {

// Checks which item pairs referencePreselection puts into a store, with the expected pairs worked
// out by outside tools. Pairs are item indices, and the inputs are written in item order, so row
// or line i of a tool's data belongs to item i. Both sides become sets of (first, second) pairs,
// which takes the order of the store out of the comparison. One test places cameras by location
// and the other by the capture time in their photos.
std::set<std::pair<int, int>> pairsOf(const SortedVector& store) {
    std::set<std::pair<int, int>> out;
    for (const ItemPair& p : store) out.emplace(p.first, p.second);
    return out;
}

// Reading starts after the word "pairs", so text that the interpreter prints ahead of it is
// ignored, and it stops at the first token that is not a number.
std::set<std::pair<int, int>> parsePairs(const std::string& text) {
    std::set<std::pair<int, int>> out;
    std::istringstream in(text.substr(text.find("pairs") + 5));
    int a, b;
    while (in >> a >> b) out.emplace(a, b);
    return out;
}

}  // namespace

TEST(ReferencePreselection, SourceModeIsNearestNeighboursInGeocentricSpace) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    chunk->setCrs(CoordinateSystem(4326), CoordinateSystem(4978));
    auto sensor = chunk->addSensor();
    sensor->setSize(100, 100);
    std::mt19937 random(4);
    std::uniform_real_distribution<double> u(0, 1);
    TempDir dir;
    std::ofstream gps(dir.file("gps.txt"));
    // Twelve digits leave ten decimals on a latitude of 47.3, about 0.01 mm on the ground, far
    // below the spacing of the cameras.
    gps.precision(12);
    std::vector<MatchItem> items;
    for (int i = 0; i < 14; ++i) {
        auto base = chunk->addCamera();
        base->setSensor(sensor);
        CameraBase::Reference r;
        // The field is about 750 m by 1100 m. A degree of longitude is shorter than one of
        // latitude here, so ranking neighbours by raw degrees could give other pairs than metres
        // do.
        r.location = vector3<double>(8.5 + 0.01 * u(random), 47.3 + 0.01 * u(random), 400 + 50 * u(random));
        r.hasLocation = true;
        base->setReference(r);
        items.push_back({6, base->key()});
        gps << r.location[0] << " " << r.location[1] << " " << r.location[2] << "\n";
    }
    gps.close();
    SortedVector store;
    referencePreselection(*frame, items, store, ReferencePreselectionSource, 3);
    // The query asks for four neighbours because the nearest point to each camera is itself, which
    // j != i drops. A pair counts when either camera is among the other's three, and min/max
    // writes it with the lower index first. EPSG 4979 is WGS 84 with height, and always_xy takes
    // longitude first, as the file has it.
    const std::string script =
        "import sys, numpy as np, pyproj\n"
        "from scipy.spatial import cKDTree\n"
        "g = np.loadtxt(sys.argv[1])\n"
        "t = pyproj.Transformer.from_crs(4979, 4978, always_xy=True)\n"
        "x, y, z = t.transform(g[:, 0], g[:, 1], g[:, 2])\n"
        "P = np.column_stack([x, y, z])\n"
        "d, idx = cKDTree(P).query(P, k=4)\n"
        "pairs = set()\n"
        "for i in range(len(P)):\n"
        "    for j in idx[i]:\n"
        "        if j != i: pairs.add((min(i, j), max(i, j)))\n"
        "print('pairs', ' '.join('%d %d' % p for p in sorted(pairs)))\n";
    std::ofstream(dir.file("knn.py")) << script;
    const auto result = testing_support::runCommand("/usr/bin/python3 " + dir.file("knn.py") + " " + dir.file("gps.txt"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(pairsOf(store), parsePairs(result.output));

    // Without locations every camera of the layer is paired with every other.
    auto bare = Chunk::createDetached();
    auto bareFrame = bare->addFrame();
    std::vector<MatchItem> bareItems;
    for (int i = 0; i < 4; ++i) bareItems.push_back({6, bare->addCamera()->key()});
    // Four items give 4 * 3 / 2 = 6 pairs in spite of the limit of 1. The store still holds at
    // least 21 pairs from the first call, so a count of 6 also shows that they are replaced.
    referencePreselection(*bareFrame, bareItems, store, ReferencePreselectionSource, 1);
    EXPECT_EQ(store.liveCount(), 6u);
}

TEST(ReferencePreselection, SequentialModeFollowsCaptureTimes) {
    TempDir dir;
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto sensor = chunk->addSensor();
    sensor->setSize(16, 16);
    any_image pixels(16, 16, 3, DT_UINT8);
    pixels.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    std::fill_n(static_cast<uint8_t*>(pixels.rowAddress(0)), 16 * 16 * 3, uint8_t(128));
    // The times are shuffled against the item order: sorted by minute the items run 4, 1, 6, 3, 7,
    // 0, 5, 2. Single digits keep the "10:0" prefix of the tag valid.
    const int minutes[8] = {5, 1, 7, 3, 0, 6, 2, 4};
    std::vector<MatchItem> items;
    std::string files;
    for (int i = 0; i < 8; ++i) {
        const std::string path = dir.file("IMG_" + std::to_string(i) + ".jpg");
        saveImage(path, pixels);
        // The tag is written before openPhoto, so the file already carries its time when the
        // camera takes it.
        const auto tagged = testing_support::runCommand("exiftool -q -overwrite_original -DateTimeOriginal='2024:05:01 10:0" +
                                                        std::to_string(minutes[i]) + ":00' " + path);
        ASSERT_EQ(tagged.exit_code, 0) << tagged.output;
        auto base = chunk->addCamera();
        base->setSensor(sensor);
        ASSERT_TRUE(frame->camera(base->key())->openPhoto(path));
        items.push_back({6, base->key()});
        files += " " + path;
    }
    SortedVector store;
    referencePreselection(*frame, items, store, ReferencePreselectionSequential, 2);
    // Capture order as exiftool reads it; on the circle each photo's two nearest are its neighbours in it.
    const auto read = testing_support::runCommand("exiftool -q -T -DateTimeOriginal" + files);
    ASSERT_EQ(read.exit_code, 0) << read.output;
    std::vector<std::pair<std::string, int>> order;
    std::istringstream lines(read.output);
    std::string line;
    for (int i = 0; std::getline(lines, line) && i < 8; ++i) order.emplace_back(line, i);
    // The times share one fixed-width format, year first, so sorting them as text sorts them by
    // time.
    std::sort(order.begin(), order.end());
    std::set<std::pair<int, int>> expected;
    for (int p = 0; p < 8; ++p) {
        const int a = order[size_t(p)].second;
        // Seven steps forward on a circle of eight is one step back, without a negative index. For
        // p = 0, item 4 is paired with item 1 and, across the end, with item 2.
        for (const int step : {1, 7}) {
            const int b = order[size_t((p + step) % 8)].second;
            expected.emplace(std::min(a, b), std::max(a, b));
        }
    }
    EXPECT_EQ(pairsOf(store), expected);
}
