/*
 * Exercises tie points as a whole asset: repair after cameras go, undoable point removal, merging,
 * copying and selection in a view. Most scenes are built from literal records whose track numbers
 * double as coordinates or colours, so the expected lists can be worked out by hand. Repairs run
 * in a chain, where dropped observations leave tracks with too few views, their points are
 * disabled, and the surviving tracks are renumbered along with colours, points and projections.
 * Removal and undo work on the points of the active component, and commands stay tied to that set
 * and to the asset.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"
#include "tie_points_fixture.h"

using namespace tie_fixture;

namespace {

const ProgressCallback silent;

// The type separates several projection sets of one camera, so the same camera can appear under
// two keys.
ProjectionKey cameraKey(Object::key_t key, std::uint32_t type = 1) {
    return {ObjectKey{object_type::Camera, key}, type};
}

// The keypoint index equals the track number, so two sets built here for the same camera share
// keypoints wherever they share tracks. The merge test relies on this.
std::vector<TiePoints::Projection> onTracks(const std::vector<std::uint32_t>& tracks) {
    std::vector<TiePoints::Projection> records;
    for (std::uint32_t t : tracks) records.push_back(projection(float(t), float(t), t, int(t)));
    return records;
}

// Goes by the valid flag and not by the length of the list, so a removed point counts as gone even
// while its record is still there.
std::vector<std::uint32_t> validTracks(const TiePoints::PointsPtr& set) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : set->records)
        if (p.valid()) ids.push_back(p.track_id);
    return ids;
}

}  // namespace

TEST(TiePointUpdate, RemovingACameraRepairsDisablesAndRenumbers) {
    AlignedChunk scene(3);
    auto asset = scene.install(std::make_shared<TiePoints>());
    const Object::key_t component = scene.component->key();
    asset->setTracks(tracks(5));
    asset->setComponentPoints(component, points({point(0, 0, 0, 0), point(1, 0, 0, 1), point(2, 0, 0, 2),
                                                 point(3, 0, 0, 3), point(4, 0, 0, 4)}));
    asset->setProjections(cameraKey(0), projections(onTracks({0, 1, 2, 3})));
    // Track 2 twice and track 7 beyond the five tracks.
    asset->setProjections(cameraKey(1), projections(onTracks({0, 1, 2, 2, 4, 7})));
    asset->setProjections(cameraKey(2), projections(onTracks({0, 1, 3, 4})));
    asset->setProjections(cameraKey(2, 2), projections(onTracks({1})));
    // A camera the chunk does not have.
    asset->setProjections(cameraKey(9), projections(onTracks({0})));

    testing::internal::CaptureStdout();
    // Works on a set with deliberate defects, so one call has to do the removal and the whole
    // repair. Capturing starts before it because the printed summary is part of what is checked.
    asset->removeCameras({2}, silent);
    // Track 7 is the invalid index and the two records of track 2 in camera 1 are the multiple
    // ones. After that, track 2 is seen only by camera 0, track 3 only by camera 0 and track 4
    // only by camera 1, so three points and three tracks go. Tracks 0 and 1 are still seen by
    // cameras 0 and 1.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "removed projections for 1 cameras\nremoved 1 invalid indices\nremoved 2 multiple indices\n"
              "disabled 3 points\nremoved 3 tracks\n");

    // Covers both keys of camera 2, since the removal goes by object and not by projection type.
    EXPECT_FALSE(asset->hasObjectProjections(ObjectKey{object_type::Camera, 2}));
    EXPECT_EQ(asset->trackCount(), 2u);
    // Tracks 0 and 1 keep their colours under their old numbers; every other record went with its track.
    EXPECT_EQ(asset->tracks()->colors.bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(trackIds(asset->componentPoints(component)->records), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(trackIds(asset->projections(cameraKey(0), true, nullptr)->records), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(trackIds(asset->projections(cameraKey(1), true, nullptr)->records), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(asset->isModified());

    // A consistent asset: nothing printed, nothing marked.
    asset->Asset::setModified(false, 0);
    testing::internal::CaptureStdout();
    asset->update(silent);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The flag was cleared just before update, so a set flag here could only come from update
    // itself.
    EXPECT_FALSE(asset->isModified());
}

TEST(TiePointUpdate, RemovedPointsComeBackOnUndoAndGoAgainOnRedo) {
    AlignedChunk scene(1);
    auto asset = scene.install(std::make_shared<TiePoints>());
    asset->setTracks(tracks(4));
    // Track 3 has w = 0, a point at infinity, which matters for the index form below.
    asset->setPoints(points({point(0, 0, 0, 0), point(1, 0, 0, 1), point(2, 0, 0, 2), point(3, 0, 0, 3, true, 0.0f)}));
    auto set = asset->points();
    set->records[1].flags |= tie_point_flags::Selected;
    set->records[3].flags |= tie_point_flags::Selected;
    // The flags were written straight into the records, so the selected count has to be brought up
    // to date by hand.
    asset->recountSelected();
    // A filter that hides track 1 keeps its selected point out of the removal.
    auto filter = std::make_shared<RangeSet<std::uint32_t>>();
    filter->add(2, 4);
    asset->setTrackFilter(filter);
    // The filter passes tracks 2 and 3 while tracks 1 and 3 are selected, so only track 3 meets
    // both conditions.
    asset->removeSelectedPoints();
    EXPECT_EQ(validTracks(set), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(asset->pointCount(), 3u);
    ASSERT_TRUE(asset->canUndo());
    EXPECT_TRUE(asset->undo());
    EXPECT_EQ(validTracks(set), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(asset->canRedo());
    EXPECT_TRUE(asset->redo());
    EXPECT_EQ(validTracks(set), (std::vector<std::uint32_t>{0, 1, 2}));
    // The last command is handed out once, and a second request gets nothing. Taking it does not
    // use up the history, as the undo further down still succeeds.
    EXPECT_TRUE(asset->takeLastCommand());
    EXPECT_FALSE(asset->takeLastCommand());

    // The index form: duplicates and indices beyond the set do nothing; a point at infinity goes only when
    // named itself.
    asset->resetTrackFilter();
    EXPECT_TRUE(asset->undo());
    // With 1 the named points are the ones kept: index 0 stays, the finite points 1 and 2 go, and
    // point 3 stays because it lies at infinity.
    asset->editPoints({0, 0, 99}, 1);
    EXPECT_EQ(validTracks(set), (std::vector<std::uint32_t>{0, 3}));
    asset->undo();
    // With 0 the named points are the ones removed, and here that includes the point at infinity.
    asset->editPoints({3}, 0);
    EXPECT_EQ(validTracks(set), (std::vector<std::uint32_t>{0, 1, 2}));

    // Once the set is replaced by one of another size the commands no longer apply.
    asset->setPoints(points({point(0, 0, 0, 0)}));
    EXPECT_FALSE(asset->canUndo());
    EXPECT_FALSE(asset->undo());

    // A command outlives its asset without harm.
    auto command = asset->redoCommand();
    ASSERT_TRUE(command);
    // The frame and the local pointer both refer to the asset, so both must let go before the
    // command is applied.
    scene.frame->clearTiePoints();
    asset.reset();
    EXPECT_FALSE(command->apply());
}

TEST(TiePointMerge, AppendsRenumberedTracksAndFusesSharedKeypoints) {
    auto base = std::make_shared<TiePoints>();
    base->setTracks(tracks(10));
    base->setComponentPoints(0, points({point(1, 1, 1, 9)}));
    base->setProjections(cameraKey(1), projections(onTracks({3, 9})));
    auto other = std::make_shared<TiePoints>();
    other->setTracks(tracks(4));
    other->setComponentPoints(0, points({point(1, 2, 3, 0), point(0, 0, 1, 3, true, 0.0f)}));
    other->setProjections(cameraKey(1), projections(onTracks({0, 1, 2, 3})));
    // Scales by 2 and shifts x by 1, so (1,2,3) becomes (3,4,6). The second point has w = 0;
    // scaling alone would stretch its direction (0,0,1) to length 2, so it has to be normalised
    // again.
    matrix4x4<double> twice = matrix4x4<double>::identity();
    twice(0, 0) = twice(1, 1) = twice(2, 2) = 2.0;
    twice(0, 3) = 1.0;
    // The ten tracks of base keep their numbers and track t of other becomes 10 + t.
    base->merge(other, twice);
    EXPECT_EQ(base->trackCount(), 14u);
    // Both sets observe keypoint 3 of camera 1, yet 3 and 13 stay separate: a plain merge does not
    // fuse tracks.
    EXPECT_EQ(trackIds(base->projections(cameraKey(1), true, nullptr)->records),
              (std::vector<std::uint32_t>{3, 9, 10, 11, 12, 13}));
    const auto merged = base->componentPoints(0);
    // Points stored under the same component key end up in one set, still ascending by track.
    EXPECT_EQ(trackIds(merged->records), (std::vector<std::uint32_t>{9, 10, 13}));
    EXPECT_EQ(merged->records[1].coord[0], 3.0f);
    EXPECT_EQ(merged->records[1].coord[2], 6.0f);
    // A direction stays a unit direction.
    EXPECT_EQ(merged->records[2].coord[2], 1.0f);

    // Two tracks observed through one keypoint of one image become one, with the lower track's colour.
    auto fused = std::make_shared<TiePoints>();
    fused->setTracks(tracks(3));
    auto tail = std::make_shared<TiePoints>();
    tail->setTracks(tracks(2));
    fused->setProjections(cameraKey(5),
                          projections({projection(0, 0, 0, 7), projection(0, 0, 1, -1), projection(0, 0, 2, 8)}));
    tail->setProjections(cameraKey(5), projections({projection(0, 0, 0, 7), projection(0, 0, 1, -1)}));
    // The tail's tracks 0 and 1 are first numbered 3 and 4; then 3 is fused into 0 and 4 moves
    // down to 3 to close the gap.
    fused->mergeAndFuseTracks(tail);
    // Tracks 0 and 3 share keypoint 7 of camera 5; keypoint -1 fuses nothing.
    EXPECT_EQ(fused->trackCount(), 4u);
    // The first nine bytes are the unchanged colours of fused. The last three belong to the tail's
    // track 1, and the colour of the tail's track 0 is gone.
    EXPECT_EQ(fused->tracks()->colors.bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 4, 5}));
    // The fused track is seen twice in camera 5 now: both observations go.
    EXPECT_EQ(trackIds(fused->projections(cameraKey(5), true, nullptr)->records),
              (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(TiePointCopy, CameraMapKeepsOnlyTheMappedCameras) {
    // Declared first and therefore destroyed last, so the keypoint factory stays installed for as
    // long as the asset and its copies exist.
    KeypointFactoryScope keypoints;
    AlignedChunk scene(1);
    auto asset = scene.install(std::make_shared<TiePoints>());
    asset->setTracks(tracks(3));
    // The points land in the active component, which is why they are read back below with the key
    // of scene.component.
    asset->setPoints(points({point(0, 0, 0, 0), point(1, 1, 1, 1), point(2, 2, 2, 2)}));
    asset->setProjections(cameraKey(3), projections(onTracks({0, 1, 2})));
    // Gives tracks 0 and 1 a second observation from camera 3, which is what keeps them in the
    // copy when every other object is left out.
    asset->setProjections(cameraKey(3, 2), projections(onTracks({0, 1})));
    asset->setProjections(cameraKey(5), projections(onTracks({0, 1, 2})));
    // Not a camera and not in the map, so the copy must drop it just like camera 5.
    asset->setProjections({ObjectKey{object_type::PointCloud, 1}, 2}, projections(onTracks({0, 1})));
    auto block = std::make_shared<KeypointBlock>();
    // The payload names the camera it came from, so finding "three" under camera 7 proves that the
    // keypoints followed the renaming.
    block->setKeypoints(KeypointKey{object_type::Camera, 3, 1, false}, std::make_shared<BytesKeypoints>("three"));
    block->setKeypoints(KeypointKey{object_type::Camera, 5, 1, false}, std::make_shared<BytesKeypoints>("five"));
    asset->addKeypointBlock(block);

    const TiePoints::ObjectKeyMap map{{ObjectKey{object_type::Camera, 3}, ObjectKey{object_type::Camera, 7}}};
    auto copy = asset->duplicate(std::string(), &map, matrix4x4<double>::identity(), true, silent);
    EXPECT_EQ(copy->projectedObjects(), (ObjectKeySet{ObjectKey{object_type::Camera, 7}}));
    EXPECT_EQ(copy->projectionKeys(), (std::set<ProjectionKey>{cameraKey(7), cameraKey(7, 2)}));
    // Only camera 7 observes now: track 2, seen once, went with its point.
    EXPECT_EQ(copy->trackCount(), 2u);
    EXPECT_EQ(trackIds(copy->projections(cameraKey(7), true, nullptr)->records), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(trackIds(copy->componentPoints(scene.component->key())->records), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(copy->keypointKeys(), (std::set<KeypointKey>{KeypointKey{object_type::Camera, 7, 1, false}}));
    EXPECT_EQ(payloadOf(copy->keypoints(KeypointKey{object_type::Camera, 7, 1, false})), "three");
    EXPECT_TRUE(copy->isModified());

    // Without a map the copy keeps everything, and the source is left as it was.
    auto whole = asset->detachedCopy(false, silent);
    // Camera 5 and the point cloud are still in the source, so the mapped copy above took nothing
    // away from it.
    EXPECT_EQ(whole->projectionKeys(), asset->projectionKeys());
    // Passing false leaves the keypoint blocks out of the copy.
    EXPECT_TRUE(whole->keypointBlocksEmpty());
    EXPECT_EQ(whole->trackCount(), 3u);
    // Compares pointers: the copy must own its point set, or an edit in one asset would show up in
    // the other.
    EXPECT_NE(whole->componentPoints(scene.component->key()), asset->componentPoints(scene.component->key()));
}

// The views select what they show: points passed by the track filter, finite and within the depth range.
TEST(TiePointUpdate, SelectionInTheViewTakesOnlyShownPoints) {
    AlignedChunk scene(1);
    auto asset = scene.install(std::make_shared<TiePoints>());
    asset->setTracks(tracks(6));
    // Tracks 3, 4 and 5 all lie inside the rectangle used below but must not be taken: 3 is hidden
    // by the filter, 4 has a depth of 5, and 5 is at infinity.
    asset->setPoints(points({point(1, 1, 0, 0), point(5, 5, 0, 1), point(8, 2, 0, 2), point(2, 2, 0, 3),
                             point(3, 3, 5, 4), point(4, 4, 0, 5, true, 0.0f)}));
    auto filter = std::make_shared<RangeSet<std::uint32_t>>();
    filter->add(0, 3);
    filter->add(4, 6);
    asset->setTrackFilter(filter);
    // With an identity transform the x and y of a point are its window coordinates, so shapes can
    // be written in point units.
    const matrix4x4<double> window = matrix4x4<double>::identity();
    // Asks the asset for its points on each call, so it sees the flags as the latest selection
    // left them.
    const auto selected = [&] {
        std::vector<std::uint32_t> ids;
        for (const auto& p : asset->points()->records)
            if (p.selected()) ids.push_back(p.track_id);
        return ids;
    };

    asset->selectByShape(window, SelectionShape{SelectionShape::Rectangle, {0, 0}, {6, 6}, any_image()}, 0);
    EXPECT_EQ(selected(), (std::vector<std::uint32_t>{0, 1}));
    // Mode 1 adds to the selection: tracks 0 and 1 stay although the circle covers only track 2.
    asset->selectByShape(window, SelectionShape{SelectionShape::Circle, {8, 2}, {8.5, 2}, any_image()}, 1);
    EXPECT_EQ(selected(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(asset->selectedPointCount(), 3u);

    // A free-form mask deselects under its set pixels.
    any_image mask(10, 10, 1, DT_UINT8);
    // Clears row by row through rowAddress, which assumes nothing about the initial pixels or
    // about how rows are laid out in memory.
    for (std::uint64_t row = 0; row < 10; ++row) std::fill_n(static_cast<std::uint8_t*>(mask.rowAddress(row)), 10, 0);
    static_cast<std::uint8_t*>(mask.rowAddress(5))[5] = 255;
    // Mode -1 takes away. The one set pixel, row 5 and column 5, lies under track 1 at (5,5),
    // while tracks 0 and 2 fall on zero pixels and stay selected.
    asset->selectByShape(window, SelectionShape{SelectionShape::FreeForm, {}, {}, mask}, -1);
    EXPECT_EQ(selected(), (std::vector<std::uint32_t>{0, 2}));
    // The stored count has to follow the flags here without a call to recountSelected.
    EXPECT_EQ(asset->selectedPointCount(), 2u);
}
