/*
 * Checks the container of the tie points asset, from the bytes in the archive to the objects read
 * back. sampleAsset() builds one asset with every kind of payload, and the main test stores it,
 * lists the members with Python, and reopens it to see that payloads are read on request and come
 * back equal. The other tests cover the layout version, containers that have to be refused, at
 * load or at the first read of a member, and the folder made by a first store in a frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/file_system.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_ply.h"
#include "support/test_support.h"
#include "tie_points_fixture.h"

using namespace tie_fixture;
using testing_support::pathExists;
using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// Every member of an archive: name, compression, and for PLY members the declared count and the number of
// records numpy finds in the body.
const char* const kListMembers = R"(
import sys, zipfile, numpy as np
types = {'char': 'i1', 'uchar': 'u1', 'short': '<i2', 'ushort': '<u2', 'int': '<i4', 'uint': '<u4',
         'float': '<f4', 'double': '<f8'}
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        data = z.read(info.filename)
        line = '%s %d' % (info.filename, info.compress_type)
        if info.filename.endswith('.ply'):
            end = data.index(b'end_header\n') + len(b'end_header\n')
            header = data[:end].decode().split('\n')
            count = int([h for h in header if h.startswith('element vertex')][0].split()[2])
            fields = []
            for h in header:
                p = h.split()
                if len(p) == 3 and p[0] == 'property':
                    fields.append((p[2], types[p[1]]))
                elif len(p) == 5 and p[1] == 'list':
                    fields.append((p[4] + '_n', types[p[2]]))
                    fields.append((p[4], types[p[3]], (6,)))
            records = np.frombuffer(data[end:], dtype=np.dtype(fields))
            line += ' %d %d' % (count, len(records))
        print(line)
)";

// Builds content that reaches the special cases of the format: an invalid record, a weight other
// than the default, both keypoint types for a camera and for a point cloud, and two keypoint
// blocks. The expected listings in the main test are derived from these numbers, so a change here
// has to be carried over there.
std::shared_ptr<TiePoints> sampleAsset() {
    auto asset = std::make_shared<TiePoints>();
    asset->setTracks(tracks(6));
    // Component 0 with one record that is not valid and one with another weight, component 3 plain.
    asset->setComponentPoints(
        0, points({point(1, 2, 3, 0), point(4, 5, 6, 1, false), point(7, 8, 9, 2, true, 0.5f), point(1, 1, 1, 4)}));
    // The gap between the keys 0 and 3 shows that members are named by component key and not by
    // position: points3.ply.
    asset->setComponentPoints(3, points({point(0, 0, 0, 1), point(2, 2, 2, 5)}));
    auto timed = projections({projection(10.5f, 20.25f, 0, 3), projection(11, 21, 2, 4)});
    // Gives one record a time and a direction, so that the byte comparison after the round trip
    // covers these fields too.
    timed->records[1].time = 12.5;
    timed->records[1].dir[2] = 0.75f;
    // A set of projections is addressed by its owner and a keypoint type. For the point cloud,
    // type 2 is added before type 1, yet the container lists type 1 first.
    asset->setProjections({ObjectKey{object_type::Camera, 12}, 1}, timed);
    asset->setProjections({ObjectKey{object_type::Camera, 12}, 2}, projections({projection(1, 1, 1, 0)}));
    asset->setProjections({ObjectKey{object_type::PointCloud, 4}, 2}, projections({projection(3, 3, 4, 1)}));
    asset->setProjections({ObjectKey{object_type::PointCloud, 4}, 1}, projections({projection(5, 5, 5, 2)}));
    // Each block is written to an archive of its own beside the container: this one, with two
    // entries for camera 12, becomes points0.zip and the next becomes points1.zip.
    auto first = std::make_shared<KeypointBlock>();
    first->setKeypoints(KeypointKey{object_type::Camera, 12, 1, false}, std::make_shared<BytesKeypoints>("camera"));
    first->setKeypoints(KeypointKey{object_type::Camera, 12, 1, true}, std::make_shared<BytesKeypoints>("chosen"));
    auto second = std::make_shared<KeypointBlock>();
    second->setKeypoints(KeypointKey{object_type::PointCloud, 4, 2, false}, std::make_shared<BytesKeypoints>("scan"));
    asset->addKeypointBlock(first);
    asset->addKeypointBlock(second);
    asset->setMetaValue("MatchPhotos/downscale", "1");
    return asset;
}

template <class Record>
bool sameBytes(const std::vector<Record>& a, const std::vector<Record>& b) {
    // Compares raw memory, which needs records that can be copied as plain bytes. The size is
    // checked first, and empty vectors are settled before memcmp, since their data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

// Writes a container with the given index and members.
void writeArchive(const std::string& path, const std::string& index,
                  const std::vector<std::pair<std::string, std::string>>& members = {}) {
    ZipWriter writer;
    writer.open(path);
    for (const auto& [name, data] : members) writer.addFile(name, data, false);
    writer.addFile("doc.xml", index);
    writer.close();
}

}  // namespace

// Follows one asset through a store, a lazy reopening, a store with nothing to do, and a store to
// a new place that has to fetch payloads still on disk.
TEST(TiePointContainer, StoresReopensLazilyAndRoundTripsEveryPayload) {
    // Bound to a name so that it lasts until the end of the test; a temporary would be gone after
    // this statement.
    KeypointFactoryScope keypoints;
    TempDir dir;
    const std::string container = dir.file("point_cloud/point_cloud.zip");
    auto asset = sampleAsset();
    // The point_cloud folder does not exist yet, so writing has to make it.
    asset->writeContainer(container, nullptr, silent);
    EXPECT_FALSE(asset->isModified());
    EXPECT_EQ(asset->path(), container);
    EXPECT_TRUE(pathExists(dir.file("point_cloud/points0.zip")));
    EXPECT_TRUE(pathExists(dir.file("point_cloud/points1.zip")));
    // A finished write leaves no temporary file next to the container.
    EXPECT_FALSE(pathExists(container + ".tmp"));

    // Members stored, the index last; every PLY body holds the records its header declares.
    const std::string script = dir.file("members.py");
    testing_support::writeFileBytes(script, kListMembers);
    const auto listed = runCommand(std::string(systemPython()) + " " + script + " " + container);
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    // After the name come the compression method, the record count declared in the PLY header and
    // the count numpy found in the body. The last two must agree. points0.ply has 3 although the
    // component was given 4 records, since the invalid one is left out.
    EXPECT_EQ(listed.output,
              "tracks.ply 0 6 6\npoints0.ply 0 3 3\npoints3.ply 0 2 2\np12.ply 0 2 2\nq12.ply 0 1 1\n"
              "e4.ply 0 1 1\nd4.ply 0 1 1\ndoc.xml 0\n");
    const auto blocks =
        runCommand(std::string(systemPython()) + " " + script + " " + dir.file("point_cloud/points0.zip"));
    // Inside a block the keypoints are stored and the index is deflated, unlike the main
    // container, where the index is stored as well.
    EXPECT_EQ(blocks.output, "c12.kpt 0\ns12.kpt 0\ndoc.xml 8\n");

    ZipReader reader;
    reader.open(container);
    std::string text;
    reader.readMember("doc.xml", text);
    const auto root = parseXml(text);
    EXPECT_EQ(root->attribute("version"), "2.3.0");
    // Flattens the index to one line per element. An absent attribute adds an empty string, so a
    // missing keypoint type shows up as two spaces in a row. Cameras leave out type 1 and point
    // clouds type 2, which makes those the values a reader has to assume.
    std::vector<std::string> described;
    for (const DocNode* node : root->children())
        described.push_back(node->name() + " " + node->attribute("component_id") + node->attribute("camera_id") +
                            node->attribute("dense_cloud_id") + " " + node->attribute("count") + " " +
                            node->attribute("keypoint_type") + " " + node->attribute("path"));
    // A points member counts the records it holds: the invalid one is not written.
    EXPECT_EQ(described, (std::vector<std::string>{"params    ", "tracks  6  tracks.ply", "points 0 3  points0.ply",
                                                   "points 3 2  points3.ply", "projections 12 2  p12.ply",
                                                   "projections 12 1 2 q12.ply", "projections 4 1 1 e4.ply",
                                                   "projections 4 1  d4.ply", "keypoints    ", "meta    "}));

    // Opening reads the index only; each payload is read when it is first asked for.
    auto reopened = std::make_shared<TiePoints>(container);
    reopened->load(silent);
    EXPECT_TRUE(reopened->isLoaded());
    EXPECT_FALSE(reopened->isModified());
    EXPECT_EQ(reopened->tracksUnloaded()->state(), TiePoints::OnDisk);
    // Answered from the count in the index: the tracks are still on disk, as the line before
    // shows.
    EXPECT_EQ(reopened->trackCount(), 6u);
    EXPECT_EQ(reopened->componentPointsUnloaded(0)->state(), TiePoints::OnDisk);
    // The sets hold 2 + 1 + 1 + 1 = 5 projections for 6 tracks. The counts in the index are enough
    // for this as well.
    EXPECT_EQ(reopened->projectionsPerTrack(), 5.0 / 6.0);
    EXPECT_EQ(reopened->meta().value("MatchPhotos/downscale"), "1");

    // tracks() reads the member on this first call and keeps it, which turns the state to Loaded.
    // The Unloaded accessors give the entry as it is and cause no read.
    EXPECT_EQ(reopened->tracks()->colors.bytes, asset->tracksUnloaded()->colors.bytes);
    EXPECT_EQ(reopened->tracksUnloaded()->state(), TiePoints::Loaded);
    const auto restored = reopened->componentPoints(0);
    ASSERT_EQ(restored->records.size(), 3u);
    // Track 1 belonged to the invalid record and is gone for good; a round trip does not keep such
    // records. The weight 0.5 of track 2 has moved up to index 1 and is found in the fourth
    // coordinate.
    EXPECT_EQ(trackIds(restored->records), (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(restored->records[1].coord[3], 0.5f);
    EXPECT_TRUE(sameBytes(reopened->componentPoints(3)->records, asset->componentPointsUnloaded(3)->records));
    for (const ProjectionKey& key : asset->projectionKeys()) {
        // The second argument decides whether the asset keeps what was read. With false the caller
        // gets a set of its own, so going through all keys does not fill the memory of the asset.
        const auto stored = reopened->projections(key, false, nullptr);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(sameBytes(stored->records, asset->projectionsUnloaded(key)->records)) << key.owner.key;
        // A private read leaves the asset's entry on disk.
        EXPECT_EQ(reopened->projectionsUnloaded(key)->state(), TiePoints::OnDisk);
    }
    EXPECT_EQ(payloadOf(reopened->keypoints(KeypointKey{object_type::Camera, 12, 1, true})), "chosen");
    EXPECT_EQ(payloadOf(reopened->keypoints(KeypointKey{object_type::PointCloud, 4, 2, false})), "scan");

    // Nothing changed: storing again at the same place touches nothing, at another place writes it whole.
    const std::string stamp = reopened->meta().value("Info/LastSavedDateTime");
    // A write would set a new save time, so the unchanged stamp shows that the call returned
    // early.
    reopened->writeContainer(container, nullptr, silent);
    EXPECT_EQ(reopened->meta().value("Info/LastSavedDateTime"), stamp);
    const std::string moved = dir.file("copy/point_cloud.zip");
    // Most projections are still on disk at this point. They have to be taken from the old
    // container while the new one is written, and the keypoint archives have to move along with
    // it.
    reopened->writeContainer(moved, nullptr, silent);
    EXPECT_TRUE(pathExists(dir.file("copy/points0.zip")));
    auto third = std::make_shared<TiePoints>(moved);
    third->load(silent);
    EXPECT_EQ(payloadOf(third->keypoints(KeypointKey{object_type::Camera, 12, 1, false})), "camera");
    EXPECT_TRUE(sameBytes(third->projections({ObjectKey{object_type::PointCloud, 4}, 2}, true, nullptr)->records,
                          asset->projectionsUnloaded({ObjectKey{object_type::PointCloud, 4}, 2})->records));
}

// The version is the lowest that can express the content. What matters is not how many components
// there are but whether one has a key other than 0: component 5 alone already needs 1.7.0.
// Keypoint type 2 on a camera raises it to 2.3.0.
TEST(TiePointContainer, VersionFollowsComponentsAndKeypointTypes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<Object::key_t> components;
        std::uint32_t cameraKeypointType;
        const char* version;
    };
    const Case cases[] = {
        {"one", {0}, 1, "1.2.0"}, {"other", {5}, 1, "1.7.0"}, {"two", {0, 1}, 1, "1.7.0"}, {"laser", {0}, 2, "2.3.0"}};
    for (const Case& c : cases) {
        auto asset = std::make_shared<TiePoints>();
        for (Object::key_t key : c.components) asset->setComponentPoints(key, points({point(0, 0, 0, 0)}));
        // The set is empty, so the key alone is enough to decide the version.
        asset->setProjections({ObjectKey{object_type::Camera, 1}, c.cameraKeypointType}, projections({}));
        const std::string path = dir.file(std::string(c.name) + "/point_cloud.zip");
        asset->writeContainer(path, nullptr, silent);
        ZipReader reader;
        reader.open(path);
        std::string text;
        reader.readMember("doc.xml", text);
        EXPECT_EQ(parseXml(text)->attribute("version"), c.version) << c.name;
    }
}

// Separates two moments of failure. A wrong root, a newer version, an absent member or a path
// leading out of the folder stops load(); a member with too little data is noticed when its
// payload is asked for.
TEST(TiePointContainer, RefusesBadContainersWithClearErrors) {
    TempDir dir;
    std::ostringstream body;
    auto many = points({point(1, 2, 3, 0)});
    // Takes a PLY from the real exporter, so that the header is right in all but the count changed
    // below.
    points_export_ply(many.get(), silent, body);
    std::string truncated = body.str();
    const std::string declared = "element vertex 1\n";
    // The header now promises 10^12 records while the body still holds one. If the exporter wrote
    // the count line differently, find() would return npos and replace() would throw, so the test
    // cannot quietly go on with an unchanged file.
    truncated.replace(truncated.find(declared), declared.size(), "element vertex 1000000000000\n");
    // Left without its closing tag, which the users of this string add.
    const std::string index =
        "<point_cloud version=\"1.2.0\"><points component_id=\"0\" path=\"points0.ply\" count=\"1\"/>";

    struct Case {
        const char* name;
        std::string document;
        std::vector<std::pair<std::string, std::string>> members;
        const char* message;
    };
    // In the last case the error comes while the index is read, before any keypoints are asked
    // for.
    const std::vector<Case> cases = {
        {"root", "<document version=\"1.2.0\"/>", {}, "Invalid document"},
        {"newer", "<point_cloud version=\"99.0.0\"/>", {}, "Unsupported project version"},
        {"missing member", index + "</point_cloud>", {}, "Can't find file: points0.ply"},
        {"outside",
         "<point_cloud><keypoints><block path=\"../../other/points0.zip\"/></keypoints></point_cloud>",
         {},
         "Path outside of the asset folder: ../../other/points0.zip"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + "/point_cloud.zip");
        // The archive is written directly here and not by the asset, so its folder is made first.
        filesystem::createDirectories(filesystem::parentPath(path));
        writeArchive(path, c.document, c.members);
        auto asset = std::make_shared<TiePoints>(path);
        try {
            asset->load(silent);
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // A failed load must leave the asset unloaded, so that nobody takes it for an empty set of
        // tie points.
        EXPECT_FALSE(asset->isLoaded()) << c.name;
    }

    // A count beyond the member's data fails the read of that member, and the set stays on disk.
    const std::string path = dir.file("count/point_cloud.zip");
    filesystem::createDirectories(dir.file("count"));
    writeArchive(path, index + "</point_cloud>", {{"points0.ply", truncated}});
    auto asset = std::make_shared<TiePoints>(path);
    // Succeeds, because the index and the member are both there and the body is not looked at yet.
    asset->load(silent);
    // The inner handler compares the message and throws on, so that EXPECT_THROW can check the
    // type as well. The error names the container and not the member.
    EXPECT_THROW(
        {
            try {
                asset->componentPoints(0);
            } catch (const file_io_error& e) {
                EXPECT_EQ(std::string(e.what()), "Can't load points: " + path);
                throw;
            }
        },
        file_io_error);
    // The entry is left as it was before the attempt, not marked as loaded with part of its
    // records.
    EXPECT_EQ(asset->componentPointsUnloaded(0)->state(), TiePoints::OnDisk);
}

// A first store has no path to go by and derives one from the saved frame. The same call fails for
// a frame whose document has never been saved.
TEST(TiePointContainer, FirstStoreInAFrameMakesTheAssetFolder) {
    TempDir dir;
    auto document = Workspace::create();
    document->setPath(dir.file("site.qlx"));
    document->setFilesPath(dir.file("site.files/project.zip"));
    auto chunk = document->addChunk();
    ASSERT_TRUE(document->lock(false));
    document->save(silent);
    auto frame = chunk->frameAt(0);
    // Takes the plain folder name in advance. The asset must not write into a folder that it did
    // not make, so it moves on to point_cloud.1.
    filesystem::createDirectory(filesystem::parentPath(frame->path()) + "/point_cloud");

    auto asset = std::make_shared<TiePoints>();
    asset->setTracks(tracks(2));
    frame->setTiePoints(asset);
    asset->store(silent);
    EXPECT_EQ(asset->path(), filesystem::parentPath(frame->path()) + "/point_cloud.1/point_cloud.zip");
    EXPECT_TRUE(pathExists(asset->path()));
    // The frame was saved before it had this asset, so it has to be saved again to record where
    // the asset is.
    EXPECT_TRUE(frame->isModified());

    auto orphan = std::make_shared<TiePoints>();
    auto unsavedDocument = Workspace::create();
    auto unsaved = unsavedDocument->addChunk()->frameAt(0);
    unsaved->setTiePoints(orphan);
    EXPECT_THROW(orphan->store(silent), file_io_error);
}
