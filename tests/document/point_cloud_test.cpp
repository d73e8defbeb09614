/*
 * Tests how PointCloud edits, counts, stores and copies its points on top of a small test store
 * backend. An edit is kept as a command in the cloud: readers see it applied as soon as they read
 * a node, a worker thread publishes new statistics some time later, and a store writes it into the
 * octree file and empties the list. The sample cloud has a root node 0 and two leaves, 1 and 2,
 * and the expectations give the class bytes of these nodes. Statistics count leaves only, although
 * edits reach the root as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_writer.h"
#include "document/asset_base.h"
#include "document/asset_container.h"
#include "document/point_cloud.h"
#include "document/point_cloud_cmd.h"
#include "point_cloud_test_store.h"
#include "stored_frame.h"
#include "support/test_support.h"

namespace {

using test_store::Cloud;
using Key = test_store::Selection::Key;

struct Fixture : ::testing::Test {
    void SetUp() override {
        // The backend is global and has to be in place before a cloud opens a file; TearDown()
        // takes it out again. The short poll interval lets the worker notice an edit within a few
        // milliseconds.
        backend = test_store::install();
        PointCloudThread::setPollInterval(5);
        filesystem::createDirectories(dir.file("source"));
        filesystem::createDirectories(dir.file("frame"));
        filesystem::createDirectories(dir.file("memory"));
        sourcePath = dir.file("source/cloud.oc3");
        test_store::writeFile(sourcePath, cloud);
    }
    void TearDown() override { setPointCloudStoreBackend(nullptr); }

    // Gives a cloud with one tile that refers to the source file, with its base statistics counted
    // but no edits yet. The tests compare later counts with these.
    std::shared_ptr<PointCloud> fileCloud() {
        auto pc = std::make_shared<PointCloud>();
        pc->addTile(std::make_shared<PointCloud::Tile>(PointCloud::Tile{sourcePath, {}, nullptr}));
        pc->updateStatistics(quietProgress());
        return pc;
    }

    // Waits for the worker for 400 steps of 5 ms, about two seconds, and then gives up, so a
    // worker that never publishes fails the test instead of blocking it.
    static bool waitValid(PointCloud& pc) {
        for (int i = 0; i < 400; ++i) {
            if (pc.statisticsValid()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Reads the node through the cloud, so the commands still waiting to be stored are already
    // applied. In a class byte the top bit marks a deleted point and the other seven bits hold the
    // class: 0x82 is a deleted point of class 2.
    static std::vector<std::uint8_t> classes(PointCloud& pc, std::uint32_t node) {
        const auto reader = PointCloudEditor::open(pc.sharedAs<PointCloud>(), true);
        PointCloudIndex::NodeData data;
        reader->readNode(node, data, true);
        std::vector<std::uint8_t> out;
        for (const auto& p : data.points) out.push_back(p.classByte);
        return out;
    }

    testing_support::TempDir dir;
    Cloud cloud = test_store::sampleCloud();
    std::string sourcePath;
    std::shared_ptr<test_store::Backend> backend;
};

// Progress that cancels at its n-th report.
class AbortAt : public ProgressCallback {
public:
    explicit AbortAt(int n) : n_(n) {}
    void progress(double) const override {
        // Throws at exactly the n-th report, and reports after it pass. The counter is mutable
        // because progress() is const.
        if (++calls_ == n_) throw aborted();
    }

private:
    int n_;
    mutable int calls_ = 0;
};

using PointCloudEdits = Fixture;

TEST(PointCloudAsset, ANewCloudAndItsAccessors) {
    auto pc = std::make_shared<PointCloud>();
    EXPECT_EQ(pc->pointCount(), 0u);
    EXPECT_TRUE(pc->hasPointColors() && pc->hasPointNormals());
    EXPECT_FALSE(pc->hasPointIntensity() || pc->hasPointGridIndex());
    EXPECT_EQ(pc->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    // The alpha band is dropped whatever its case.
    pc->setBands({"Red", "ALPHA", "Green"});
    EXPECT_EQ(pc->bands(), (std::vector<std::string>{"Red", "Green"}));
    pc->addTile(nullptr);
    EXPECT_TRUE(pc->tilesCopy().empty());
    EXPECT_EQ(pc->modifiedCount(), 1);
    EXPECT_TRUE(pc->files().empty());
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(2, 3) = 4;
    pc->setTransformRecord(m);
    // The transform is combined with the given matrix, so the identity leaves the recorded one as
    // it is. Without a chunk around the cloud, toChunk() and toWorld() give the same matrix.
    pc->applyTransform(matrix4x4<double>::identity());
    EXPECT_EQ(pc->transform(), m);
    EXPECT_EQ(pc->toChunk(), m);
    EXPECT_EQ(pc->toWorld(), m);
    EXPECT_FALSE(pc->isGeoreferenced());
    EXPECT_EQ(pc->trajectory(), nullptr);
    pc->setMetaValue("dense_cloud/resolution", "0.25");
    EXPECT_DOUBLE_EQ(pc->resolution(), 0.25);
    pc->removeMetaValue("dense_cloud/resolution");
    // With both keys present the BuildPointCloud value wins over the imported one, so the result
    // is 0.125 and not 0.5.
    pc->setMetaValue("ImportPointCloud/resolution", "0.5");
    pc->setMetaValue("BuildPointCloud/resolution", "0.125");
    EXPECT_DOUBLE_EQ(pc->resolution(), 0.125);
    // A cloud made from a path counts as stored, hence unmodified. Nothing is read from the path
    // at this point.
    const PointCloud stored("somewhere/dense_cloud.zip");
    EXPECT_FALSE(stored.isModified());
    EXPECT_EQ(stored.modifiedCount(), 0);
    EXPECT_TRUE(stored.hasColor());
}

TEST_F(PointCloudEdits, ReadersSeeEditsAtOnceAndTheWorkerPublishesCounts) {
    const auto pc = fileCloud();
    const PointCloudStatistics base = pc->baseStatisticsCopy();
    EXPECT_EQ(base.totalCount, 6u);  // leaves only
    // Leaf 1 holds classes 2, 2, 5 and a deleted 3, leaf 2 holds 5 and 6. That is six points, five
    // of them valid.
    EXPECT_EQ(base.validCount, 5u);
    EXPECT_EQ(base.classCounts[2], 2u);
    EXPECT_EQ(base.classCounts[5], 2u);
    EXPECT_TRUE(base.hasPointConfidence);
    EXPECT_FALSE(base.hasPointScanAngle);

    // Sets the top bit of the points of class 2 and leaves their class in place, which is what
    // makes a later restore possible.
    pc->removePoints({2});
    EXPECT_EQ(classes(*pc, 1), (std::vector<std::uint8_t>{0x82, 0x82, 5, 0x83}));
    pc->assignClass({5}, 9, quietProgress());
    EXPECT_EQ(classes(*pc, 2), (std::vector<std::uint8_t>{9, 6}));
    // Only class 3 is named, so the points of class 2 removed before stay deleted.
    pc->restorePoints({3}, quietProgress());
    EXPECT_EQ(classes(*pc, 1), (std::vector<std::uint8_t>{0x82, 0x82, 9, 3}));
    EXPECT_EQ(classes(*pc, 0), (std::vector<std::uint8_t>{1, 1}));  // inner points are edited too

    ASSERT_TRUE(waitValid(*pc));
    const PointCloudStatistics now = pc->statisticsCopy();
    // Two points of class 2 went and one of class 3 came back: 5 - 2 + 1 = 4. The valid points are
    // now two of class 9, one of class 3 and one of class 6.
    EXPECT_EQ(now.validCount, 4u);
    EXPECT_EQ(now.classCounts[2], 0u);
    EXPECT_EQ(now.classCounts[5], 0u);
    EXPECT_EQ(now.classCounts[9], 2u);
    EXPECT_EQ(now.classCounts[3], 1u);
    EXPECT_EQ(now.totalCount, 6u);

    pc->undo();
    pc->undo();
    // The removal is still active after two undos, so its counts need a new pass of the worker.
    // Once the third undo empties the list, the base counts hold again.
    EXPECT_FALSE(pc->statisticsCopy().valid);
    pc->undo();
    EXPECT_EQ(pc->statisticsCopy(), base);  // at once, without a pass
    EXPECT_THROW(pc->undo(), std::runtime_error);
    pc->redo();
    // A new edit discards the commands that were undone, so the redo after it has nothing left to
    // bring back.
    pc->removePoints({6});
    try {
        pc->redo();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty redo buffer");
    }
}

TEST_F(PointCloudEdits, APassThatTouchesNoLeafPublishesTheBaseCounts) {
    const auto pc = fileCloud();
    pc->setSelection(test_store::select(cloud, {{0, 0}, {0, 1}}));  // inner points only
    // An empty class set stands for every class, so the command is limited by the selection alone.
    pc->removePoints({});
    EXPECT_EQ(classes(*pc, 0), (std::vector<std::uint8_t>{0x81, 0x81}));
    ASSERT_TRUE(waitValid(*pc));
    PointCloudStatistics base = pc->baseStatisticsCopy();
    EXPECT_EQ(pc->statisticsCopy(), base);
    // Adding empty statistics must change neither the counts nor the flags.
    PointCloudStatistics::add(base, PointCloudStatistics());
    EXPECT_EQ(base, pc->baseStatisticsCopy());
}

TEST_F(PointCloudEdits, BoxesAndSamplesSkipDeletedPoints) {
    const auto pc = fileCloud();
    matrix4x4<double> m = matrix4x4<double>::identity();
    // Moves the points by one along x, so the x bounds of the box lie one above those of y and z.
    m(0, 3) = 1;
    pc->removePoints({6});
    const bbox3<double> box = pc->boundingBoxByMatrix(m, quietProgress());
    EXPECT_EQ(box.min, (vector3<double>{3.125, 2.125, 2.125}));
    EXPECT_EQ(box.max, (vector3<double>{7.125, 6.125, 6.125}));
    std::vector<vector3<double>> sample;
    pc->samplePoints(sample, m, quietProgress());
    EXPECT_EQ(sample.size(), 6u);  // two root points, three valid ones of the first leaf, one of the second
}

TEST_F(PointCloudEdits, EditOperationsCheckTheirArgumentsInOrder) {
    const auto pc = fileCloud();
    // The filter narrows the classes of the edits below, so an edit that names only class 3 has
    // nothing to work on.
    pc->setClassesFilter({5});
    // The selection is tested before the class sets; the target class after them.
    EXPECT_THROW(pc->removeSelectedPoints({3}, quietProgress()), null_point_cloud_selection);
    // Classes {3} and filter {5} have nothing in common, so the call returns before it looks at
    // the target class and records no command. With class 5 the target 127 is tested and refused,
    // while 126 is accepted.
    pc->assignClass({3}, 127, quietProgress());
    EXPECT_FALSE(pc->canUndo());
    EXPECT_THROW(pc->assignClass({5}, 127, quietProgress()), std::runtime_error);
    pc->assignClass({5}, 126, quietProgress());
    EXPECT_TRUE(pc->canUndo());
    // The command carries the classes left after filtering. Taking it hands it over and removes it
    // from the cloud, so the second call returns null.
    EXPECT_EQ(pc->takeLastCommand()->classMask, makeClassMask({5}));
    EXPECT_EQ(pc->takeLastCommand(), nullptr);
}

TEST_F(PointCloudEdits, CropFoldsTheSelectionFilterIntoItsScope) {
    const auto pc = fileCloud();
    const auto filter = test_store::select(cloud, {{1, 0}, {1, 1}, {1, 2}});
    const auto picked = test_store::select(cloud, {{1, 1}});
    pc->setSelectionFilter(filter);
    // Setting the selection while a filter is present builds a restricted selection, even where
    // the keys stay the same.
    pc->setSelection(picked);
    ASSERT_NE(pc->selection(), picked);  // restricted to the filter: a new object
    // Cropping deletes what lies in the filter but outside the selection: points 0 and 2 of node
    // 1. Point 1 was selected, and node 2 is outside the filter, so both stay as they are. Point 3
    // carried its deleted mark before.
    pc->cropSelectedPoints({}, quietProgress());
    EXPECT_FALSE(pc->hasSelection());
    // The filter's points that were not selected go.
    EXPECT_EQ(classes(*pc, 1), (std::vector<std::uint8_t>{0x82, 2, 0x85, 0x83}));
    EXPECT_EQ(classes(*pc, 2), (std::vector<std::uint8_t>{5, 6}));
    // Undoing makes the command's scope the selection again.
    pc->undo();
    ASSERT_TRUE(pc->selection());
    // The restored selection holds the two points the command deleted, not the point that was
    // picked before the crop.
    EXPECT_EQ(static_cast<test_store::Selection&>(*pc->selection()).keys(), (std::set<Key>{{1, 0}, {1, 2}}));
}

TEST_F(PointCloudEdits, SelectionSignalsAndFilters) {
    struct Listener : sigslot::has_slots {
        int selections = 0, filters = 0;
        void onSelection(PointCloud*) { ++selections; }
        void onFilter(PointCloud*) { ++filters; }
    } listener;
    // The signals belong to the class and outlive this test. The listener is a local object, so it
    // is disconnected at the end.
    PointCloud::selectionChanged.connect(&listener, &Listener::onSelection);
    PointCloud::filterChanged.connect(&listener, &Listener::onFilter);
    const auto pc = fileCloud();
    // Nothing was selected, so nothing changed and no signal is sent. Setting an empty selection
    // filter does send one.
    pc->clearSelection();
    EXPECT_EQ(listener.selections, 0);
    pc->setSelectionFilter(nullptr);
    EXPECT_EQ(listener.filters, 1);
    EXPECT_FALSE(pc->hasFilter());
    // The range {0, 0} is a real filter, whereas {1, 0} stands for no filter at all.
    pc->setConfidenceFilter({0, 0});
    EXPECT_TRUE(pc->hasFilter());
    pc->setConfidenceFilter({1, 0});
    EXPECT_FALSE(pc->hasFilter());
    // A NaN bound leaves its side open, but the other bound still makes this a filter.
    pc->setScanAngleFilter({std::nan(""), 5.0});
    EXPECT_TRUE(pc->hasFilter());
    pc->invertSelection();  // nothing selected: everything is
    // All eight points are selected: two in the root, four in the first leaf and two in the
    // second, the deleted one included.
    EXPECT_EQ(static_cast<test_store::Selection&>(*pc->selection()).keys().size(), 8u);
    pc->invertSelection();
    // Inverting a full selection leaves an empty selection object and not a null pointer, so
    // hasSelection() stays true.
    EXPECT_TRUE(pc->selection()->empty());
    listener.filters = 0;
    pc->resetFilters();
    // Each of the five filters sends its own signal, although only the scan angle filter is set
    // here. The selection is no filter and is left alone.
    EXPECT_EQ(listener.filters, 5);
    EXPECT_TRUE(pc->hasSelection());
    EXPECT_EQ(pc->displayColor(), 0xffb08080u);
    PointCloud::selectionChanged.disconnect(&listener);
    PointCloud::filterChanged.disconnect(&listener);
}

// ---- One command on one node: the per-point tests.

struct ApplyCase {
    const char* name;
    // Receives the sample cloud so that a case can build selections on its points.
    std::function<void(PointCloudCmd&, const Cloud&)> setup;
    std::uint32_t node;
    std::vector<std::uint8_t> classBytes;  // after the command
    std::vector<std::int8_t> firstNormals;  // x component of each point after the command, when not empty
};

TEST_F(PointCloudEdits, CommandScopeTable) {
    const auto remove = [](PointCloudCmd& c) { c.setRemovePoints(); };
    // Before a command node 1 holds the bytes 2, 2, 5, 0x83 and node 2 holds 5, 6. Each case lists
    // the bytes expected afterwards, so a changed entry is a point within the command's scope. The
    // point 0x83 was deleted from the start and looks the same after a removal. Negating -128 has
    // no result within 8 bits, so inversion leaves that component alone.
    const std::vector<ApplyCase> cases = {
        {"every class", [&](PointCloudCmd& c, const Cloud&) { remove(c); }, 1, {0x82, 0x82, 0x85, 0x83}, {}},
        {"class mask", [&](PointCloudCmd& c, const Cloud&) { remove(c); c.setClasses({5}); }, 1, {2, 2, 0x85, 0x83}, {}},
        {"confidence 2..5", [&](PointCloudCmd& c, const Cloud&) { remove(c); c.setConfidenceRange({2, 5}); }, 1,
         {2, 0x82, 0x85, 0x83}, {}},
        {"restore only touches deleted points", [&](PointCloudCmd& c, const Cloud&) { c.setRestorePoints(); }, 1,
         {2, 2, 5, 3}, {}},
        {"whole node selected", [&](PointCloudCmd& c, const Cloud& cl) {
             remove(c);
             c.setSelection(test_store::select(cl, {{2, 0}, {2, 1}}), false);
         }, 2, {0x85, 0x86}, {}},
        {"outside an inverted selection", [&](PointCloudCmd& c, const Cloud& cl) {
             remove(c);
             c.setSelection(test_store::select(cl, {{2, 0}, {2, 1}}), true);
         }, 2, {5, 6}, {}},
        {"partly selected node", [&](PointCloudCmd& c, const Cloud& cl) {
             remove(c);
             c.setSelection(test_store::select(cl, {{1, 1}}), false);
         }, 1, {2, 0x82, 5, 0x83}, {}},
        {"first returns only", [&](PointCloudCmd& c, const Cloud&) { remove(c); c.setReturnsFilter({true, false, false, false}); }, 2,
         {0x85, 6}, {}},
        {"last returns only", [&](PointCloudCmd& c, const Cloud&) { remove(c); c.setReturnsFilter({false, false, true, false}); }, 2,
         {5, 0x86}, {}},
        {"scan angle uses the absolute value", [&](PointCloudCmd& c, const Cloud&) { remove(c); c.setScanAngleRange({5, 20}); }, 2,
         {0x85, 6}, {}},
        {"a NaN bound lets every angle pass it", [&](PointCloudCmd& c, const Cloud&) {
             remove(c);
             c.setScanAngleRange({std::nan(""), 20});
         }, 2, {0x85, 6}, {}},
        {"nodes without return vectors skip the test", [&](PointCloudCmd& c, const Cloud&) {
             remove(c);
             c.setReturnsFilter({false, false, false, false});
             c.setScanAngleRange({100, 200});
         }, 1, {0x82, 0x82, 0x85, 0x83}, {}},
        {"assign keeps the deleted mark", [&](PointCloudCmd& c, const Cloud&) { c.setAssignClass(7); }, 1, {7, 7, 7, 0x83}, {}},
        {"invert negates, -128 stays", [&](PointCloudCmd& c, const Cloud&) { c.setInvertNormals(); }, 1, {2, 2, 5, 0x83},
         {0, 0, -128, 0}},
        {"align flips against the direction only", [&](PointCloudCmd& c, const Cloud&) { c.setAlignNormals({-1, 0, 0}); }, 2,
         {5, 6}, {-1, 0}},
    };
    for (const ApplyCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The command is applied straight to a node, without a cloud or a worker, so a failing
        // case points at the scope test itself.
        PointCloudCmd cmd;
        test.setup(cmd, cloud);
        const PointCloudIndex index = cloud.index();
        PointCloudIndex::NodeData node;
        // A selection refers to points by node number and index, so the copied node has to carry
        // its number.
        node.node = test.node;
        const auto& source = cloud.nodes[test.node];
        // The points are copied, because the command changes them in place and the next case needs
        // the sample cloud untouched.
        node.points = source.points;
        node.returnNumber = source.returnNumber;
        node.returnCount = source.returnCount;
        node.scanAngle = source.scanAngle;
        cmd.apply(index, node, nullptr, nullptr);
        std::vector<std::uint8_t> bytes;
        std::vector<std::int8_t> normals;
        for (const auto& p : node.points) {
            bytes.push_back(p.classByte);
            normals.push_back(p.normal[0]);
        }
        EXPECT_EQ(bytes, test.classBytes);
        // Normals are compared only where a case lists them.
        if (!test.firstNormals.empty()) EXPECT_EQ(normals, test.firstNormals);
    }
}

TEST_F(PointCloudEdits, ReturnTypesAndCounters) {
    // n = 0 is a middle return, n = 1 a single one whatever r.
    PointCloudIndex index = cloud.index();
    PointCloudIndex::NodeData node;
    node.node = 2;
    // Both points have class 4 and return number 3 and differ only in their return count, 0 and 1.
    // The filter below accepts middle returns, so only the first point is removed.
    node.points = {test_store::point(4), test_store::point(4)};
    node.returnNumber = {3, 3};
    node.returnCount = {0, 1};
    PointCloudCmd middle;
    middle.setRemovePoints();
    middle.setReturnsFilter({false, true, false, false});
    PointCloudStatistics stats;  // all zero: counters must not wrap
    middle.apply(index, node, &stats, nullptr);
    EXPECT_EQ(node.points[0].classByte, 0x84);
    EXPECT_EQ(node.points[1].classByte, 4);
    // The removal subtracts from counters that are already zero, and they have to stay at zero.
    EXPECT_EQ(stats.validCount, 0u);
    EXPECT_EQ(stats.classCounts[4], 0u);
    // Inner nodes are edited but not counted.
    PointCloudIndex::NodeData inner;
    inner.node = 0;
    inner.points = {test_store::point(0x81)};
    PointCloudCmd restore;
    restore.setRestorePoints();
    restore.apply(index, inner, &stats, nullptr);
    // The root's point loses its deleted mark, but the valid count does not rise, because only
    // leaves are counted.
    EXPECT_EQ(inner.points[0].classByte, 1);
    EXPECT_EQ(stats.validCount, 0u);
}

TEST_F(PointCloudEdits, SupersedeTable) {
    // a and b are separate objects with the same points, which shows that selections are compared
    // by content; c picks another point.
    const auto a = test_store::select(cloud, {{1, 0}});
    const auto b = test_store::select(cloud, {{1, 0}});
    const auto c = test_store::select(cloud, {{1, 1}});
    // In the table below kind 1 is a removal, 3 a restore and 4 an inversion of normals.
    const auto make = [](std::uint32_t kind, std::shared_ptr<PointCloudSelection> s, bool inverted = false) {
        auto cmd = std::make_shared<PointCloudCmd>();
        cmd->kind = kind;
        cmd->setSelection(std::move(s), inverted);
        return cmd;
    };
    struct Case {
        const char* name;
        std::shared_ptr<PointCloudCmd> earlier, later;
        bool supersedes;
    };
    // NaN is not equal to itself, so even a clone of this command does not count as having the
    // same scope.
    auto nanAngle = make(PointCloudCmd::RemovePoints, nullptr);
    nanAngle->setScanAngleRange({std::nan(""), 1});
    auto otherClasses = make(PointCloudCmd::RemovePoints, nullptr);
    otherClasses->setClasses({1});
    // A later command supersedes an earlier one when the earlier one can be left out. A repeated
    // removal of the same points qualifies. A second inversion does not, since it undoes the first
    // and leaving one out would change the result.
    const std::vector<Case> cases = {
        {"same removal, equal selections", make(1, a), make(1, b), true},
        {"same removal, other selection", make(1, a), make(1, c), false},
        {"restore after remove ignores selections", make(1, a), make(3, c), true},
        {"remove after restore", make(3, a), make(1, a), false},
        {"no selection on either", make(1, nullptr), make(1, nullptr), true},
        {"only the later without selection", make(1, a), make(1, nullptr), false},
        {"inversion flags differ", make(1, a), make(1, b, true), false},
        {"two inversions cancel", make(4, a), make(4, b), false},
        {"other classes", otherClasses, make(1, nullptr), false},
        {"NaN scan angle", nanAngle, nanAngle->clone(), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.later->supersedes(*test.earlier), test.supersedes);
    }
    // Of a run of equal commands only the last stays active.
    const auto pc = fileCloud();
    pc->removePoints({2});
    pc->removePoints({2});
    pc->restorePoints({2}, quietProgress());
    EXPECT_EQ(pc->activeCommands().size(), 1u);
    EXPECT_EQ(pc->activeCommands().front()->kind, PointCloudCmd::RestorePoints);
}

// ---- Storing.

struct PointCloudStore : Fixture {
    // Stores the cloud into the frame folder. From then on its tile refers to the copy of the
    // octree file in that folder, so later stores leave the source file alone.
    std::shared_ptr<PointCloud> storedCloud() {
        auto pc = fileCloud();
        container = dir.file("frame/dense_cloud/dense_cloud.zip");
        pc->storeAs(container, quietProgress());
        return pc;
    }
    std::string container;
};

TEST_F(PointCloudStore, AStoreIsAllOrNothingAndAppliesEachCommandOnce) {
    const auto pc = storedCloud();
    const std::string oc3 = pc->firstTile()->path;
    EXPECT_EQ(oc3, dir.file("frame/dense_cloud/cloud.oc3"));
    const std::string before = testing_support::readFileBytes(oc3);
    const std::string document = testing_support::readFileBytes(container);
    pc->setSelection(backend->selectAll(*PointCloudEditor::open(pc, true)));
    // Inversion is used because applying it twice gives back the old normals: a command applied
    // once too often would show up in the stored file.
    pc->invertNormals({}, quietProgress());
    ASSERT_EQ(pc->activeCommands().size(), 1u);

    // Cancelled at the third report. Both files must be unchanged, and the command must still be
    // waiting so that the store can be tried again.
    EXPECT_THROW(pc->storeAs(container, AbortAt(3)), aborted);
    EXPECT_EQ(testing_support::readFileBytes(oc3), before);
    EXPECT_EQ(testing_support::readFileBytes(container), document);
    EXPECT_EQ(pc->activeCommands().size(), 1u);
    EXPECT_TRUE(pc->isModified());

    // The write counter starts again from zero, so the failure hits the second write of this store
    // whatever was written before.
    backend->writes = 0;
    backend->failWriteAt = 2;
    EXPECT_THROW(pc->storeAs(container, quietProgress()), std::runtime_error);
    EXPECT_EQ(testing_support::readFileBytes(oc3), before);
    EXPECT_TRUE(pc->canUndo());
    // A failed store also removes the temporary file it was writing next to the octree file.
    EXPECT_FALSE(testing_support::pathExists(oc3 + ".tmp"));

    backend->failWriteAt = 0;
    pc->storeAs(container, quietProgress());
    EXPECT_FALSE(pc->canUndo());
    EXPECT_FALSE(pc->isModified());
    const Cloud after = test_store::readFile(oc3);
    for (std::size_t n = 0; n < cloud.nodes.size(); ++n)
        for (std::size_t i = 0; i < cloud.nodes[n].points.size(); ++i) {
            const std::int8_t z = cloud.nodes[n].points[i].normal[2];
            // Deleted points are left out of the comparison, since an inversion does not touch
            // them.
            if (cloud.nodes[n].points[i].classByte & 0x80) continue;
            EXPECT_EQ(after.nodes[n].points[i].normal[2], z == -128 ? z : -z) << n << "/" << i;
        }
    // Unmodified and at its own path: nothing is written.
    const std::string stored = testing_support::readFileBytes(container);
    // With the container removed, a store that wrote anything would bring it back. Its absence
    // afterwards shows that the store did nothing.
    filesystem::removeFile(container);
    pc->storeAs(container, quietProgress());
    EXPECT_FALSE(testing_support::pathExists(container));
    testing_support::writeFileBytes(container, stored);
}

TEST_F(PointCloudStore, TheDocumentRoundTripsForAnOutsideReader) {
    const auto pc = fileCloud();
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = 1234567.125;
    // 0.1 has no exact binary form, so the number comes back equal only if it is written with
    // enough digits.
    m(1, 1) = 0.1;
    pc->setTransformRecord(m);
    pc->setCrs(CoordinateSystem("EPSG::32633"));
    pc->setBands({"Red", "NIR", "alpha", "Green"});
    // The low byte is red in memory, while the document writes the colour as #aarrggbb, hence
    // #ffb08080 in the output below.
    pc->setColor(0xff8080b0u);  // red b0, green 80, blue 80
    pc->setDataType(4);
    pc->setMetaValue("BuildDenseCloud/quality", "2");
    const std::string container = dir.file("frame/dense_cloud/dense_cloud.zip");
    pc->storeAs(container, quietProgress());

    // The document is read with Python's own zip and XML modules, so a mistake shared by this
    // program's writer and reader cannot hide.
    const std::string out = stored_frame::python(
        "import zipfile, numpy\n"
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(zipfile.ZipFile('" + container + "').read('doc.xml'))\n"
        "print(root.find('params/color').text)\n"
        "m = numpy.array([float(v) for v in root.find('transform').text.split(' ')]).reshape(4, 4)\n"
        "want = numpy.eye(4); want[0, 3] = 1234567.125; want[1, 1] = 0.1\n"
        "print(numpy.array_equal(m, want))\n"
        "print(','.join(b.get('label') for b in root.findall('params/bands/band')))\n"
        "print(root.find('params/dataType').text, root.find('tiles/tile').get('path'))\n"
        "t = root.find('tiles/tile')\n"
        "print(t.find('validCount').text, [(p.get('class'), p.text) for p in t.findall('pointCount')])\n"
        "print(root.find('params/crs').text[:6])\n");
    // The alpha band is gone and data type 4 is written as uint16. The class counts cover valid
    // points only, so the deleted point of class 3 has no entry. The coordinate system is written
    // out as text and not as its code.
    EXPECT_EQ(out,
              "#ffb08080\nTrue\nRed,NIR,Green\nuint16 cloud.oc3\n5 [('2', '2'), ('5', '2'), ('6', '1')]\nPROJCS\n");

    const auto loaded = std::make_shared<PointCloud>(container);
    loaded->load(quietProgress());
    EXPECT_EQ(loaded->transform(), m);
    EXPECT_EQ(loaded->bands(), (std::vector<std::string>{"Red", "NIR", "Green"}));
    EXPECT_EQ(loaded->color(), 0xff8080b0u);
    EXPECT_EQ(loaded->dataType(), 4);
    EXPECT_TRUE(loaded->crs().isValid());
    EXPECT_EQ(loaded->baseStatisticsCopy(), pc->baseStatisticsCopy());
    // The value was set under BuildDenseCloud and comes back under the newer BuildPointCloud name.
    EXPECT_EQ(loaded->buildMeta().value("BuildPointCloud/quality"), "2");
    EXPECT_FALSE(loaded->isModified());
}

TEST_F(PointCloudStore, CraftedDocumentsAreRefusedOrSkipped) {
    const auto pc = fileCloud();
    const std::string container = dir.file("frame/dense_cloud/dense_cloud.zip");
    pc->storeAs(container, quietProgress());
    // Replaces the document in the container and returns an unloaded cloud; the octree file beside
    // it stays in place.
    const auto write = [&](const std::string& body) {
        stored_frame::rewriteDocument(container, "<dense_cloud version=\"1.2.0\">" + body + "</dense_cloud>");
        return std::make_shared<PointCloud>(container);
    };
    // The path leads to the source file, which does exist, so the refusal comes from leaving the
    // container's folder and not from a missing file.
    const auto outside = write("<tiles><tile path=\"../../source/cloud.oc3\"/></tiles>");
    EXPECT_THROW(outside->load(quietProgress()), std::runtime_error);
    EXPECT_FALSE(outside->isLoaded());

    const auto counts = write("<tiles><tile path=\"cloud.oc3\"><totalCount>9</totalCount>"
                              "<pointCount class=\"128\">4</pointCount><pointCount class=\"-1\">4</pointCount>"
                              "<pointCount class=\"127\">3</pointCount></tile></tiles>"
                              "<params><color>red</color></params>");
    // Class numbers outside 0 to 127 are skipped without failing the load, which leaves only the 3
    // points of class 127 in the sum. The unreadable colour gives 0, yet the cloud still counts as
    // having one.
    counts->load(quietProgress());
    const PointCloudStatistics s = counts->statisticsCopy();
    EXPECT_EQ(s.totalCount, 9u);
    EXPECT_EQ(s.classCounts[127], 3u);
    std::uint64_t sum = 0;
    for (auto v : s.classCounts) sum += v;
    EXPECT_EQ(sum, 3u);
    EXPECT_TRUE(counts->hasColor());
    EXPECT_EQ(counts->color(), 0u);

    // A transform needs sixteen numbers, so three are refused.
    EXPECT_THROW(write("<transform>1 2 3</transform>")->load(quietProgress()), std::runtime_error);
    const auto colour = write("<params><color>#b08080</color></params>");
    colour->load(quietProgress());
    // Six digits carry no alpha, so full alpha is filled in.
    EXPECT_EQ(colour->color(), 0xff8080b0u);
}

TEST_F(PointCloudStore, ATruncatedStoreLeavesTheStatisticsNotValidWithOneError) {
    const std::string bytes = testing_support::readFileBytes(sourcePath);
    const std::string cut = dir.file("source/cut.oc3");
    // Drops the last seven bytes, which leaves a file that starts properly but cannot be read to
    // its end.
    testing_support::writeFileBytes(cut, bytes.substr(0, bytes.size() - 7));
    auto pc = std::make_shared<PointCloud>();
    pc->addTile(std::make_shared<PointCloud::Tile>(PointCloud::Tile{cut, {}, nullptr}));
    EXPECT_THROW(pc->updateStatistics(quietProgress()), std::runtime_error);
    testing::internal::CaptureStderr();
    // The edit makes the statistics out of date and so gives the worker a pass that is bound to
    // fail.
    pc->removePoints({});
    // The worker checks every few milliseconds; this leaves it time for a pass even on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(pc->statisticsValid());
    const std::string text = testing::internal::GetCapturedStderr();
    // The text must begin with one error and contain no second. At a poll interval of 5 ms a
    // worker that kept retrying would have printed many in this time.
    EXPECT_EQ(text.find("Error: "), 0u) << text;
    EXPECT_EQ(text.find("Error: ", 1), std::string::npos) << text;
    const auto start = std::chrono::steady_clock::now();
    // Releasing the cloud must also end its worker, and quickly, even after a failed pass.
    pc.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(PointCloudStore, CopiesNeverShareAnOctreeFile) {
    const auto pc = fileCloud();
    pc->removePoints({6});
    // The copy takes the octree bytes as they are on disk and a clone of each waiting command. The
    // removal is therefore not yet part of the bytes, and the copy can be undone or stored without
    // affecting the original.
    const auto inMemory = pc->copyInMemory(quietProgress());
    ASSERT_EQ(inMemory->tilesCopy().size(), 1u);
    EXPECT_TRUE(inMemory->firstTile()->path.empty());
    EXPECT_EQ(inMemory->firstTile()->data, testing_support::readFileBytes(sourcePath));
    EXPECT_TRUE(inMemory->path().empty());
    EXPECT_EQ(inMemory->activeCommands().size(), 1u);
    EXPECT_NE(inMemory->activeCommands().front(), pc->activeCommands().front());
    EXPECT_TRUE(inMemory->files().empty());

    // The target folder already holds the source's octree file, so the copy has to choose another
    // name for its own.
    const auto sameFolder = pc->copyTo(dir.file("source/dense_cloud.zip"), quietProgress());
    ASSERT_TRUE(sameFolder);
    EXPECT_NE(sameFolder->firstTile()->path, sourcePath);
    EXPECT_EQ(testing_support::readFileBytes(sameFolder->firstTile()->path), testing_support::readFileBytes(sourcePath));

    // The in-memory copy stores its bytes into a file of its own.
    inMemory->storeAs(dir.file("memory/dense_cloud.zip"), quietProgress());
    // A tile held in memory has no file name of its own, so its file is named after the container.
    EXPECT_EQ(inMemory->firstTile()->path, dir.file("memory/dense_cloud.oc3"));
    // Storing applied the removal the copy had carried along: class 6 is now marked as deleted in
    // the file.
    EXPECT_EQ(test_store::readFile(inMemory->firstTile()->path).nodes[2].points[1].classByte, 0x86);
}

TEST_F(PointCloudStore, StoreIntoAFrameFolder) {
    stored_frame::StoredFrame stored;
    const auto pc = fileCloud();
    // Once the cloud belongs to a frame, store() works without a path and takes the folder from
    // the frame.
    stored.frame->setPointCloud(pc);
    pc->store(quietProgress());
    EXPECT_EQ(filesystem::fileName(filesystem::parentPath(pc->path())), "dense_cloud");
    // The second cloud of the chunk supplies the key for the copy. As dense_cloud is already taken
    // in the frame, the copy goes into a folder with a number added.
    const auto second = stored.chunk->addPointCloud();
    const auto copied = std::static_pointer_cast<PointCloud>(pc->copy(stored.frame, second->key(), quietProgress()));
    EXPECT_EQ(filesystem::fileName(filesystem::parentPath(copied->path())), "dense_cloud.1");
    EXPECT_NE(copied->firstTile()->path, pc->firstTile()->path);
    copied->store(quietProgress());
    EXPECT_TRUE(testing_support::pathExists(copied->path()));
}

}  // namespace
