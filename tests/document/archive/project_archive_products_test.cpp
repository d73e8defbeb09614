#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <tuple>

#include "core/file_system.h"
#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/depth_maps.h"
#include "document/depth_maps_block.h"
#include "document/document_fixture.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/masks.h"
#include "document/mesh_fixture.h"
#include "document/mesh_model.h"
#include "document/photo.h"
#include "document/point_cloud.h"
#include "document/point_cloud_test_store.h"
#include "document/project_archive.h"
#include "document/sensor.h"
#include "document/texture.h"
#include "camera/vignetting.h"
#include "document/tie_points.h"
#include "document/tie_points_fixture.h"
#include "document/trajectory.h"
#include "document/trajectory_data.h"
#include "document/workspace.h"
#include "support/test_support.h"
#include "archive_helpers.h"

namespace {

using testing_support::TempDir;
using archive_helpers::load;
using archive_helpers::python;
using archive_helpers::save;

std::string text(const shared_buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

shared_buffer png(int seed) {
    typed_image<std::uint8_t> image(9, 5, 1);
    for (std::uint64_t y = 0; y < image.height; ++y)
        for (std::uint64_t x = 0; x < image.width; ++x) image.at(x, y, 0) = std::uint8_t((x * 13 + y * 7 + seed) % 256);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    return encodeMask(image);
}

// A 2 x 1 little-endian PFM image.
std::string pfm(float a, float b) {
    std::string bytes = "Pf\n2 1\n-1.0\n";
    bytes.append(reinterpret_cast<const char*>(&a), 4);
    bytes.append(reinterpret_cast<const char*>(&b), 4);
    return bytes;
}

std::shared_ptr<DepthMap> depthRecord(const std::string& data, double f) {
    auto record = std::make_shared<DepthMap>();
    record->depthData = data;
    record->calibration = Calibration(1, 40, 30);
    record->calibration.f = f;
    return record;
}

// Every product an archive carries beside doc.xml, in the first chunk's frame: default and keyed depth
// maps (two levels), a cloud, a masked and moved trajectory, a model with two textures of which one has
// two pages, and a camera track over a keyframe.
struct ProductScene {
    ProductScene() {
        document_fixture::fill(document);
        chunk = document->chunkAt(0);
        frame = chunk->frameAt(0);
        const auto camera0 = chunk->cameraAt(0)->key(), camera1 = chunk->cameraAt(1)->key();

        depthMaps = std::make_shared<DepthMaps>();
        frame->setDepthMaps(depthMaps);
        depthMaps->setDepthMap(camera0, 0, depthRecord(pfm(1.5f, 2.5f), 31.25));
        depthMaps->setDepthMap(camera0, 1, depthRecord(pfm(3.5f, 4.5f), 15.5));
        depthMaps->setDepthMap(camera1, 0, depthRecord("no known format", 7));
        MetaData depthMeta;
        depthMeta.setValue("BuildDepthMaps/downscale", "4");
        depthMaps->setMeta(depthMeta);
        auto keyed = std::make_shared<DepthMaps>();
        chunk->addAssetWithKey(object_type::DepthMaps, 6, nullptr)->setLabel("second depth");
        frame->setDepthMapsByKey(6, keyed);
        keyed->setDepthMap(camera1, 0, depthRecord(pfm(9, 8), 2));

        cloud = std::make_shared<PointCloud>();
        auto tile = std::make_shared<PointCloud::Tile>();
        tile->data = test_store::sampleCloud().serialize();
        cloud->addTile(tile);
        matrix4x4<double> move = matrix4x4<double>::identity();
        move.m[3] = 0.1;
        move.m[11] = 1e-17;
        cloud->setTransformRecord(move);
        cloud->setDataType(8);
        cloud->setBands({"Red", "Green", "Blue"});
        cloud->setCrs(CoordinateSystem(4326));
        frame->setPointCloud(cloud);
        cloud->updateStatistics(ProgressCallback());
        chunk->assetBase(object_type::PointCloud, cloud->key())->setLabel("dense one");

        trajectory = std::make_shared<Trajectory>();
        auto data = std::make_shared<TrajectoryData>();
        for (int i = 0; i < 5; ++i) {
            TrajectoryPosition position;
            position.time = 10 + i * 0.5;
            position.location = vector3<double>{double(i), 2.0 * i, -1.0};
            data->positions.push_back(position);
        }
        trajectory->setPositions(data);
        trajectory->setMask(std::make_shared<Trajectory::IndexSet>(
            std::vector<Trajectory::IndexSet::Range>{{1, 3}, {4, 5}}));
        matrix4x4<double> shift = matrix4x4<double>::identity();
        shift.m[7] = 250;
        trajectory->setTransform(shift);
        frame->setTrajectory(trajectory);

        model = std::make_shared<MeshModel>();
        model->setData(mesh_fixture::grid(2, 0.5f, true, false, 2));
        const auto diffuse = model->addTexture(Texture::Diffuse);
        model->setTexturePage(diffuse->key(), 0, png(1));
        model->setTexturePage(diffuse->key(), 1, png(2));
        const auto normals = model->addTexture(Texture::Normals);
        normals->setLabel("bumps");
        model->setTexturePage(normals->key(), 0, png(3));
        frame->setModel(model);

        // Sensor content beyond size and calibration: bands, data type, black level and the antenna.
        const auto sensor = chunk->sensorAt(0);
        sensor->setBands({"Red", "Green", "Blue"});
        sensor->setDataType(4);
        sensor->setBlackLevel({16, 16.5, 17});
        Antenna antenna;
        antenna.location.reference = vector3<double>{0.25, -0.5, 1.125};
        antenna.location.hasReference = true;
        antenna.location.fixed = false;
        sensor->setAntenna(antenna);
        for (const auto& camera : frame->cameras())
            camera->setPhoto(std::make_shared<Photo>("/photos/" + camera->cameraBase()->label() + ".jpg"));
        auto keyframe = chunk->addCamera();
        keyframe->setType(1);
        keyframe->setLabel("key");
        track = chunk->addCameraTrack();
        track->setLabel("fly-through");
        track->setKeyframes(KeyList{keyframe->key()});
        chunk->setActiveCameraTrackKey(track->key());
    }

    std::shared_ptr<Workspace> document = Workspace::create();
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Frame> frame;
    std::shared_ptr<DepthMaps> depthMaps;
    std::shared_ptr<PointCloud> cloud;
    std::shared_ptr<Trajectory> trajectory;
    std::shared_ptr<MeshModel> model;
    std::shared_ptr<CameraTrack> track;
};

TEST(ProjectArchiveProducts, EveryProductReloadsEqualAndMembersAreTheSourceBytes) {
    TempDir dir;
    test_store::install();
    mesh_fixture::FakeModelLibraries libraries;
    ProductScene scene;
    const std::string path = dir.file("products.qlz");
    ASSERT_TRUE(save(scene.document, path, ""));

    const auto reopened = load(path);
    const auto chunk = reopened->chunkAt(0);
    const auto frame = chunk->frameAt(0);
    const auto camera0 = chunk->cameraAt(0)->key(), camera1 = chunk->cameraAt(1)->key();

    const auto depth = frame->depthMaps();
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->levelCount(), 2u);
    EXPECT_EQ(depth->depthMap(camera0, 1)->depthData, pfm(3.5f, 4.5f));
    EXPECT_EQ(depth->depthMap(camera0, 1)->calibration.f, 15.5);
    EXPECT_EQ(depth->depthMap(camera1, 0)->depthData, "no known format");
    EXPECT_EQ(depth->meta().value("BuildDepthMaps/downscale"), "4");
    const auto keyed = frame->depthMapsByKey(6);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->depthMap(camera1, 0)->depthData, pfm(9, 8));
    EXPECT_EQ(chunk->assetBase(object_type::DepthMaps, 6)->label(), "second depth");

