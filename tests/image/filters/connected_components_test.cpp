/*
 * Checks 8-connected labelling, component areas and the removal of small components or holes.
 * Random masks are compared with SciPy and scikit-image, and the form that takes a list of pixels
 * is compared with the full scan. Small masks drawn as text then cover join predicates, reuse of
 * the label image, size limits and refused input. Labels count from 0 in the order the scan meets
 * the components, and -1 marks background, so results can be compared sample by sample.
 */
#include "image/filters/connected_components.h"

#include <random>

#include <gtest/gtest.h>

#include "image/array_reference.h"

using image_test::PyArray;

namespace {

typed_image<uint8_t> randomMask(uint64_t w, uint64_t h, uint32_t seed, int percent) {
    typed_image<uint8_t> mask(w, h, 1);
    std::mt19937 rng(seed);
    // Foreground takes values from 1 to 255, so code that tests for 255 instead of nonzero would
    // fail. The second random number is drawn for foreground pixels only.
    for (uint64_t i = 0; i < w * h; ++i) mask.row(0)[i] = int(rng() % 100) < percent ? uint8_t(1 + rng() % 255) : 0;
    return mask;
}

// The rows are passed as adjacent string literals, which the compiler joins into one string; it
// must hold at least w * h characters. Anything other than '#' is background.
typed_image<uint8_t> maskOf(uint64_t w, uint64_t h, const char* rows) {
    typed_image<uint8_t> mask(w, h, 1);
    for (uint64_t i = 0; i < w * h; ++i) mask.row(0)[i] = rows[i] == '#' ? 255 : 0;
    return mask;
}

}  // namespace

// Labels, areas and small-component removal against SciPy's and scikit-image's 8-connected labelling.
TEST(ConnectedComponents, MatchesScipyAndScikitImage) {
    std::vector<typed_image<uint8_t>> masks = {randomMask(40, 30, 1, 45), randomMask(23, 31, 2, 60),
                                               randomMask(50, 8, 3, 20)};
    std::vector<PyArray> inputs;
    for (const auto& m : masks) inputs.push_back(image_test::toPyArray(m));
    // SciPy numbers background 0 and components from 1, so subtracting 1 gives the -1 and 0-based
    // labels expected here. The full 3x3 structure and connectivity=2 both make diagonal
    // neighbours connected. Three arrays are appended per mask, hence the indices 3 * n to 3 * n +
    // 2 below.
    const std::string script = R"(
from scipy import ndimage
from skimage import morphology
for a in inputs:
    a = a[:, :, 0] != 0
    labels, n = ndimage.label(a, structure=np.ones((3, 3)))
    outputs.append((labels - 1).astype(np.int32))
    outputs.append((morphology.remove_small_objects(a, 6, connectivity=2) * 255).astype(np.uint8))
    outputs.append((morphology.remove_small_holes(a, 6, connectivity=2) * 255).astype(np.uint8))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    for (size_t n = 0; n < masks.size(); ++n) {
        typed_image<int32_t> labels;
        // Starts from an impossible count and an unsized label image, so both have to be set by
        // the call.
        int32_t count = -5;
        connectedComponents(labels, count, masks[n], nullptr);
        const any_image reference = image_test::fromPyArray(expected[3 * n]);
        EXPECT_TRUE(image_test::sameSamples(reference, labels)) << "mask " << n;
        std::vector<int32_t> areas;
        connectedComponentsAreas(areas, labels, count);
        int64_t total = 0;
        for (int32_t a : areas) total += a;
        uint64_t foreground = 0;
        // The areas must add up to the number of nonzero pixels; a pixel missed or counted twice
        // would change the total.
        for (uint64_t i = 0; i < masks[n].width * masks[n].height; ++i) foreground += masks[n].row(0)[i] != 0;
        EXPECT_EQ(uint64_t(total), foreground);

        // The listed-pixel form with every foreground pixel in row-major order gives the same labels.
        std::vector<vector2<int>> points;
        for (uint64_t y = 0; y < masks[n].height; ++y)
            for (uint64_t x = 0; x < masks[n].width; ++x)
                if (masks[n].at(x, y, 0)) points.emplace_back(int(x), int(y));
        typed_image<int32_t> nnz(masks[n].width, masks[n].height, 1);
        // The listed form is handed a label image of the right size already filled with -1, which
        // gives the background its value for the comparison with the full scan.
        for (uint64_t i = 0; i < nnz.width * nnz.height; ++i) nnz.row(0)[i] = -1;
        int32_t nnzCount = 0;
        connectedComponentsNNZ(nnz, nnzCount, masks[n], points);
        EXPECT_EQ(nnzCount, count);
        EXPECT_TRUE(image_test::sameSamples(labels, nnz));
        std::vector<int32_t> nnzAreas;
        connectedComponentsAreasNNZ(nnzAreas, nnz, nnzCount, points);
        EXPECT_EQ(nnzAreas, areas);

        // Binary masks (0 / 255) for the removal, as scikit-image gives them back.
        any_image binary = masks[n].clone();
        for (uint64_t i = 0; i < binary.width * binary.height; ++i)
            static_cast<uint8_t*>(binary.data)[i] = static_cast<uint8_t*>(binary.data)[i] ? 255 : 0;
        // Removal changes its image in place, so the two modes need separate copies.
        any_image small = binary.clone(), holes = binary.clone();
        removeSmallComponents(small, 6, false);
        removeSmallComponents(holes, 6, true);
        EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[3 * n + 1]), small)) << "mask " << n;
        EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[3 * n + 2]), holes)) << "mask " << n;
    }
}

