/*
 * Covers the chunk as a container: how it hands out keys and labels, announces changes, reorders,
 * removes and copies its objects, and keeps its frames in step. Most tests build a detached chunk;
 * two fill a workspace from the shared fixture. Flags are collected through the common change
 * signal, and the frames are checked alongside the chunk because they must hold a counterpart for
 * its cameras, markers and scale bars. The last test covers the cache of computed positions, which
 * a change must empty.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_group.h"
#include "document/chunk_order.h"
#include "document/marker_group.h"
#include "document/scalebar.h"
#include "document/scalebar_group.h"
#include "document/thumbnails.h"
#include "document_fixture.h"

namespace {

struct FlagRecorder : sigslot::has_slots {
    FlagRecorder() { ChunkObject::changed.connect(this, &FlagRecorder::onChanged); }
    // Objects announce changes on whichever thread made them, so the slot must take concurrent calls.
    void onChanged(ChunkObject* object, int flags) {
        // Announcements of other kinds return before the lock, so the threads that add markers do
        // not queue here for them.
        if (object->kind() != object_type::Chunk) return;
        const std::lock_guard<std::mutex> lock(mutex);
        chunkFlags.push_back(flags);
    }
    // Guards the appends only. The tests read chunkFlags without it, which works because they do
    // so while no worker thread is running.
    std::mutex mutex;
    std::vector<int> chunkFlags;
};

}  // namespace

TEST(Chunk, FixtureKeysLabelsAndActiveKeys) {
    auto document = Workspace::create();
    document_fixture::fill(document);
    auto chunk = document->chunkAt(0);

    EXPECT_EQ(document->chunkKeys(), (KeyList{0, 1}));
    EXPECT_EQ(chunk->label(), "Chunk 1");
    EXPECT_EQ(document->chunkAt(1)->label(), "second");
    EXPECT_EQ(document->activeChunkKey(), 0);

    struct Case {
        std::string what, got, expected;
    };
    // Building this table changes the chunk: it adds a marker, a camera group and a fiducial.
    // Braced initializers are evaluated left to right, so the labels come out in the listed order.
    // The five markers per frame expected below include the two added here.
    const std::vector<Case> cases = {
        {"markers", chunk->markerAt(0)->label() + "," + chunk->markerAt(1)->label(), "point 1,point 2"},
        {"scale bar", chunk->scalebarAt(0)->label(), "point 1_point 2"},
        {"components", chunk->components()[0]->label() + "," + chunk->components()[1]->label(),
         "Component 1,Component 2"},
        {"next marker", chunk->addMarker()->label(), "point 8"},
        {"first camera group", chunk->addCameraGroup()->label(), "Group 1"},
        {"fiducial", chunk->addFiducial()->label(), "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    EXPECT_EQ(chunk->activeComponentKey(), 0);
    EXPECT_EQ(chunk->activeFrameKey(), 0);
    EXPECT_EQ(chunk->frameCount(), 3u);
    EXPECT_EQ(chunk->sensorKeys(sensor_filter::Slave), (KeySet{1}));
    EXPECT_EQ(chunk->cameraKeys(camera_filter::Regular | camera_filter::Keyframe), KeySet());
    EXPECT_EQ(chunk->markerKeys(1 | 4), KeySet());
    EXPECT_EQ(chunk->unusedSensorKeys(), KeySet());

    // Every frame holds a per-frame object for every chunk-level one, and a thumbnails asset.
    for (const auto& frame : chunk->frames()) {
        EXPECT_EQ(frame->cameras().size(), 4u);
        EXPECT_EQ(frame->markers().size(), 5u);
        // Must stop the test on failure, since the next line indexes the first scale bar. That
        // line also shows that a frame's bar ends at the frame's own marker, not at the chunk's.
        ASSERT_EQ(frame->scalebars().size(), 1u);
        EXPECT_EQ(frame->scalebars()[0]->marker0(), frame->marker(0));
        EXPECT_NE(frame->thumbnailsUnloaded(), nullptr);
    }

    // Labels with prefixes: the documented cases.
    auto groups = Chunk::createDetached();
    // With keys 0 and 10 the next label is "Group 12" and not "Group 3", so the number does not
    // come from the count of groups.
    groups->addMarkerGroupWithKey(0, nullptr);
    groups->addMarkerGroupWithKey(10, nullptr);
    EXPECT_EQ(groups->addMarkerGroup()->label(), "Group 12");

    auto labels = Workspace::create();
    // The next number is one above the highest found after the prefix. "Chunk 10b" counts as 10,
    // while "Chunk x" and "My chunk" give none, hence 11.
    for (const char* label : {"Chunk 3", "Chunk x", "My chunk", "Chunk 10b"}) labels->addChunk()->setLabel(label);
    EXPECT_EQ(labels->addChunk()->label(), "Chunk 11");

    auto markers = Chunk::createDetached();
    // The prefix is case-sensitive: "Point 9" is passed over, so the next label follows "point 7".
    for (const char* label : {"point 7", "point x", "Point 9", "target"}) markers->addMarker()->setLabel(label);
    EXPECT_EQ(markers->addMarker()->label(), "point 8");
}

TEST(Chunk, FactoriesAnnounceOnceAndReserveKeys) {
    auto chunk = Chunk::createDetached();
    chunk->addFrame();
    FlagRecorder recorder;
    auto a = chunk->addCamera();
    auto b = chunk->addCamera();
    chunk->addScalebar(a, b);
    chunk->addAsset(object_type::Masks, nullptr);
    chunk->addPointCloud();
    chunk->addAssetGroup(object_type::PointCloud, nullptr);
    chunk->addAssetGroup(object_type::MeshModel, nullptr);
    // Seven calls give six flags, because the masks and the point cloud account for just one
    // 0x10000 between them.
    EXPECT_EQ(recorder.chunkFlags, (std::vector<int>{0x200, 0x200, 0x4000, 0x10000, 0x8000000, 0x8000000}));
    // A new point cloud group does not become the default group, but the first model group does.
    EXPECT_EQ(chunk->defaultAssetGroupKey(object_type::PointCloud), kNoKey);
    EXPECT_EQ(chunk->defaultAssetGroupKey(object_type::MeshModel), 0);

    // A taken key throws, and the frame must still have two cameras afterwards, with no trace of
    // the failed call.
    EXPECT_THROW(chunk->addCameraWithKey(a->key(), nullptr), std::runtime_error);
    EXPECT_EQ(chunk->frameAt(0)->cameras().size(), 2u);

    // Many threads adding at once never collide on a key.
    std::vector<std::thread> threads;
    // Four threads adding 50 markers each must end at 200 in both the chunk and its frame; a key
    // used twice would leave fewer. The threads hold the chunk by reference, so they are joined
    // before it is read.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) chunk->addMarker(nullptr);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(chunk->markerCount(), 200u);
    EXPECT_EQ(chunk->frameAt(0)->markers().size(), 200u);
}

TEST(Chunk, ReorderSortAndDrop) {
    auto chunk = Chunk::createDetached();
    chunk->addFrame();
    // The keys are 0 to 3 in this order. Sorting compares numbers by value, so "point 2" comes
    // before "point 10", and the capital T sorts ahead of the small p. The frame follows: its
    // second marker is key 2, "point 1".
    for (const char* label : {"point 10", "point 2", "point 1", "Target"}) chunk->addMarker()->setLabel(label);
    chunk->sortMarkers();
    std::vector<std::string> labels;
    for (const auto& marker : chunk->markers()) labels.push_back(marker->label());
    EXPECT_EQ(labels, (std::vector<std::string>{"Target", "point 1", "point 2", "point 10"}));
    EXPECT_EQ(chunk->frameAt(0)->markers()[1]->key(), 2);

    // The list decides what stays: the repeated 3 counts once, and key 2, which is not listed, is
    // dropped from the chunk and from its frame.
    chunk->reorderMarkers({3, 3, 1, 0});
    EXPECT_EQ(chunk->markerKeys(), (KeySet{0, 1, 3}));
    EXPECT_EQ(chunk->frameAt(0)->markers().size(), 3u);

    // The second value marks the keys to move. Marked keys that stood ahead of the target land
    // behind it, here 2 and 3 after 5; those from behind it land ahead, as 4 and 5 before 2 in the
    // next call. They keep their own order.
    const std::vector<std::pair<Object::key_t, bool>> base = {{1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}};
    EXPECT_EQ(moveKeysBefore(base, 5), (KeyList{1, 4, 5, 2, 3}));
    EXPECT_EQ(moveKeysBefore({{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}}, 2), (KeyList{1, 4, 5, 2, 3}));
    // A target that is itself marked changes nothing here; in the next call the target 9 is absent
    // and the marked key goes to the end.
    EXPECT_EQ(moveKeysBefore({{1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 0}}, 3), (KeyList{1, 2, 3, 4, 5}));
    EXPECT_EQ(moveKeysBefore({{1, 1}, {2, 0}}, 9), (KeyList{2, 1}));
}

TEST(Chunk, AssetEntriesDefaultsAndRemoval) {
    auto chunk = Chunk::createDetached();
    chunk->addFrame();
    auto trajectory = chunk->addTrajectory();
    auto cloud = chunk->addPointCloud();
    cloud->setTrajectoryBase(trajectory);
    auto group = chunk->addAssetGroup(object_type::PointCloud, nullptr);
    cloud->setGroup(group);
    chunk->setActiveLaserScanGroupKey(group->key());
    // Key 7 becomes the default and stays so when 3 is added. The next key is one above the
    // highest, 8, not one above the latest.
    chunk->addAssetWithKey(object_type::Orthomosaic, 7, nullptr);
    chunk->addAssetWithKey(object_type::Orthomosaic, 3, nullptr);
    EXPECT_EQ(chunk->nextAssetKey(object_type::Orthomosaic), 8u);
    EXPECT_EQ(chunk->defaultAssetKey(object_type::Orthomosaic), 7);

    // The default is cleared and does not pass to the remaining key 3. With no default set, the
    // next orthomosaic becomes it, and it gets 8, so the freed 7 is not reused.
    chunk->removeOrthomosaic(7);
    EXPECT_EQ(chunk->defaultAssetKey(object_type::Orthomosaic), kNoKey);
    chunk->addOrthomosaic();
    EXPECT_EQ(chunk->defaultAssetKey(object_type::Orthomosaic), 8);

    chunk->removeTrajectories({trajectory->key()});
    EXPECT_EQ(cloud->trajectoryBase(), nullptr);

    FlagRecorder recorder;
    // The group takes its point cloud along and clears the active group key that pointed to it.
    chunk->removeAssetGroups(object_type::PointCloud, {group->key()});
    EXPECT_EQ(chunk->assetBaseCount(object_type::PointCloud), 0u);
    EXPECT_EQ(chunk->activeLaserScanGroupKey(), kNoKey);
    EXPECT_EQ(recorder.chunkFlags, (std::vector<int>{0x10000, 0x10000, 0x8000000}));

    recorder.chunkFlags.clear();
    // Setting the value already held sends nothing, so the one flag comes from the second call.
    // Removing an absent chessboard below is silent as well.
    chunk->setDefaultModel(kNoKey);
    chunk->setDefaultModel(4);
    EXPECT_EQ(recorder.chunkFlags, (std::vector<int>{0x10000}));
    chunk->removeAssets(object_type::Chessboard, {1});
    EXPECT_EQ(recorder.chunkFlags.size(), 1u);
}

TEST(Chunk, StructureCopyKeepsKeysLinksAndCounters) {
    auto document = Workspace::create();
    document_fixture::fill(document);
    auto source = document->chunkAt(0);
    auto cloud = source->addPointCloud();
    cloud->setComponent(source->componentByKey(1));
    auto master = source->camera(0);
    source->camera(1)->setMaster(master);
    source->addModel();
    source->addModel();
    // Set away from the first model, so that the copied default cannot pass by being what adding
    // models gives anyway.
    source->setDefaultModel(1);
    source->setActiveComponent(1);

    // Copies frames 1 and 2 but not 0. Links must lead to the copy's own objects, which is why
    // masters and sensors are compared within the copy. The active component is not carried over:
    // it is 0 again although the source has 1.
    auto copy = source->duplicate(document, {1, 2});
    EXPECT_EQ(copy->key(), 2);
    EXPECT_EQ(copy->cameraKeys(), source->cameraKeys());
    EXPECT_EQ(copy->camera(1)->master(), copy->camera(0));
    EXPECT_EQ(copy->sensor(1)->master(), copy->sensor(0));
    EXPECT_EQ(copy->camera(3)->sensor(), copy->sensor(1));
    EXPECT_EQ(copy->pointCloudBase(0)->component(), copy->componentByKey(1));
    EXPECT_EQ(copy->defaultAssetKey(object_type::MeshModel), 1);
    EXPECT_EQ(copy->activeComponentKey(), 0);
    EXPECT_EQ(copy->frameKeys(), (KeySet{1, 2}));
    // Equal keys for the next marker show that the copy took over the key counter as well as the
    // markers.
    EXPECT_EQ(copy->addMarker()->key(), source->addMarker()->key());
    EXPECT_EQ(copy->frameByKey(1)->marker(0)->projections().size(), 1u);
    EXPECT_EQ(copy->frameByKey(2)->marker(0)->projections().size(), 0u);
    EXPECT_EQ(copy->scalebarAt(0)->marker1(), copy->marker(0));
}

TEST(Chunk, PositionCacheEmptiesOnChunkAndFrameChanges) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto marker = chunk->addMarker();
    // A stand-in for the position computation: it stores one result per request.
    auto request = [&](std::uint8_t flag) {
        PositionCacheValue value;
        const PositionCacheKey key{static_cast<std::uint32_t>(frame->key()), marker->key(), flag, 0};
        if (!chunk->positionCache().lookup(key, value)) {
            value.valid = true;
            chunk->positionCache().store(key, value);
        }
    };
    // Three requests leave two entries, since the repeated flag 1 finds its stored result.
    request(0);
    request(1);
    request(1);
    EXPECT_EQ(chunk->positionCache().size(), 2u);
    frame->marker(marker->key())->setProjection(ObjectKey{object_type::Camera, 0}, Marker::Projection());
    EXPECT_EQ(chunk->positionCache().size(), 0u);
    request(0);
    chunk->frames();  // reading changes nothing
    EXPECT_EQ(chunk->positionCache().size(), 1u);
    marker->setLabel("moved");
    EXPECT_EQ(chunk->positionCache().size(), 0u);
}
