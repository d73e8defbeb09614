/*
 * Checks the marker detector and its decoders against pictures whose content is known. A Python
 * script draws the markers with OpenCV and Pillow, writes the pictures to a temporary file and
 * returns a flat list of numbers, five per picture. readImages loads the pictures in the order
 * they were written, so picture i belongs to numbers 5i to 5i + 4. The other tests do without
 * Python: they paint pictures from cell grids with cellImage, or pass empty, blank and
 * three-channel input.
 */
#include "image/any_image.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/code_markers.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// The images the script draws, one after another in a file: width, height (uint32 each), the bytes.
std::vector<typed_image<std::uint8_t>> readImages(const std::string& path) {
    const std::string bytes = testing_support::readFileBytes(path);
    std::vector<typed_image<std::uint8_t>> images;
    std::size_t at = 0;
    // A picture needs its whole 8-byte header to start, so an empty file gives an empty list and a
    // shorter tail ends the loop.
    while (at + 8 <= bytes.size()) {
        std::uint32_t w, h;
        // The script packs both numbers little-endian and memcpy takes them in the host's order,
        // so the two agree on a little-endian host. memcpy also spares the read from having to be
        // aligned.
        std::memcpy(&w, bytes.data() + at, 4);
        std::memcpy(&h, bytes.data() + at + 4, 4);
        at += 8;
        typed_image<std::uint8_t> image(w, h, 1);
        // The file packs rows without padding, so row y starts y * w bytes into the body. Going
        // through row(y) assumes nothing about the row spacing of the image.
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(image.row(y), bytes.data() + at + std::size_t(y) * w, w);
        at += std::size_t(w) * h;
        images.push_back(image);
    }
    return images;
}

// Row-code markers from OpenCV's ArUco dictionary and the three panel patterns drawn with Pillow, upright,
// turned clockwise by quarter turns and seen at a slant; binarised. Per image: id, dictionary, quarter turns
// (-1 for the slanted view) and where the record's first corner must lie.
const char* kDrawScript = R"(
import numpy as np, cv2, struct
from PIL import Image, ImageDraw
path = '%PATH%'
records = []
def put(f, img):
    f.write(struct.pack('<II', img.shape[1], img.shape[0])); f.write(np.ascontiguousarray(img, dtype=np.uint8).tobytes())
aruco = cv2.aruco.getPredefinedDictionary(cv2.aruco.DICT_ARUCO_ORIGINAL)
draw = cv2.aruco.drawMarker if hasattr(cv2.aruco, 'drawMarker') else cv2.aruco.generateImageMarker
def panel(rows):
    img = Image.new('L', (80, 80), 0); d = ImageDraw.Draw(img)
    for i, row in enumerate(rows):
        for j, c in enumerate(row):
            if c == '1': d.rectangle([10 * (j + 1), 10 * (i + 1), 10 * (j + 2) - 1, 10 * (i + 2) - 1], fill=255)
    return np.array(img)
markers = [(5, 0, draw(aruco, 5, 84)), (255, 0, draw(aruco, 255, 84)),
           (23, 1, panel(['100110', '100101', '001111', '011001', '110011', '110011'])),
           (63, 1, panel(['111001', '010111', '110100', '010101', '100001', '110111'])),
           (217, 1, panel(['010001', '110101', '001110', '100101', '100110', '101011']))]
with open(path, 'wb') as f:
    for ident, dictionary, m in markers:
        canvas = np.full((220, 240), 255, np.uint8)
        ox, oy = 70, 50
        canvas[oy:oy + m.shape[0], ox:ox + m.shape[1]] = m
        # The panel decoder numbers its turns from the pattern's bottom-left corner.
        first = (ox, oy) if dictionary == 0 else (ox, oy + m.shape[0])
        for k in range(4):
            img = np.rot90(canvas, -k)
            x, y = float(first[0]), float(first[1])
            H = canvas.shape[0]; W = canvas.shape[1]
            for t in range(k):
                x, y = H - y, x
                H, W = W, H
            put(f, img); records += [ident, dictionary, k, x, y]
        src = np.float32([[0, 0], [240, 0], [240, 220], [0, 220]])
        dst = np.float32([[10, 5], [230, 15], [236, 210], [2, 200]])
        P = cv2.getPerspectiveTransform(src, dst)
        warped = cv2.warpPerspective(canvas, P, (240, 220), flags=cv2.INTER_LINEAR, borderValue=255)
        warped = np.where(warped > 128, 255, 0).astype(np.uint8)
        corner = cv2.perspectiveTransform(np.float32([[first]]), P)[0, 0]
        put(f, warped); records += [ident, dictionary, -1, float(corner[0]), float(corner[1])]
out.extend(records)
)";