    const auto cloud = frame->pointCloud();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->firstTile()->data, test_store::sampleCloud().serialize());
    EXPECT_EQ(cloud->pointCount(), scene.cloud->pointCount());
    EXPECT_EQ(cloud->transform().m[3], 0.1);
    EXPECT_EQ(cloud->transform().m[11], 1e-17);
    EXPECT_EQ(cloud->dataType(), 8);
    EXPECT_EQ(cloud->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    EXPECT_TRUE(cloud->crs().isValid());
    EXPECT_EQ(chunk->assetBase(object_type::PointCloud, cloud->key())->label(), "dense one");

    const auto trajectory = frame->trajectory();
    ASSERT_TRUE(trajectory);
    ASSERT_EQ(trajectory->pointCount(), 5);
    EXPECT_EQ(trajectory->positions()->positions[4].location.y, 8.0);
    EXPECT_EQ(trajectory->positions()->positions[2].time, 11.0);
    ASSERT_TRUE(trajectory->mask());
    EXPECT_EQ(trajectory->mask()->ranges(), scene.trajectory->mask()->ranges());
    EXPECT_EQ(trajectory->transform().m[7], 250.0);

    const auto model = frame->model();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->faceCount(), scene.model->faceCount());
    EXPECT_EQ(model->data()->vertices.size(), scene.model->data()->vertices.size());
    const auto textures = model->textures();
    ASSERT_EQ(textures.size(), 2u);
    EXPECT_EQ(textures[1]->type(), static_cast<int>(Texture::Normals));
    EXPECT_EQ(textures[1]->label(), "bumps");
    EXPECT_EQ(model->texturePageSet(textures[0]->key()), (std::set<std::uint64_t>{0, 1}));
    EXPECT_EQ(text(model->texturePageData(textures[0]->key(), 1)), text(png(2)));

    const auto sensor = chunk->sensorAt(0);
    EXPECT_EQ(sensor->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    EXPECT_EQ(sensor->dataType(), 4);
    EXPECT_EQ(sensor->blackLevel(), (std::vector<double>{16, 16.5, 17}));
    EXPECT_TRUE(sensor->antenna().location.hasReference);
    EXPECT_EQ(sensor->antenna().location.reference.z, 1.125);
    EXPECT_FALSE(sensor->antenna().location.fixed);

    const auto tracks = chunk->cameraTracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->label(), "fly-through");
    EXPECT_EQ(tracks[0]->keyframes(), scene.track->keyframes());
    EXPECT_EQ(chunk->activeCameraTrackKey(), tracks[0]->key());

    // An independent reader sees the members under their names, with the bytes of their sources.
    testing_support::writeFileBytes(dir.file("page.bin"), text(png(2)));
    testing_support::writeFileBytes(dir.file("cloud.bin"), test_store::sampleCloud().serialize());
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "z = zipfile.ZipFile('" + path + "')\n"
        "assert z.testzip() is None\n"
        "names = z.namelist()\n"
        "assert names[0] == 'doc.xml'\n"
        "for n in ['depth0.pfm', 'depth1.pfm', 'depth2', 'depth3.pfm', 'dense_points0.oc3', 'trajectory0.ply',\n"
        "          'model0.ply', 'model0_0_0.png', 'model0_0_1.png', 'model0_1.png']:\n"
        "    assert n in names, (n, names)\n"
        "assert z.read('depth1.pfm').startswith(b'Pf\\n2 1\\n')\n"
        "assert z.read('model0_0_1.png') == open('" + dir.file("page.bin") + "', 'rb').read()\n"
        "assert z.read('dense_points0.oc3') == open('" + dir.file("cloud.bin") + "', 'rb').read()\n"
        "assert z.read('trajectory0.ply').startswith(b'ply')\n"
        "frame = ET.fromstring(z.read('doc.xml')).find('chunks/chunk/frames/frame')\n"
        "order = [c.tag for c in frame]\n"
        "assert order.index('depth_maps') < order.index('trajectory') < order.index('dense_cloud') < order.index('model'), order\n"
        "maps = frame.findall('depth_maps')\n"
        "assert [m.get('id') for m in maps] == ['0', '6'], [m.get('id') for m in maps]\n"
        "assert [(d.get('level'), d.get('path')) for d in maps[0].findall('depth_map')] == "
        "[('0', 'depth0.pfm'), ('1', 'depth1.pfm'), ('0', 'depth2')]\n"
        "assert maps[0].find('depth_map/calibration') is not None\n"
        "mask = frame.find('trajectory/mask')\n"
        "assert [(i.get('first'), i.get('last')) for i in mask] == [('1', '3'), ('4', '5')]\n"
        "cloud = frame.find('dense_cloud')\n"
        "numbers = cloud.find('transform').text.split()\n"
        "assert len(numbers) == 16 and all(n == '%.17g' % float(n) for n in numbers), numbers\n"
        "assert cloud.find('params/dataType').text == 'float32'\n"
        "assert [b.get('label') for b in cloud.findall('params/bands/band')] == ['Red', 'Green', 'Blue']\n"
        "model = frame.find('model')\n"
        "assert model.find('mesh').get('path') == 'model0.ply'\n"
        "t = model.findall('textures/texture')\n"
        "assert [(x.get('type'), x.get('active')) for x in t] == [('diffuse', 'true'), ('normals', 'true')]\n"
        "assert [(p.get('id'), p.get('path')) for p in t[0].findall('page')] == "
        "[('0', 'model0_0_0.png'), ('1', 'model0_0_1.png')]\n"
        "assert [(p.get('id'), p.get('path')) for p in t[1].findall('page')] == [(None, 'model0_1.png')]\n"
        "chunk = ET.fromstring(z.read('doc.xml')).find('chunks/chunk')\n"
        "assert [x.get('label') for x in chunk.findall('camera_tracks/camera_track')] == ['fly-through']\n"
        "assert chunk.find('dense_clouds/dense_cloud').get('label') == 'dense one'\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

