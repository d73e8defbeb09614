/*
 * Checks how frame XML stores the photos and marker projections of a camera rig. At 1.4.0 each
 * camera has its own element, while 1.3.0 folds the slave into its master's element and tells the
 * two apart by a plane number. The test writes one scene for both versions, examines the older
 * form, empties the frame and reads that form back into it. Last, it feeds in a plane number the
 * rig does not have and expects an error.
 */
#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/doc_xml_common.h"
#include "document/doc_xml_frame.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/photo.h"
#include "document/project_dump.h"
#include "document/sensor.h"
#include "document/workspace.h"

namespace {

// A two-camera rig and a lone camera in one frame, each with a photo; a marker seen on the slave and on
// the master.
struct RigFrame {
    RigFrame() {
        auto master = chunk->addSensor(nullptr);
        master->setLabel("rig");
        auto slave = chunk->addSensor(nullptr);
        slave->setMaster(master);
        // This is the number expected as the slave's plane below; the master counts as plane 0.
        slave->setLayerIndex(1);
        auto single = chunk->addSensor(nullptr);
        lead = chunk->addCamera(nullptr);
        lead->setSensor(master);
        follower = chunk->addCamera(nullptr);
        follower->setSensor(slave);
        follower->setMaster(lead);
        alone = chunk->addCamera(nullptr);
        alone->setSensor(single);
        // The frame has its own camera objects under the same keys as the chunk's cameras, so
        // photos are set by looking each key up in the frame.
        frame = chunk->frameAt(0);
        for (const auto& camera : {lead, follower, alone})
            frame->camera(camera->key())->setPhoto(std::make_shared<Photo>("/photos/" + std::to_string(camera->key()) + ".jpg"));
        marker = chunk->addMarker(nullptr);
        Marker::Projection projection;
        // 10.5 and 20.25 are exact in binary, so the values read back can be compared with plain
        // equality.
        projection.x = 10.5f;
        projection.y = 20.25f;
        projection.valid = true;
        frame->marker(marker->key())->setProjection(follower->key(), projection);
        // Only x changes for the second projection, so x alone tells later which camera a location
        // belongs to: 1 for the master, 10.5 for the slave.
        projection.x = 1;
        frame->marker(marker->key())->setProjection(lead->key(), projection);
    }

    std::unique_ptr<DocNode> write(const VersionNumber& version) const {
        ProjectDump dump;
        dump.setTargetVersion(version);
        auto root = makeDocNode("frame");
        EXPECT_TRUE(doc_xml::writeFrameContents(dump, *root, frame, ""));
        return parseXml(writeXml(*root));
    }

    std::shared_ptr<Chunk> chunk = Workspace::create()->addChunk();
    std::shared_ptr<CameraBase> lead, follower, alone;
    std::shared_ptr<MarkerBase> marker;
    std::shared_ptr<Frame> frame;
};

TEST(DocXmlPlanes, OlderTargetsWriteRigsAsPlanesAndReadThemBack) {
    RigFrame scene;
    const auto current = scene.write(doc_xml::version(1, 4, 0));
    ASSERT_EQ(current->findChild("cameras")->findChildren("camera").size(), 3u);
    EXPECT_EQ(writeXml(*current).find("plane="), std::string::npos);

    const auto old = scene.write(doc_xml::version(1, 3, 0));
    const auto cameras = old->findChild("cameras")->findChildren("camera");
    // Three cameras become two elements: the master with the slave inside it, and the lone camera.
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0]->attribute("camera_id"), std::to_string(scene.lead->key()));
    const auto photos = cameras[0]->findChildren("photo");
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(photos[0]->attribute("plane"), "0");
    EXPECT_EQ(photos[1]->attribute("plane"), "1");
    EXPECT_EQ(photos[1]->attribute("path"), "/photos/" + std::to_string(scene.follower->key()) + ".jpg");
    // A camera outside any rig keeps the plain form.
    EXPECT_FALSE(cameras[1]->findChild("photo")->hasAttribute("plane"));
    const auto locations = old->findChild("markers")->findChild("marker")->findChildren("location");
    ASSERT_EQ(locations.size(), 2u);
    for (const DocNode* location : locations) {
        EXPECT_EQ(location->attribute("camera_id"), std::to_string(scene.lead->key()));
        // Choosing the expected plane from x leaves the order of the two locations open.
        EXPECT_EQ(location->attribute("plane"), location->attribute("x") == "1" ? "0" : "1");
    }

    // Reading puts the second plane's photo and projection on the slave camera.
    for (const auto& camera : scene.frame->cameras()) camera->setPhoto(nullptr);
    // This pointer is used again after the read, which therefore has to update the existing marker
    // and not put another in its place.
    const auto marker = scene.frame->marker(scene.marker->key());
    marker->removeProjection(scene.follower->key());
    marker->removeProjection(scene.lead->key());
    ProjectDump dump;
    dump.setTargetVersion(doc_xml::version(1, 3, 0));
    ASSERT_TRUE(doc_xml::readFrameContents(dump, *old, scene.frame, "", ""));
    ASSERT_TRUE(scene.frame->camera(scene.follower->key())->photo());
    EXPECT_EQ(scene.frame->camera(scene.follower->key())->photo()->path(),
              "/photos/" + std::to_string(scene.follower->key()) + ".jpg");
    EXPECT_EQ(marker->projection(scene.follower->key()).x, 10.5f);
    EXPECT_EQ(marker->projection(scene.lead->key()).x, 1.0f);

    // A plane outside the rig names no camera.
    std::string text = writeXml(*old);
    const std::size_t at = text.find("plane=\"1\"");
    ASSERT_NE(at, std::string::npos);
    // The pattern with its quotes is 9 characters long. Only the first match changes, and one bad
    // number is enough to stop the read.
    text.replace(at, 9, "plane=\"5\"");
    try {
        doc_xml::readFrameContents(dump, *parseXml(text), scene.frame, "", "");
        // Reached only if the read does not throw; without this line the test would pass silently
        // in that case.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid camera id");
    }
}

}  // namespace