TEST(CodeMarkers, DrawnMarkersDecodeInEveryTurn) {
    testing_support::TempDir folder;
    std::string script = kDrawScript;
    const std::string path = folder.file("markers.bin");
    // The placeholder is six characters long; it has to be replaced before the script runs, since
    // the script opens that path for writing.
    script.replace(script.find("%PATH%"), 6, path);
    const std::vector<double> records = testing_support::runPython(script, {});
    const auto images = readImages(path);
    // Five markers in four turns and one slanted view give 25 pictures and 125 numbers. The loop
    // below indexes the numbers by picture, so a mismatch must stop the test here.
    ASSERT_EQ(records.size(), images.size() * 5);
    // Filled by the picture with turn 0, which the script writes first for a marker, so the angle
    // is there when turns 1 to 3 of the same id read it.
    std::map<int, double> uprightAngle;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int id = int(records[5 * i]), dictionary = int(records[5 * i + 1]), turns = int(records[5 * i + 2]);
        const vector2<double> corner(records[5 * i + 3], records[5 * i + 4]);
        SCOPED_TRACE("id " + std::to_string(id) + " turns " + std::to_string(turns));
        const std::vector<CodeMarker> found = detectCodeMarkers(images[i]);
        // Without this the loop over the finds would pass with nothing checked.
        ASSERT_FALSE(found.empty());
        // A marker may be found more than once, but then each find must agree with the record.
        for (const CodeMarker& marker : found) {
            EXPECT_EQ(marker.id, id);
            EXPECT_EQ(marker.dictionary, dictionary);
            EXPECT_LT((marker.corners[0] - corner).norm(), 4.0);
            // The markers are drawn 84 or 80 pixels wide; the bound leaves room for the shrinking
            // in the slanted view.
            EXPECT_GT(marker.size, 70);
            if (turns == 0) uprightAngle[id] = marker.angle;
            if (turns > 0) {
                // Each clockwise quarter turn of the photo turns the first edge by +90 degrees.
                double d = (marker.angle - uprightAngle[id]) * 180 / M_PI - 90.0 * turns;
                // Takes out whole turns: an upright angle of 0 and a third-turn angle of -90 give
                // -90 - 270 = -360, which becomes 0.
                d = std::remainder(d, 360.0);
                EXPECT_NEAR(d, 0, 2.0);
            }
        }
    }
}

// Paints n by n cells, each a square of side pixels, white where the cell is nonzero. With n = 7
// and side = 8, pixel (17, 9) lies in column 2 of row 1 and takes cell 1 * 7 + 2 = 9.
typed_image<std::uint8_t> cellImage(const std::vector<std::uint8_t>& cells, int n, int side) {
    typed_image<std::uint8_t> image(std::uint64_t(n * side), std::uint64_t(n * side), 1);
    for (int y = 0; y < n * side; ++y)
        for (int x = 0; x < n * side; ++x) image.at(x, y, 0) = cells[(y / side) * n + x / side] ? 255 : 0;
    return image;
}

TEST(CodeMarkers, DecodersAcceptExactCodesOnly) {
    // Id 5 upright: rows of words 0, 0, 0, 1, 1.
    std::vector<std::uint8_t> cells(49, 0);
    // Row 10000 carries the two-bit word 0 and row 10111 the word 1. Read from the top, 0, 0, 0,
    // 1, 1 make 1 * 4 + 1 = 5.
    const std::uint8_t words[5][5] = {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 1, 1}, {1, 0, 1, 1, 1}};
    // The shift by one row and one column leaves a dark border one cell wide: words[0][0] lands in
    // cell 8.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) cells[(r + 1) * 7 + c + 1] = words[r][c];
    // Start from -1, so that the expected 0 can only have been written by the decoder.
    int rotation = -1, dictionary = -1;
    EXPECT_EQ(decodeRowCodeMarker(cellImage(cells, 7, 8), rotation, dictionary), 5);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(dictionary, 0);

    auto wrongData = cells;
    // Flips words[2][2], which turns 10000 into 10100. The decoder has to refuse the pattern, not
    // settle for the nearest word.
    wrongData[3 * 7 + 3] ^= 1;
    EXPECT_EQ(decodeRowCodeMarker(cellImage(wrongData, 7, 8), rotation, dictionary), -1);
    auto lightBorder = cells;
    // Cell 3 belongs to the top border row. The words are intact, so the border alone must make
    // the decoder refuse.
    lightBorder[3] = 1;
    EXPECT_EQ(decodeRowCodeMarker(cellImage(lightBorder, 7, 8), rotation, dictionary), -1);

    // A panel pattern exactly as tabled is its fourth orientation.
    std::vector<std::uint8_t> panel(64, 0);
    const char* rows[6] = {"100110", "100101", "001111", "011001", "110011", "110011"};
    // Six pattern cells and a border cell on either side make 8 per row; at 7 pixels each the
    // picture is 56 pixels wide, like the 7 cells of 8 pixels above.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) panel[(i + 1) * 8 + j + 1] = rows[i][j] == '1';
    EXPECT_EQ(decodePanelMarker(cellImage(panel, 8, 7), rotation, dictionary), 23);
    EXPECT_EQ(rotation, 3);
    EXPECT_EQ(dictionary, 1);

    // Not square, or more than one channel: no cells.
    std::vector<std::uint8_t> sampled;
    EXPECT_FALSE(sampleMarkerCells(typed_image<std::uint8_t>(56, 55, 1), 7, sampled));
    // Here 56 = 7 * 8 fits the cell count and the shape is square, so the channel count is what
    // has to fail.
    EXPECT_FALSE(sampleMarkerCells(typed_image<std::uint8_t>(56, 56, 3), 7, sampled));
}

TEST(CodeMarkers, NothingToFindAndWrongInput) {
    EXPECT_TRUE(detectCodeMarkers(any_image()).empty());
    typed_image<std::uint8_t> blank(64, 64, 1);
    std::memset(blank.data, 255, 64 * 64);
    EXPECT_TRUE(detectCodeMarkers(blank).empty());
    typed_image<std::uint8_t> colour(8, 8, 3);
    // The detector throws on three channels, whereas sampleMarkerCells above answers false.
    EXPECT_THROW(detectCodeMarkers(colour), std::runtime_error);
}

}  // namespace
