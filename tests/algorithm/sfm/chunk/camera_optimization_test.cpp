#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
    meta.setValue("OptimizeCameras/duration", "12");
    meta.setValue("OptimizeCameras/fit_flags", "f cx cy");
    scene.chunk->setMeta(meta);
    // The starting poses are off a little.
    auto moved = chunk_scene::cameraPose(2);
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
    block.computeCovariances(false);
    ASSERT_GT(block.sigma0, 0.0);
    SFM::saveChunk(block, *scene.chunk);
    SFM::saveTiePoints(block, *scene.chunk);
    project.document->save(ProgressCallback());

    // The optimised poses and their covariances are in the chunk.
    for (size_t c = 0; c < block.cameras.size(); ++c) {
        const matrix4x4<double> pose = scene.cameras[c]->transform();
        const SFM::Station& station = block.stations[block.cameras[c].stationIndex];
        EXPECT_NEAR(pose(0, 3), station.position.x, 1e-9);
        EXPECT_NEAR(pose(1, 0), block.cameras[c].rotation(0, 1), 1e-9);
    }
    EXPECT_GT(scene.cameras[3]->locationCovariance()[0], 0.0);
    EXPECT_NEAR(scene.cameras[2]->transform()(1, 3), 0.0, 0.01);  // pulled back onto the line

    const std::string expected = toStringDouble(block.sigma0);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " -c \"" +
                                                    "import sys, os, zipfile, xml.etree.ElementTree as ET\n"
                                                    "for root, _, files in os.walk(sys.argv[1]):\n"
                                                    "  for name in files:\n"
                                                    "    if not name.endswith('.zip'): continue\n"
                                                    "    z = zipfile.ZipFile(os.path.join(root, name))\n"
                                                    "    for member in z.namelist():\n"
                                                    "      if not member.endswith('.xml'): continue\n"
                                                    "      for p in ET.fromstring(z.read(member)).iter('property'):\n"
                                                    "        if p.get('name', '').startswith('OptimizeCameras/'):\n"
                                                    "          print(p.get('name'), p.get('value'))\n"
                                                    "\" " +
                                                    dir.file("site.files"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "OptimizeCameras/sigma0 " + expected + "\n");
    // 15 significant digits.
    std::string digits;
    for (char c : expected)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    digits.erase(0, digits.find_first_not_of('0'));
    EXPECT_LE(digits.size(), 15u) << expected;
    EXPECT_NEAR(std::stod(expected), block.sigma0, 1e-13 * block.sigma0);

    auto reopened = Workspace::create();
    ASSERT_TRUE(reopened->openProject(dir.file("site.qlx")));
    auto chunk = reopened->chunks().front();
    EXPECT_EQ(chunk->meta().value("OptimizeCameras/sigma0"), expected);
    EXPECT_FALSE(chunk->meta().contains("OptimizeCameras/duration"));
}