// Older versions: one product of each kind, without keys; no trajectories before 2.0.0, no texture lists
// before 1.6.0, no cloud parameters before 1.3.0 and ".oct" names before 1.2.0; before frames the products
// live in chunk-level elements (depth maps in the camera entries of 0.9.x, none in 0.8.5).
TEST(ProjectArchiveProducts, OlderVersionsWriteWhatTheirReadersKnow) {
    TempDir dir;
    test_store::install();
    mesh_fixture::FakeModelLibraries libraries;
    ProductScene scene;
    ASSERT_EQ(scene.chunk->defaultAssetKey(object_type::DepthMaps), scene.depthMaps->key());
    const auto camera0 = scene.chunk->cameraAt(0)->key();
    std::string list;
    for (const std::string version :
         {"0.8.5", "0.9.0", "0.9.1", "1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.5.0", "1.6.0", "2.0.0"}) {
        const std::string path = dir.file("v" + version + ".qlz");
        ASSERT_TRUE(save(scene.document, path, version)) << version;
        list += "'" + path + "',";

        const auto reopened = load(path);
        const auto frame = reopened->chunkAt(0)->frameAt(0);
        if (version == "0.8.5") {
            EXPECT_FALSE(frame->depthMaps());
        } else {
            ASSERT_TRUE(frame->depthMaps()) << version;
            EXPECT_EQ(frame->allDepthMaps().size(), version < std::string("1.4.0") ? 1u : 2u) << version;
            EXPECT_EQ(frame->depthMaps()->levelCount(), version < std::string("1.5.0") ? 1u : 2u) << version;
            EXPECT_EQ(frame->depthMaps()->depthMap(camera0, 0)->depthData, pfm(1.5f, 2.5f)) << version;
            // Only 0.9.0 leaves the calibration out.
            EXPECT_EQ(frame->depthMaps()->depthMap(camera0, 0)->calibration.f, version == "0.9.0" ? 0.0 : 31.25)
                << version;
        }
        EXPECT_EQ(static_cast<bool>(frame->pointCloud()), version >= std::string("1.0.0")) << version;
        if (frame->pointCloud()) EXPECT_EQ(frame->pointCloud()->pointCount(), scene.cloud->pointCount()) << version;
        EXPECT_EQ(static_cast<bool>(frame->trajectory()), version >= std::string("2.0.0")) << version;
        ASSERT_TRUE(frame->model()) << version;
        EXPECT_EQ(frame->model()->faceCount(), scene.model->faceCount()) << version;
        // Before texture lists only the diffuse texture travels, its pages intact.
        const auto textures = frame->model()->textures();
        EXPECT_EQ(textures.size(), version < std::string("1.6.0") ? 1u : 2u) << version;
        EXPECT_EQ(frame->model()->texturePageSet(textures.at(0)->key()).size(), 2u) << version;
    }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "for path in [" + list + "]:\n"
        "    z = zipfile.ZipFile(path)\n"
        "    root = ET.fromstring(z.read('doc.xml'))\n"
        "    t = tuple(int(p) for p in root.get('version').split('.'))\n"
        "    if t < (1, 1, 0):\n"
        "        chunk = root.find('chunk')\n"
        "        assert root.find('chunk/frames') is None\n"
        "        depth = [d.get('path') for d in chunk.iter('depth')]\n"
        "        assert bool(depth) == (t in [(0, 9, 0), (0, 9, 1)]), (t, depth)\n"
        "        assert (chunk.find('depth_maps') is not None) == (t == (1, 0, 0)), t\n"
        "        assert (chunk.find('dense_cloud') is not None) == (t == (1, 0, 0)), t\n"
        "        if t == (1, 0, 0):\n"
        "            assert len(chunk.findall('depth_maps/frame')) == 3 and len(chunk.findall('dense_cloud/frame')) == 3\n"
        "            assert [len(f) for f in chunk.findall('dense_cloud/frame')][1:] == [0, 0]\n"
        "        model = chunk.find('model')\n"
        "        assert (model.find('mesh') is not None) == (t == (0, 8, 5)), t\n"
        "        for name in [p.get('path') for p in chunk.iter() if p.tag in ('depth', 'depth_map', 'points', 'mesh', 'texture')]:\n"
        "            assert name in z.namelist(), (t, name)\n"
        "        continue\n"
        "    frame = root.find('chunks/chunk/frames/frame')\n"
        "    assert (frame.find('trajectory') is not None) == (t >= (2, 0, 0)), t\n"
        "    assert (frame.find('dense_cloud/params') is not None) == (t >= (1, 3, 0)), t\n"
        "    points = frame.find('dense_cloud/points').get('path')\n"
        "    assert points == ('dense_points0.oc3' if t >= (1, 2, 0) else 'dense_points0.oct'), (t, points)\n"
        "    assert points in z.namelist()\n"
        "    assert (frame.find('dense_cloud').get('id') is not None) == (t >= (1, 4, 0)), t\n"
        "    model = frame.find('model')\n"
        "    assert (model.find('textures') is not None) == (t >= (1, 6, 0)), t\n"
        "    if t < (1, 6, 0):\n"
        "        assert [(x.get('id'), x.get('path')) for x in model.findall('texture')] == "
        "[('0', 'model0_0.png'), ('1', 'model0_1.png')], t\n"
        "    chunk = root.find('chunks/chunk')\n"
        "    assert (chunk.find('camera_tracks') is not None) == (t >= (1, 5, 0)), t\n"
        "    assert (chunk.find('dense_clouds') is not None) == (t >= (1, 4, 0)), t\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

std::string archiveWith(const TempDir& dir, const std::string& frameContent) {
    const std::string path = dir.file("hand.qlz");
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<document version=\"2.2.0\"><chunks next_id=\"1\">"
        "<chunk id=\"0\" label=\"c\" enabled=\"true\"><sensors next_id=\"1\"><sensor id=\"0\" label=\"s\" type=\"frame\">"
        "<resolution width=\"40\" height=\"30\"/></sensor></sensors><cameras next_id=\"4\">"
        "<camera id=\"3\" sensor_id=\"0\" label=\"a\"/><camera id=\"5\" sensor_id=\"0\" label=\"b\"/></cameras>"
        "<frames next_id=\"1\"><frame id=\"0\">" +
        frameContent + "</frame></frames></chunk></chunks></document>";
    testing_support::writeFileBytes(dir.file("doc_source.xml"), doc);
    python("import zipfile\n"
           "z = zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED)\n"
           "z.write('" + dir.file("doc_source.xml") + "', 'doc.xml')\n"
           "z.writestr('d.pfm', b'Pf\\n1 1\\n-1\\n\\x00\\x00\\x80\\x3f')\n"
           "z.writestr('t.ply', b'ply\\nformat binary_little_endian 1.0\\nend_header\\n')\n"
           "z.close()\n");
    return path;
}

// Hand-written frame elements: ids and their fallbacks, mask intervals joined, elements without data
// ignored, and dangling camera ids refused without touching the document.
TEST(ProjectArchiveProducts, HandWrittenElementsReadAsTheirAttributesSay) {
    TempDir dir;
    {
        const auto document = load(archiveWith(
            dir, "<depth_maps id=\"4\"><depth_map camera_id=\"3\" photo_id=\"5\" path=\"d.pfm\"/></depth_maps>"
                 "<depth_maps><meta><property name=\"a\" value=\"b\"/></meta></depth_maps>"
                 "<trajectory><points path=\"t.ply\"/><mask><interval first=\"0\" last=\"10\"/>"
                 "<interval first=\"5\" last=\"20\"/><interval first=\"20\" last=\"30\"/>"
                 "<interval first=\"40\" last=\"40\"/></mask></trajectory>"
                 "<dense_cloud><points/></dense_cloud>"
                 "<dense_cloud><points path=\"missing.oc3\"/><params><dataType>double</dataType></params></dense_cloud>"));
        const auto chunk = document->chunkAt(0);
        const auto frame = chunk->frameAt(0);
        ASSERT_EQ(frame->allDepthMaps().size(), 1u);
        const auto depth = frame->depthMapsByKey(4);
        ASSERT_TRUE(depth);
        // "photo_id" wins over "camera_id".
        EXPECT_EQ(depth->cameraKeys(), (KeySet{5}));
        EXPECT_EQ(depth->depthMap(5, 0)->depthData.size(), 14u);
        const auto trajectory = frame->trajectory();
        ASSERT_TRUE(trajectory && trajectory->mask());
        ASSERT_EQ(trajectory->mask()->ranges().size(), 1u);
        EXPECT_EQ(trajectory->mask()->ranges()[0].first, 0u);
        EXPECT_EQ(trajectory->mask()->ranges()[0].last, 30u);
        // The cloud without a path is not made; the one whose member is missing has no data.
        ASSERT_EQ(frame->pointClouds().size(), 1u);
        EXPECT_EQ(frame->pointClouds()[0]->dataType(), 0);
        EXPECT_FALSE(frame->pointClouds()[0]->firstTile());
    }
    auto document = Workspace::create();
    document_fixture::fill(document);
    const std::string before = document_fixture::dump(document);
    for (const auto& [content, message] : std::vector<std::pair<std::string, std::string>>{
             {"<depth_maps><depth_map path=\"d.pfm\"/></depth_maps>", "Invalid depth_map.camera_id: -1"},
             {"<depth_maps><depth_map camera_id=\"9\"/></depth_maps>", "Invalid depth_map.camera_id: 9"},
             {"<depth_maps><depth_map camera_id=\"3\" path=\"../d.pfm\"/></depth_maps>", "../d.pfm"},
             {"<trajectory><points path=\"t.ply\"/><mask><interval first=\"-1\"/></mask></trajectory>",
              "Invalid interval.first: -1"},
             {"<model><mesh path=\"m.ply\"/><textures><texture id=\"1\"/><texture id=\"1\"/></textures></model>",
              "Duplicate element keys not allowed"},
         }) {
        try {
            ProjectArchiveReader(document).read(archiveWith(dir, content), ProgressCallback());
            ADD_FAILURE() << content;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
        EXPECT_EQ(document_fixture::dump(document), before) << content;
    }
}

}  // namespace

namespace {

// The scene's two cameras as a rig: the first on the master sensor, the second its member on the slave.
std::pair<std::shared_ptr<CameraBase>, std::shared_ptr<CameraBase>> makeRig(tie_fixture::AlignedChunk& scene) {
    const auto master = scene.chunk->addSensor(nullptr);
    const auto slave = scene.chunk->addSensor(nullptr);
    slave->setMaster(master);
    slave->setLayerIndex(1);
    const auto lead = scene.chunk->cameraAt(0), follower = scene.chunk->cameraAt(1);
    lead->setSensor(master);
    follower->setSensor(slave);
    follower->setMaster(lead);
    return {lead, follower};
}

// Tie points travel in every version with frames; parameters only from 1.3.0, and before 1.4.0 the
// projections of a rig member name its master and its plane.
TEST(ProjectArchiveProducts, TiePointsOfOlderVersionsWithRigPlanes) {
    TempDir dir;
    tie_fixture::AlignedChunk scene(2);
    const auto [lead, follower] = makeRig(scene);
    auto tiePoints = std::make_shared<TiePoints>();
    tiePoints->setTracks(tie_fixture::tracks(3));
    tiePoints->setComponentPoints(scene.component->key(), tie_fixture::points({tie_fixture::point(1, 2, 3, 0)}));
    tiePoints->setCameraProjections(lead->key(), tie_fixture::projections({tie_fixture::projection(5, 6, 0)}));
    tiePoints->setCameraProjections(follower->key(), tie_fixture::projections({tie_fixture::projection(7, 8, 2)}));
    scene.install(tiePoints);
    scene.frame->camera(follower->key())->setPhoto(std::make_shared<Photo>("/photos/slave.jpg"));
    scene.frame->camera(lead->key())->setPhoto(std::make_shared<Photo>("/photos/master.jpg"));
    Vignetting vignetting;
    vignetting.bands.resize(1);
    std::array<double, 10> coefficients{};
    coefficients[3] = 0.25;
    vignetting.bands[0].setExponentCoefficients(coefficients);
    scene.frame->camera(follower->key())->setVignetting(vignetting);
    std::string list;
    for (const std::string version : {"1.1.0", "1.3.0", "1.4.0"}) {
        const std::string path = dir.file("tie" + version + ".qlz");
        ASSERT_TRUE(save(scene.document, path, version)) << version;
        list += "'" + path + "',";
        const auto reopened = load(path);
        const auto read = reopened->chunkAt(0)->frameAt(0)->tiePoints();
        ASSERT_TRUE(read) << version;
        EXPECT_EQ(read->trackCount(), 3u) << version;
        EXPECT_EQ(read->projectedCameras(), (KeySet{lead->key(), follower->key()})) << version;
        const auto projections = read->projectionsOfCamera(follower->key(), false, nullptr);
        ASSERT_EQ(projections->records.size(), 1u) << version;
        EXPECT_EQ(projections->records[0].track_id, 2u) << version;
        // The member's photo travels as the second plane of its master before 1.4.0.
        const auto slavePhoto = reopened->chunkAt(0)->frameAt(0)->camera(follower->key())->photo();
        ASSERT_TRUE(slavePhoto) << version;
        EXPECT_EQ(slavePhoto->path(), "/photos/slave.jpg") << version;
        EXPECT_EQ(reopened->chunkAt(0)->frameAt(0)->camera(follower->key())->vignetting(), vignetting) << version;
    }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "for path in [" + list + "]:\n"
        "    root = ET.fromstring(zipfile.ZipFile(path).read('doc.xml'))\n"
        "    t = tuple(int(p) for p in root.get('version').split('.'))\n"
        "    cloud = root.find('chunks/chunk/frames/frame/point_cloud')\n"
        "    assert (cloud.find('params') is not None) == (t >= (1, 3, 0)), t\n"
        "    planes = [p.get('plane') for p in cloud.findall('projections')]\n"
        "    assert planes == (['0', '1'] if t < (1, 4, 0) else [None, None]), (t, planes)\n"
        "    photos = [p.get('plane') for p in root.iter('photo')]\n"
        "    assert photos == (['0', '1'] if t < (1, 4, 0) else [None, None]), (t, photos)\n"
        "    ids = set(p.get('camera_id') for p in cloud.findall('projections'))\n"
        "    assert len(ids) == (1 if t < (1, 4, 0) else 2), (t, ids)\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace

namespace {

// Before frames the tie points live in one chunk-level element: every track with its point and colour in
// one points entry, and the projections per camera.
TEST(ProjectArchiveProducts, ChunkLevelTiePointsBeforeFrames) {
    TempDir dir;
    tie_fixture::AlignedChunk scene(2);
    for (const auto& camera : scene.frame->cameras())
        camera->setPhoto(std::make_shared<Photo>("/photos/" + std::to_string(camera->key()) + ".jpg"));
    auto tiePoints = std::make_shared<TiePoints>();
    tiePoints->setTracks(tie_fixture::tracks(3));
    tiePoints->setComponentPoints(scene.component->key(),
                                  tie_fixture::points({tie_fixture::point(1, 2, 3, 0), tie_fixture::point(4, 5, 6, 2)}));
    tiePoints->setCameraProjections(0, tie_fixture::projections({tie_fixture::projection(5, 6, 0)}));
    tiePoints->setCameraProjections(1, tie_fixture::projections({tie_fixture::projection(7.5f, 8, 2)}));
    scene.install(tiePoints);
    std::string list;
    for (const std::string version : {"0.8.5", "0.9.1", "1.0.0"}) {
        const std::string path = dir.file("chunk" + version + ".qlz");
        ASSERT_TRUE(save(scene.document, path, version)) << version;
        list += "'" + path + "',";
        const auto reopened = load(path);
        const auto read = reopened->chunkAt(0)->frameAt(0)->tiePoints();
        ASSERT_TRUE(read) << version;
        EXPECT_EQ(read->trackCount(), 3u) << version;
        EXPECT_EQ(read->tracks()->colors.toRgb8(), tiePoints->tracks()->colors.toRgb8()) << version;
        const auto cameras = reopened->chunkAt(0)->cameras();
        ASSERT_EQ(cameras.size(), 2u) << version;
        const auto projections = read->projectionsOfCamera(cameras[1]->key(), false, nullptr);
        ASSERT_TRUE(projections) << version;
        ASSERT_EQ(projections->records.size(), 1u) << version;
        EXPECT_EQ(projections->records[0].coord[0], 7.5f) << version;
        const auto points = read->componentPoints(reopened->chunkAt(0)->activeComponentKey());
        ASSERT_TRUE(points) << version;
        // One record per track; the track without a point comes back as an invalid one.
        std::size_t valid = 0;
        for (const auto& record : points->records) {
            if (!record.valid()) continue;
            ++valid;
            if (record.track_id == 2) EXPECT_EQ(record.coord[2], 6.0f) << version;
        }
        EXPECT_EQ(valid, 2u) << version;
    }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "for path in [" + list + "]:\n"
        "    z = zipfile.ZipFile(path)\n"
        "    root = ET.fromstring(z.read('doc.xml'))\n"
        "    t = tuple(int(p) for p in root.get('version').split('.'))\n"
        "    cloud = root.find('chunk/point_cloud')\n"
        "    assert cloud.find('tracks') is None and len(cloud.findall('points')) == 1, t\n"
        "    key = 'photo_id' if t == (0, 8, 5) else 'camera_id'\n"
        "    assert [p.get(key) for p in cloud.findall('projections')] == ['0', '1'], t\n"
        "    assert z.read(cloud.find('points').get('path')).startswith(b'ply')\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace

namespace {

// Before 1.4.0 a rig member has no camera element of its own, only a plane of its master. Its depth maps,
// and before frames its marker projections, ground control reference and chunk-level projections, still
// travel under the plane's id; from 1.1.0 its marker projections name the master and the plane. The
// chunk-level tie points carry every frame and are split again on reading.
TEST(ProjectArchiveProducts, OlderVersionsKeepRigMembersAndEveryFrame) {
    TempDir dir;
    tie_fixture::AlignedChunk scene(2);
    const auto [lead, follower] = makeRig(scene);
    CameraBase::Reference reference = follower->reference();
    reference.location = {10, 20, 30};
    reference.hasLocation = true;
    follower->setReference(reference);

    const auto second = scene.chunk->addFrame();
    const auto target = scene.chunk->addMarker();
    for (const auto& [camera, x] : {std::pair{lead, 11.0f}, std::pair{follower, 22.0f}}) {
        Marker::Projection projection;
        projection.x = x;
        projection.y = 5;
        projection.valid = true;
        scene.frame->marker(target->key())->setProjection(camera->key(), projection);
    }
    const auto tiePointsOf = [&](int tracks, std::uint32_t leadTrack, std::uint32_t followerTrack) {
        auto tiePoints = std::make_shared<TiePoints>();
        tiePoints->setTracks(tie_fixture::tracks(tracks));
        tiePoints->setComponentPoints(scene.component->key(),
                                      tie_fixture::points({tie_fixture::point(1, 2, 3, leadTrack)}));
        tiePoints->setCameraProjections(lead->key(), tie_fixture::projections({tie_fixture::projection(5, 6, leadTrack)}));
        tiePoints->setCameraProjections(follower->key(),
                                        tie_fixture::projections({tie_fixture::projection(7, 8, followerTrack)}));
        return tiePoints;
    };
    scene.frame->setTiePoints(tiePointsOf(3, 0, 2));
    second->setTiePoints(tiePointsOf(2, 1, 0));
    auto depthMaps = std::make_shared<DepthMaps>();
    scene.frame->setDepthMaps(depthMaps);
    for (const auto& camera : {lead, follower}) {
        auto depthMap = std::make_shared<DepthMap>();
        depthMap->depthData = "depth of " + std::to_string(camera->key());
        depthMaps->setDepthMap(camera->key(), 0, depthMap);
    }

    std::string list;
    for (const std::string version : {"1.0.0", "1.1.0", "1.3.0"}) {
        const std::string path = dir.file("rig" + version + ".qlz");
        ASSERT_TRUE(save(scene.document, path, version)) << version;
        list += "'" + path + "',";
        const auto chunk = load(path)->chunkAt(0);
        ASSERT_EQ(chunk->frameCount(), 2u) << version;
        const auto camera = chunk->camera(follower->key());
        ASSERT_TRUE(camera && camera->isSlave()) << version;
        // From 1.1.0 references live in the camera elements, which a rig member does not have.
        if (version == "1.0.0") {
            EXPECT_TRUE(camera->reference().hasLocation) << version;
            EXPECT_EQ(camera->reference().location[2], 30) << version;
        }
        const auto marker = chunk->frameAt(0)->marker(target->key());
        ASSERT_TRUE(marker) << version;
        EXPECT_EQ(marker->projection(follower->key()).x, 22.0f) << version;
        EXPECT_EQ(marker->projection(lead->key()).x, 11.0f) << version;
        const auto depth = chunk->frameAt(0)->depthMaps();
        ASSERT_TRUE(depth) << version;
        EXPECT_EQ(depth->cameraKeys(), (KeySet{lead->key(), follower->key()})) << version;
        EXPECT_EQ(depth->depthMap(follower->key())->depthData, "depth of " + std::to_string(follower->key()))
            << version;
        for (const auto& [index, tracks, followerTrack] :
             {std::tuple<std::size_t, std::uint64_t, std::uint32_t>{0, 3, 2}, {1, 2, 0}}) {
            const auto read = chunk->frameAt(index)->tiePoints();
            ASSERT_TRUE(read) << version << " frame " << index;
            EXPECT_EQ(read->trackCount(), tracks) << version << " frame " << index;
            EXPECT_EQ(read->projectedCameras(), (KeySet{lead->key(), follower->key()})) << version;
            const auto projections = read->projectionsOfCamera(follower->key(), false, nullptr);
            ASSERT_TRUE(projections) << version;
            ASSERT_EQ(projections->records.size(), 1u) << version;
            EXPECT_EQ(projections->records[0].track_id, followerTrack) << version << " frame " << index;
        }
    }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "for path in [" + list + "]:\n"
        "    archive = zipfile.ZipFile(path)\n"
        "    root = ET.fromstring(archive.read('doc.xml'))\n"
        "    t = tuple(int(p) for p in root.get('version').split('.'))\n"
        "    planes = [p.get('id') for p in root.iter('plane') if p.get('sensor_id') is not None]\n"
        "    assert len(planes) == 2, (t, planes)\n"
        "    depth = sorted(d.get('camera_id') for d in root.iter('depth_map'))\n"
        "    assert depth == sorted(planes), (t, depth, planes)\n"
        "    records = [r.get('camera_id') for r in root.iter('record')]\n"
        "    assert records == ([planes[1]] if t < (1, 1, 0) else []), (t, records)\n"
        "    located = [(l.get('camera_id'), l.get('plane')) for m in root.iter('marker') for l in m.findall('location')]\n"
        "    if t < (1, 1, 0):\n"
        "        assert sorted(c for c, _ in located) == sorted(planes), (t, located)\n"
        "    else:\n"
        "        assert sorted(located) == [(planes[0], '0'), (planes[0], '1')], (t, located)\n"
        "    if t < (1, 1, 0):\n"
        "        clouds = root.findall('chunk/point_cloud')\n"
        "        assert len(clouds) == 1 and len(clouds[0].findall('points')) == 1, t\n"
        "        ids = sorted(p.get('camera_id') for p in clouds[0].findall('projections'))\n"
        "        assert ids == sorted(planes), (t, ids)\n"
        "        ply = archive.read(clouds[0].find('points').get('path'))\n"
        "        header = ply[:ply.index(b'end_header')].decode()\n"
        "        assert 'element vertex 5' in header and 'property uint frame' in header, header\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace
