/*
 * Checks that a Trajectory keeps its positions exactly through a save and a reload, and that mask
 * and selection edits give the expected index ranges. Positions travel as a PLY member of a zip
 * container, which is read back both by numpy and by Trajectory itself. Mask and selection are
 * sets of half-open ranges; a null set has a meaning of its own, which the edits, undo and redo
 * have to preserve. The helpers build such data and turn range sets into short strings for
 * comparison.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/doc_node.h"
#include "core/zip_reader.h"
#include "document/asset_ply.h"
#include "document/trajectory.h"
#include "saved_project_fixture.h"

using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// The x values near 6000000.001 need doubles: a float that large has steps of 0.5 and would lose
// the fraction. Every field that varies depends on the index, so swapped records would be noticed.
std::shared_ptr<const TrajectoryData> path(std::size_t n, bool rotation) {
    auto data = std::make_shared<TrajectoryData>();
    data->hasRotation = rotation;
    for (std::size_t i = 0; i < n; ++i) {
        TrajectoryPosition p;
        p.time = 1000.25 + double(i);
        p.location = {6000000.001 + double(i), -2.5 * double(i), 0.125};
        if (rotation) p.rotation = {0.1, 0.2 * double(i), -0.3};
        data->positions.push_back(p);
    }
    return data;
}

// Null and an empty set print differently, "null" and "", so a test can tell them apart. The end
// of a range is exclusive.
std::string ranges(const Trajectory::IndexSetPtr& set) {
    if (!set) return "null";
    std::string text;
    for (const auto& r : *set) text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
    return text;
}

Trajectory::IndexSetPtr set(std::initializer_list<std::pair<unsigned long, unsigned long>> list) {
    auto result = std::make_shared<Trajectory::IndexSet>();
    for (const auto& [first, last] : list) result->add(first, last);
    return result;
}

}  // namespace

TEST(Trajectory, PositionsRoundTripAsDoubleRecordsReadByNumpy) {
    TempDir dir;
    saved_project::Project project(dir);
    // Both record layouts go through the same steps, because the file leaves out the rotation
    // columns when there is no rotation.
    for (bool rotation : {true, false}) {
        auto trajectory = std::make_shared<Trajectory>();
        trajectory->setPositions(path(3, rotation));
        trajectory->setMask(set({{0, 1}, {2, 3}}));
        matrix4x4<double> shift = matrix4x4<double>::identity();
        shift(2, 3) = 5;
        trajectory->setTransform(shift);
        const std::string container = dir.file(rotation ? "with/trajectory.zip" : "without/trajectory.zip");
        trajectory->saveAs(container, silent);
        EXPECT_FALSE(trajectory->isModified());

        ZipReader reader;
        reader.open(container);
        std::string ply;
        reader.readMember("points.ply", ply);
        testing_support::writeFileBytes(dir.file("points.ply"), ply);
        // numpy reads the body as records of seven (or four) little-endian doubles.
        const auto values = testing_support::runPython(
            "import numpy as np\n"
            "data_ = open('" +
                dir.file("points.ply") +
                "', 'rb').read()\n"
                "body = data_[data_.index(b'end_header\\n') + 11:]\n"
                "width = 7 if b'property double rz' in data_ else 4\n"
                "records = np.frombuffer(body, dtype='<f8').reshape(-1, width)\n"
                "out.append(width * 8)\n"
                "out.extend(records.flatten())\n",
            {});
        // The script returns the record width followed by three records: 1 + 3 * 7 = 22 values
        // with rotation, 1 + 3 * 4 = 13 without.
        ASSERT_EQ(values.size(), rotation ? 22u : 13u);
        EXPECT_EQ(values[0], rotation ? 56 : 32);
        const auto original = path(3, rotation);
        // Index 0 holds the width, so the second record starts at 1 + 7 or 1 + 4. Time comes first
        // in a record and x follows it.
        EXPECT_EQ(values[1 + (rotation ? 7 : 4)], original->positions[1].time);
        EXPECT_EQ(values[2 + (rotation ? 7 : 4)], original->positions[1].location.x);

        auto reopened = std::make_shared<Trajectory>(container);
        reopened->load(silent);
        EXPECT_EQ(reopened->pointCount(), 3);
        EXPECT_EQ(reopened->hasRotation(), rotation);
        // Count, rotation flag and mask are known while the records are still on disk. This has to
        // be checked before positions() is called, which delivers the records.
        EXPECT_EQ(reopened->dataHandle().dataState, Trajectory::OnDisk);
        EXPECT_EQ(ranges(reopened->mask()), "[0,1)[2,3)");
        EXPECT_EQ(reopened->transform()(2, 3), 5.0);
        const auto read = reopened->positions();
        ASSERT_EQ(read->positions.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(read->positions[i].time, original->positions[i].time);
            EXPECT_EQ(read->positions[i].location, original->positions[i].location);
            EXPECT_EQ(read->positions[i].rotation, original->positions[i].rotation);
        }
        // The size counts 56 bytes per position even without rotation, where the file's records
        // take 32, so both passes give 3 * 56 + 1 = 169.
        EXPECT_EQ(reopened->dataSize(), 3 * 56 + 1u);
    }

    // An empty set still names its member, with no statistics; the PLY declares no vertices.
    auto empty = std::make_shared<Trajectory>();
    empty->saveAs(dir.file("empty/trajectory.zip"), silent);
    ZipReader reader;
    reader.open(dir.file("empty/trajectory.zip"));
    std::string text, ply;
    reader.readMember("doc.xml", text);
    reader.readMember("points.ply", ply);
    const auto root = parseXml(text);
    ASSERT_TRUE(root->findChild("points"));
    EXPECT_EQ(root->findChild("points")->childCount(), 0u);
    // A transform that was never set is left out of the document.
    EXPECT_FALSE(root->findChild("transform"));
    EXPECT_NE(ply.find("element vertex 0\n"), std::string::npos);

    // Rotation counts only with all three components.
    std::istringstream partial(
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty double time\nproperty double rx\n"
        "property double ry\nend_header\n1 2 3\n");
    TrajectoryData read;
    ASSERT_TRUE(trajectory_import_ply(&read, silent, partial));
    EXPECT_FALSE(read.hasRotation);
    // The row "1 2 3" fills time, rx and ry. The two angles are kept although the flag stays
    // false, so hasRotation has to be asked before rotation is used.
    EXPECT_EQ(read.positions[0].rotation.y, 3.0);
    // Time is required: without that property the import returns false and does not throw.
    std::istringstream timeless("ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nend_header\n1\n");
    EXPECT_FALSE(trajectory_import_ply(&read, silent, timeless));
}

TEST(Trajectory, MaskEditsUndoAndRedoAndSelectionsNeverStayEmpty) {
    TempDir dir;
    saved_project::Project project(dir);
    auto trajectory = std::make_shared<Trajectory>();
    project.frame->setTrajectory(trajectory);
    trajectory->setPositions(path(10, false));

    // With no mask every position counts as valid, so masking 3 first turns null into the full
    // range and then splits it. Unmasking joins the parts to [0,10) and does not return to null.
    trajectory->setMasked(3, true);
    EXPECT_EQ(ranges(trajectory->mask()), "[0,3)[4,10)");
    EXPECT_TRUE(trajectory->isMasked(3));
    trajectory->setMasked(3, false);
    EXPECT_EQ(ranges(trajectory->mask()), "[0,10)");

    trajectory->setMask(nullptr);
    trajectory->setSelection(set({{2, 5}}));
    trajectory->maskSelectedPositions();
    EXPECT_EQ(ranges(trajectory->mask()), "[0,2)[5,10)");
    // The undo entry keeps the old mask as null, so undo brings back null and not the equivalent
    // full range.
    EXPECT_EQ(ranges(trajectory->undoTop()->oldMask()), "null");
    trajectory->undo();
    EXPECT_EQ(ranges(trajectory->mask()), "null");
    trajectory->redo();
    EXPECT_EQ(ranges(trajectory->mask()), "[0,2)[5,10)");

    trajectory->setSelection(set({{1, 6}}));
    // Cropping intersects the mask with the selection: [0,2) and [5,10) cut by [1,6) leave [1,2)
    // and [5,6).
    trajectory->cropMaskBySelection();
    EXPECT_EQ(ranges(trajectory->mask()), "[1,2)[5,6)");
    // Undo restores [0,2)[5,10), and adding the selection [1,6) closes the gap. As a new edit it
    // also discards the crop that could have been redone.
    trajectory->undo();
    trajectory->unmaskSelectedPositions();
    EXPECT_EQ(ranges(trajectory->mask()), "[0,10)");
    EXPECT_FALSE(trajectory->canRedo());

    trajectory->invertSelection();
    EXPECT_EQ(ranges(trajectory->selection()), "[0,1)[6,10)");
    trajectory->setSelection(set({{4, 5}}));
    // Removing the last selected position leaves null, not an empty set. Inverting null selects
    // everything, and inverting everything gives null again.
    trajectory->setSelected(4, false);
    EXPECT_EQ(ranges(trajectory->selection()), "null");
    trajectory->invertSelection();
    EXPECT_EQ(ranges(trajectory->selection()), "[0,10)");
    trajectory->invertSelection();
    EXPECT_EQ(ranges(trajectory->selection()), "null");

    // A rectangle drawn backwards selects what the same rectangle drawn forwards does.
    matrix4x4<double> window = matrix4x4<double>::identity();
    // The shift brings x down to about 0.001 + i, so the span from 2.5 to 5.5 holds positions 3, 4
    // and 5. Their y values lie well within -100 to 100.
    window(0, 3) = -6000000;
    SelectionShape forward{SelectionShape::Rectangle, {2.5, -100}, {5.5, 100}, any_image()};
    SelectionShape backward{SelectionShape::Rectangle, {5.5, 100}, {2.5, -100}, any_image()};
    trajectory->selectByShape(window, forward, 0);
    EXPECT_EQ(ranges(trajectory->selection()), "[3,6)");
    // Cleared in between, so that the second result cannot be left over from the first.
    trajectory->clearSelection();
    trajectory->selectByShape(window, backward, 0);
    EXPECT_EQ(ranges(trajectory->selection()), "[3,6)");

    // An in-memory copy keeps the mask: it decides which positions are processed.
    auto copy = trajectory->copyInMemory();
    EXPECT_EQ(ranges(copy->mask()), "[0,10)");
    EXPECT_EQ(copy->pointCount(), 10);

    // Masks are merged on reading: [0, 10) and [10, 20) come back as one range.
    trajectory->createMask(set({{0, 10}, {10, 20}}));
    EXPECT_EQ(ranges(trajectory->mask()), "[0,20)");
    // Storing through the frame gives the trajectory the path from which the merged mask is read
    // again.
    trajectory->store(silent);
    auto reopened = std::make_shared<Trajectory>(trajectory->path());
    reopened->load(silent);
    EXPECT_EQ(ranges(reopened->mask()), "[0,20)");
}
