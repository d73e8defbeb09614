/*
 * Puts camera tracks through the chunk XML and back, in two forms: the track list, and the older
 * timed animation under "view" that carries the active track. A scene builds one chunk with three
 * keyframe cameras and a track over them; its write step serialises that chunk for a chosen
 * version and parses the text again, and its read step loads a node tree into a fresh chunk. The
 * tests look at the parsed nodes first and at the chunk read from them afterwards, which tells a
 * writing error from a reading error.
 */
#include <gtest/gtest.h>

#include "crs/camera_animation.h"
#include "document/camera_base.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/doc_xml_chunk.h"
#include "document/doc_xml_common.h"
#include "document/project_dump.h"
#include "document/workspace.h"

namespace {

struct TrackScene {
    TrackScene() {
        for (int i = 0; i < 3; ++i) {
            auto keyframe = chunk->addCamera(nullptr);
            keyframe->setType(1);
            keyframe->setLabel("key " + std::to_string(i));
            matrix4x4<double> pose = matrix4x4<double>::identity();
            // Elements 3 and 7 are the x and y translation, so the keyframes stand at (0, 0), (10,
            // 5) and (20, 0). No two positions are equal, which lets the tests recognise a
            // keyframe by its place.
            pose.m[3] = 10.0 * i;
            pose.m[7] = i == 1 ? 5.0 : 0.0;
            keyframe->setTransform(pose);
            keys.push_back(keyframe->key());
        }
        track = chunk->addCameraTrack();
        track->setLabel("orbit");
        // Path order, not key order.
        track->setKeyframes(KeyList{keys[2], keys[0], keys[1]});
        track->setDuration(12.5);
        track->setFieldOfView(0);
        track->setLoop(true);
        track->setInterpolation(0);
        // The older form takes its animation from the active track; without this call the 1.4.0
        // test would have nothing to look for under "view".
        chunk->setActiveCameraTrackKey(track->key());
    }

    std::unique_ptr<DocNode> write(const VersionNumber& version) const {
        ProjectDump dump;
        dump.setTargetVersion(version);
        auto root = makeDocNode("chunk");
        EXPECT_TRUE(doc_xml::writeChunkContents(dump, *root, chunk, ""));
        return parseXml(writeXml(*root));
    }

    std::shared_ptr<Chunk> read(const DocNode& root, const VersionNumber& version) const {
        // The workspace is a temporary that nothing here holds on to; the chunk lives on through
        // the shared pointer that is returned.
        auto other = Workspace::create()->addChunk();
        ProjectDump dump;
        dump.setTargetVersion(version);
        EXPECT_TRUE(doc_xml::readChunkContents(dump, root, other, "", ""));
        return other;
    }

