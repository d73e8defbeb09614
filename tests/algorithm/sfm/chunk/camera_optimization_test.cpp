/*
 * Takes a synthetic scene of four cameras and 24 points through a bundle block and checks that the
 * result agrees in the live chunk, in the XML on disk and in a reopened project. The block is the
 * state the steps share: the loaders fill it, the optimisation and the covariance step work on it,
 * and the two writeback calls copy it into the chunk ahead of the document save. From then on it
 * is left unchanged and supplies the expected values for the later checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm/sfm/chunk/chunk_scene.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "core/progress_callback.h"
#include "document/saved_project_fixture.h"
#include "image/metadata/meta_data.h"
#include "support/test_support.h"

// A camera optimization from a saved project to the saved project again: load, optimise with covariances, write
// the chunk and the tie points back, save, and read the stored files with Python's zipfile and xml.etree.
TEST(CameraOptimization, SavedProjectRoundTrip) {
    testing_support::TempDir dir;
    saved_project::Project project(dir);
    chunk_scene::Scene scene(4, 24, project.chunk);
    scene.installTiePoints(0.3);
    MetaData meta = scene.chunk->meta();
    // Leftovers of an earlier run. The stored files must hold neither of them at the end, so the
    // writeback has to clear old properties of this prefix as well as add its own.
    meta.setValue("OptimizeCameras/duration", "12");
    meta.setValue("OptimizeCameras/fit_flags", "f cx cy");
    scene.chunk->setMeta(meta);
    // The starting poses are off a little.
    auto moved = chunk_scene::cameraPose(2);
    // Moves camera 2 by 0.05 in y. The check after the writeback allows 0.01 around zero, so an
    // optimisation that left the pose alone would fail it.
    moved(1, 3) = 0.05;
    scene.cameras[2]->setTransform(moved);

    SFM::Block block;
    SFM::Params params;
    SFM::loadChunk(block, *scene.chunk, scene.selection(), params);
    SFM::loadTiePoints(block, *scene.chunk, params);
    ASSERT_EQ(block.points.size(), 24u);
    block.removeUnsupportedEntities(false);
    block.updateComponentTransforms();
    SFM::optimizeWithCallback(block, 20, 0, false, false, false, 1e-10, 1.0, ProgressCallback());
    // Has to run before saveChunk, because the covariance of camera 3 is later read from the chunk
    // and not from the block.
    block.computeCovariances(false);
    ASSERT_GT(block.sigma0, 0.0);
    SFM::saveChunk(block, *scene.chunk);
    SFM::saveTiePoints(block, *scene.chunk);
    project.document->save(ProgressCallback());

    // The optimised poses and their covariances are in the chunk.
    for (size_t c = 0; c < block.cameras.size(); ++c) {
        // Pairs scene and block cameras by index, which relies on the block keeping the scene's
        // order. The chunk holds camera-to-block rotations and the block their transposes, hence
        // pose(1, 0) against rotation(0, 1).
        const matrix4x4<double> pose = scene.cameras[c]->transform();
        const SFM::Station& station = block.stations[block.cameras[c].stationIndex];
        EXPECT_NEAR(pose(0, 3), station.position.x, 1e-9);
        EXPECT_NEAR(pose(1, 0), block.cameras[c].rotation(0, 1), 1e-9);
    }
    EXPECT_GT(scene.cameras[3]->locationCovariance()[0], 0.0);
    EXPECT_NEAR(scene.cameras[2]->transform()(1, 3), 0.0, 0.01);  // pulled back onto the line

    // This text, not the number, is compared with the stored property, so the writeback must
    // format sigma0 in the same way.
    const std::string expected = toStringDouble(block.sigma0);
    // Every "OptimizeCameras/" property, and the transform of every camera of the chunk documents.
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " -c \"" +
                                                    "import sys, os, zipfile, xml.etree.ElementTree as ET\n"
                                                    "for root, _, files in os.walk(sys.argv[1]):\n"
                                                    "  for name in sorted(files):\n"
                                                    "    if not name.endswith('.zip'): continue\n"
                                                    "    z = zipfile.ZipFile(os.path.join(root, name))\n"
                                                    "    for member in z.namelist():\n"
                                                    "      if not member.endswith('.xml'): continue\n"
                                                    "      doc = ET.fromstring(z.read(member))\n"
                                                    "      for p in doc.iter('property'):\n"
                                                    "        if p.get('name', '').startswith('OptimizeCameras/'):\n"
                                                    "          print('meta', p.get('name'), p.get('value'))\n"
                                                    "      for cameras in doc.iter('cameras'):\n"
                                                    "        for c in cameras.findall('camera'):\n"
                                                    "          t = c.find('transform')\n"
                                                    "          if t is not None: print('camera', c.get('id'), t.text)\n"
                                                    "\" " +
                                                    dir.file("site.files"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // An output line is either "meta", a name and a value, or "camera", an id and the numbers of
    // its transform. A camera without a transform prints nothing and shows up later as a wrong
    // pose count.
    std::istringstream lines(result.output);
    std::vector<std::string> metaLines;
    std::map<int, std::vector<double>> storedPoses;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "meta") {
            // Drops the five characters of "meta " and keeps the name and the value.
            metaLines.push_back(line.substr(5));
        } else if (kind == "camera") {
            int id = -1;
            words >> id;
            // Values are appended, so a camera stored twice would collect 32 numbers and fail the
            // size check of 16.
            std::vector<double>& values = storedPoses[id];
            for (double v; words >> v;) values.push_back(v);
        }
    }
    EXPECT_EQ(metaLines, std::vector<std::string>{"OptimizeCameras/sigma0 " + expected}) << result.output;
    // The saved transforms are the block's poses: camera-to-block rotation and the station's position.
    auto expectBlockPose = [&](int key, const std::vector<double>& stored) {
        // Looks the camera up by key, since the callers iterate over stored ids. A failed ASSERT
        // leaves just this lambda, and the calling loop goes on to the next camera.
        SCOPED_TRACE("camera " + std::to_string(key));
        const SFM::Camera* found = nullptr;
        for (const SFM::Camera& camera : block.cameras)
            if (block.cameraIds[camera.idIndex].key == key) found = &camera;
        ASSERT_TRUE(found);
        ASSERT_EQ(stored.size(), 16u);
        const SFM::Station& station = block.stations[found->stationIndex];
        const double position[3] = {station.position.x, station.position.y, station.position.z};
        for (int r = 0; r < 3; ++r) {
            // The stored matrix runs row by row: r = 1, c = 0 is element 4 and must equal
            // rotation(0, 1). The position sits in elements 3, 7 and 11.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(stored[4 * r + c], found->rotation(c, r), 1e-12);
            EXPECT_NEAR(stored[4 * r + 3], position[r], 1e-12);
        }
        EXPECT_EQ(stored[12], 0.0);
        EXPECT_EQ(stored[15], 1.0);
    };
    ASSERT_EQ(storedPoses.size(), block.cameras.size()) << result.output;
    for (const auto& [key, stored] : storedPoses) expectBlockPose(key, stored);
    // 15 significant digits.
    std::string digits;
    for (char c : expected)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    // Leading zeros are not significant: "0.0123" gives "00123" and then "123", three digits.
    // Digits of an exponent would be counted too.
    digits.erase(0, digits.find_first_not_of('0'));
    EXPECT_LE(digits.size(), 15u) << expected;
    // Rounding to 15 significant digits changes a value by at most 5e-15 of itself, well inside
    // this relative tolerance.
    EXPECT_NEAR(std::stod(expected), block.sigma0, 1e-13 * block.sigma0);

    // A second workspace reads the project from disk, so nothing held in memory by the first can
    // satisfy these checks.
    auto reopened = Workspace::create();
    ASSERT_TRUE(reopened->openProject(dir.file("site.qlx")));
    auto chunk = reopened->chunks().front();
    EXPECT_EQ(chunk->meta().value("OptimizeCameras/sigma0"), expected);
    EXPECT_FALSE(chunk->meta().contains("OptimizeCameras/duration"));
    // And the reopened cameras carry them too.
    ASSERT_EQ(chunk->cameras(0).size(), block.cameras.size());
    for (const auto& camera : chunk->cameras(0)) {
        ASSERT_TRUE(camera->hasTransform()) << camera->key();
        const matrix4x4<double> pose = camera->transform();
        // The 16 values of the matrix lie in the same row order as the XML text, so one lambda
        // serves both.
        expectBlockPose(camera->key(), std::vector<double>(pose.m, pose.m + 16));
    }
}