TEST(ConnectedComponents, CornersPredicatesAndReuse) {
    // The three pixels touch only at their corners, so a single component proves that diagonals
    // connect.
    const typed_image<uint8_t> diagonal = maskOf(3, 3, "#.." ".#." "..#");
    typed_image<int32_t> labels(3, 3, 1);
    const void* storage = labels.data;
    int32_t count = 0;
    connectedComponents(labels, count, diagonal, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(labels.data, storage);  // the right shape is reused
    EXPECT_EQ(labels.at(1, 0, 0), -1);

    const typed_image<uint8_t> block = maskOf(3, 2, "###" "##.");
    const JoinPredicate never = [](const vector2<int>&, const vector2<int>&) { return false; };
    // With no joins allowed, the five foreground pixels become components of their own, numbered
    // row by row.
    connectedComponents(labels, count, block, &never);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::vector<int32_t>(labels.row(0), labels.row(0) + 6), (std::vector<int32_t>{0, 1, 2, 3, 4, -1}));
    // Joins allowed only within a column.
    const JoinPredicate sameColumn = [](const vector2<int>& p, const vector2<int>& q) { return p.x == q.x; };
    connectedComponents(labels, count, block, &sameColumn);
    // Column 0 joins (0, 0) with (0, 1), column 1 joins its two pixels, and (2, 0) stays alone:
    // three components.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(labels.at(0, 1, 0), 0);
    EXPECT_EQ(labels.at(1, 1, 0), 1);

    connectedComponents(labels, count, maskOf(2, 2, "...."), nullptr);
    EXPECT_EQ(count, 0);
    // An empty mask is valid input: the 3x3 or 2x2 labels from before must shrink to width 0.
    connectedComponents(labels, count, typed_image<uint8_t>(0, 0, 1), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(labels.width, 0u);
}

TEST(ConnectedComponents, ListedPixelsAndRemovalRules) {
    const typed_image<uint8_t> mask = maskOf(4, 2, "##.#" "....");
    typed_image<int32_t> labels(4, 2, 1);
    for (uint64_t i = 0; i < 8; ++i) labels.row(0)[i] = -1;
    int32_t count = 0;
    connectedComponentsNNZ(labels, count, mask, {{0, 0}, {1, 0}});
    EXPECT_EQ(count, 1);
    // Pixel (3, 0) is foreground but was not listed, so it keeps the -1 it was filled with.
    EXPECT_EQ(labels.at(3, 0, 0), -1);
    std::vector<int32_t> areas;
    // Refused input in turn: a pixel without a label, a background pixel, one beyond the width of
    // 4, and a negative coordinate.
    EXPECT_THROW(connectedComponentsAreasNNZ(areas, labels, count, {{3, 0}}), std::runtime_error);
    EXPECT_THROW(connectedComponentsNNZ(labels, count, mask, {{2, 0}}), std::runtime_error);
    EXPECT_THROW(connectedComponentsNNZ(labels, count, mask, {{9, 0}}), std::runtime_error);
    EXPECT_THROW(connectedComponentsAreasNNZ(areas, labels, count, {{-1, 0}}), std::runtime_error);
    typed_image<int32_t> wrong(3, 2, 1);
    // The label image must match the mask's 4x2 shape even if no pixel is listed.
    EXPECT_THROW(connectedComponentsNNZ(wrong, count, mask, {}), std::runtime_error);
    // The mask has three foreground pixels, so no labelling of it can contain a 7; the area count
    // must throw rather than use it as an index.
    labels.at(0, 1, 0) = 7;
    EXPECT_THROW(connectedComponentsAreas(areas, labels, count), std::runtime_error);

    any_image blob = maskOf(6, 4, "......" ".###.." ".##..." "......");
    const any_image original = blob.clone();
    removeSmallComponents(blob, 1, false);
    EXPECT_TRUE(image_test::sameSamples(original, blob));
    // The blob has 3 + 2 = 5 pixels. A component goes only if it is smaller than the limit, so 5
    // keeps it and 6 removes it.
    removeSmallComponents(blob, 5, false);
    EXPECT_TRUE(image_test::sameSamples(original, blob));
    removeSmallComponents(blob, 6, false);
    for (uint64_t i = 0; i < 24; ++i) EXPECT_EQ(static_cast<uint8_t*>(blob.data)[i], 0);

    any_image ring = maskOf(7, 5, "#######" "#.....#" "##..###" "#######" "#######");
    // With true, small background regions are filled with 255 instead. The hole has 5 + 2 = 7
    // pixels, so a limit of 4 leaves it and 8 fills it.
    removeSmallComponents(ring, 4, true);
    EXPECT_EQ(typed_image<uint8_t>(ring).at(2, 2, 0), 0);  // a hole of 7 pixels stays
    removeSmallComponents(ring, 8, true);
    for (uint64_t i = 0; i < 35; ++i) EXPECT_EQ(static_cast<uint8_t*>(ring.data)[i], 255);
    any_image wrongType = image_test::randomImage(3, 3, 1, DT_INT16, 1);
    EXPECT_THROW(removeSmallComponents(wrongType, 3, false), std::bad_cast);
}