    // Member initialisers run before the constructor body, so the chunk already exists when the
    // constructor adds cameras to it.
    std::shared_ptr<Chunk> chunk = Workspace::create()->addChunk();
    KeyList keys;
    std::shared_ptr<CameraTrack> track;
};

TEST(DocXmlCameraTracks, FieldsRoundTripInTheirWrittenForm) {
    TrackScene scene;
    const auto root = scene.write(doc_xml::version(2, 3, 2));
    const DocNode* element = root->findChild("camera_tracks")->findChild("camera_track");
    ASSERT_TRUE(element);
    std::string order;
    // Joining the names into one string checks in a single comparison which elements exist and in
    // what order.
    for (const DocNode* child : element->children()) order += child->name() + " ";
    // A field of view of 0 is left out and reads back as the default.
    EXPECT_EQ(order, "duration loop interpolation keyframe_ids ");
    EXPECT_EQ(element->findChild("duration")->text(), "12.5");
    EXPECT_EQ(element->findChild("interpolation")->text(), "bilinear");
    // The track is active here too, but this version has the track list and writes no animation.
    EXPECT_FALSE(root->hasChild("view"));

    const auto read = scene.read(*root, doc_xml::version(2, 3, 2));
    ASSERT_EQ(read->cameraTracks().size(), 1u);
    const auto track = read->cameraTracks()[0];
    EXPECT_EQ(track->label(), "orbit");
    EXPECT_EQ(track->duration(), 12.5);
    EXPECT_EQ(track->fieldOfView(), 30);
    EXPECT_TRUE(track->loop());
    EXPECT_EQ(track->interpolation(), 0);
    EXPECT_EQ(track->keyframes(), (KeyList{scene.keys[2], scene.keys[0], scene.keys[1]}));

    // Another interpolation name changes nothing; a track found by key takes the element's values.
    DocNode* mutableElement = root->findChild("camera_tracks")->findChild("camera_track");
    mutableElement->findChild("interpolation")->setText("cubic");
    mutableElement->findChild("loop")->setText("false");
    ProjectDump dump;
    ASSERT_TRUE(doc_xml::readChunkContents(dump, *root, read, "", ""));
    // Still one track: the element's key matches the track read before, so that one is updated and
    // no second is added.
    ASSERT_EQ(read->cameraTracks().size(), 1u);
    EXPECT_EQ(read->cameraTracks()[0]->interpolation(), 0);
    EXPECT_FALSE(read->cameraTracks()[0]->loop());
}

// Before camera tracks the active track travels as a timed path under "view"; reading it back makes a
// track of new keyframes along the same viewpoints.
TEST(DocXmlCameraTracks, OlderTargetsCarryTheActiveTrackAsAnAnimation) {
    TrackScene scene;
    // The same scene gives no view element at 1.5.0 and has one at 1.4.0, which fixes the version
    // where the form changes.
    EXPECT_FALSE(scene.write(doc_xml::version(1, 5, 0))->hasChild("view"));
    const auto root = scene.write(doc_xml::version(1, 4, 0));
    const DocNode* animation = root->findChild("view") ? root->findChild("view")->findChild("animation") : nullptr;
    ASSERT_TRUE(animation);
    std::string order;
    for (const DocNode* child : animation->children()) order += child->name() + " ";
    EXPECT_EQ(order, "label duration loop track ");
    const auto points = animation->findChild("track")->findChildren("point");
    ASSERT_EQ(points.size(), 3u);
    const CameraAnimation path = scene.track->path();
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i]->attribute("time"), doc_xml::numberText(path.keyframeTime(i))) << i;
        EXPECT_EQ(points[i]->attribute("pos"), doc_xml::vectorText(path.viewpoints[i].location)) << i;
    }
    // Path order puts the third camera first, at x = 10 * 2, hence 20 0 0 at time 0.
    EXPECT_EQ(points[0]->attribute("time"), "0");
    EXPECT_EQ(points[0]->attribute("pos"), "20 0 0");

    // The same document also lists the track itself; read without that list, the animation makes it.
    std::string text = writeXml(*root);
    // The name camera_tracks has 13 letters, so cutting 13 from the tag leaves "<" or "</" and the
    // new name follows. Both ends must be renamed, or the text would no longer parse.
    for (const std::string tag : {"<camera_tracks", "</camera_tracks"}) {
        const std::size_t at = text.find(tag);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, tag.size(), tag.substr(0, tag.size() - 13) + "other_objects");
    }
    const auto withoutList = parseXml(text);
    ASSERT_FALSE(withoutList->hasChild("camera_tracks"));
    // With the list present the animation adds nothing, otherwise there would be two tracks.
    EXPECT_EQ(scene.read(*root, doc_xml::version(1, 4, 0))->cameraTracks().size(), 1u);
    const auto read = scene.read(*withoutList, doc_xml::version(1, 4, 0));
    ASSERT_EQ(read->cameraTracks().size(), 1u);
    const auto track = read->cameraTracks()[0];
    EXPECT_EQ(read->activeCameraTrackKey(), track->key());
    EXPECT_EQ(track->label(), "orbit");
    EXPECT_EQ(track->duration(), 12.5);
    EXPECT_TRUE(track->loop());
    const CameraAnimation readPath = track->path();
    ASSERT_EQ(readPath.viewpoints.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The keyframes are new cameras, so positions are compared and not keys, with a small
        // tolerance in place of exact equality.
        EXPECT_NEAR(readPath.viewpoints[i].location.x, path.viewpoints[i].location.x, 1e-9) << i;
        EXPECT_NEAR(readPath.viewpoints[i].location.y, path.viewpoints[i].location.y, 1e-9) << i;
    }
}

}  // namespace
