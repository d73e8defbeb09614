// Pixel paths of segments, and the film camera switch and group clean-up of a chunk.

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "tasks/framework/helpers/camera_document_edits.h"
#include "tasks/framework/helpers/pixel_lines.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

PointList path(std::initializer_list<std::pair<int, int>> points) {
    PointList list;
    for (const auto& [x, y] : points) list.push_back({x, y});
    return list;
}

}  // namespace

TEST(PixelLines, WalksFromTheLowEndAndReversesWhenSwapped) {
    struct Case {
        PixelPoint start, end;
        PointList expected;
    };
    // The first row steps along x and rounds y = 2x/5: 0.4 gives 0, 0.8 and 1.2 give 1, 1.6 gives
    // 2. The second row swaps the ends and must give the same pixels in reverse order.
    const Case cases[] = {
        {{0, 0}, {5, 2}, path({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}})},
        {{5, 2}, {0, 0}, path({{5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}})},
        {{3, 3}, {3, 3}, path({{3, 3}})},
        {{0, 0}, {0, 4}, path({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}})},
        {{0, 0}, {3, 3}, path({{0, 0}, {1, 1}, {2, 2}, {3, 3}})},
        {{2, 7}, {3, 6}, path({{2, 7}, {3, 6}})},
    };
    for (const Case& c : cases) EXPECT_TRUE(linePixels(c.start, c.end) == c.expected) << c.start.x << "," << c.start.y;
    // The remainders give repeatable points on both sides of zero, with x of a from -11 to 11 and
    // y of b from -15 to 15. Both directions must choose the same pixels, even where a line runs
    // exactly halfway between two.
    for (int i = 0; i < 50; ++i) {
        const PixelPoint a{(i * 37) % 23 - 11, (i * 13) % 17 - 8}, b{(i * 7) % 29 - 14, (i * 5) % 31 - 15};
        PointList forward = linePixels(a, b), backward = linePixels(b, a);
        std::reverse(backward.begin(), backward.end());
        EXPECT_TRUE(forward == backward) << i;
    }
}

TEST(CameraDocumentEdits, FilmSwitchTakesThePhotoSizeAndGroupsWithoutCamerasGo) {
    const auto chunk = Workspace::create()->addChunk();
    const auto sensor = chunk->addSensor();
    sensor->setFilmCamera(true);
    // Starting from a zero size shows later whether a switch has written one.
    sensor->setSize(0, 0);
    const auto frame = chunk->frameAt(0);
    std::vector<std::shared_ptr<Photo>> photos;
    for (int i = 0; i < 3; ++i) {
        auto camera = chunk->addCamera();
        camera->setSensor(sensor);
        auto photo = std::make_shared<Photo>("/photos/" + std::to_string(i) + ".jpg");
        MetaData meta;
        // The third photo has the two sides swapped, so its pixel count equals the others' and
        // only comparing width and height separately reveals the difference.
        meta.setValue("File/ImageWidth", i == 2 ? "4000" : "6000");
        meta.setValue("File/ImageHeight", i == 2 ? "6000" : "4000");
        photo->setMeta(meta);
        frame->camera(camera->key())->setPhoto(photo);
        photos.push_back(photo);
    }
    // Setting the flag it has changes nothing, though the sizes differ.
    setSensorFilmCamera(sensor, true);
    EXPECT_TRUE(sensor->isFilmCamera());
    try {
        setSensorFilmCamera(sensor, false);
        ADD_FAILURE() << "mixed sizes accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Digital camera type requires equal image size");
    }
    // The refused switch must leave both flag and size untouched, so the photo sizes have to be
    // compared before anything is written to the sensor.
    EXPECT_TRUE(sensor->isFilmCamera());
    EXPECT_EQ(sensor->width(), 0u);

    // With its photo gone the third camera no longer counts as a mismatch, and the two remaining
    // photos agree on 6000 by 4000.
    frame->camera(chunk->cameraAt(2)->key())->resetPhoto();
    setSensorFilmCamera(sensor, false);
    EXPECT_FALSE(sensor->isFilmCamera());
    EXPECT_EQ(sensor->width(), 6000u);
    EXPECT_EQ(sensor->height(), 4000u);
    // Going back to film clears the size that the digital switch took from the photos.
    setSensorFilmCamera(sensor, true);
    EXPECT_EQ(sensor->width(), 0u);

    const auto used = chunk->addCameraGroup();
    // The empty group sits between two used ones, so the removal must not skip or drop the group
    // that follows it.
    const auto empty = chunk->addCameraGroup();
    const auto alsoUsed = chunk->addCameraGroup();
    chunk->cameraAt(0)->setGroup(used);
    chunk->cameraAt(1)->setGroup(alsoUsed);
    removeEmptyCameraGroups(chunk);
    EXPECT_EQ(chunk->cameraGroupKeys(0), (KeySet{used->key(), alsoUsed->key()}));
    // A second pass finds nothing to remove and must keep both groups.
    removeEmptyCameraGroups(chunk);
    EXPECT_EQ(chunk->cameraGroupKeys(0).size(), 2u);
}
