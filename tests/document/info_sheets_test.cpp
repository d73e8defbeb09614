/*
 * Checks the information sheets of photos, models, block models and tie points, along with the
 * parameter groups they share. Most tests build a small scene or a metadata set, let the code
 * append rows to a sheet, and compare the rendered text, so an extra, missing or reordered row
 * fails as well as a wrong value. Because the functions append, a sheet is cleared or newly made
 * before its next full comparison. The chunk sheet test also replaces the tie point statistics
 * routine and records the sheet at each progress report, to check what is visible while the
 * numbers are still being computed.
 */
#include <gtest/gtest.h>

#include "sheet_render.h"

#include <string>

#include "camera_scene.h"
#include "document/mesh_model.h"
#include "document/texture.h"
#include "document/tie_points.h"
#include "core/progress_callback.h"
#include "image/image_io.h"
#include "mesh_fixture.h"
#include "tie_points_fixture.h"
#include "core/data_type.h"
#include "document/info_sheets.h"
#include "document/asset_base.h"
#include "document/marker.h"
#include "document/marker_base.h"

namespace {

using sheet_render::render;

MetaData metaOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    MetaData meta;
    for (const auto& [key, value] : entries) meta.setValue(key, value);
    return meta;
}

// Passing an empty path leaves the Path row out of the photo sheet, which lets tests compare only
// the rows they are about.
std::shared_ptr<Photo> photoWith(const MetaData& meta, const std::string& path = "/photos/IMG_0001.tif") {
    auto photo = std::make_shared<Photo>(path);
    photo->setMeta(meta);
    return photo;
}

}  // namespace

// Floats are shown with six significant digits, so 1234567 becomes 1.23457e+06 and 0.1f does not
// expose its binary rounding error. 65535 is the largest 16-bit value and must not turn negative.
TEST(InfoSheets, TextForms) {
    EXPECT_EQ(toStringFloat(1234567.0f), "1.23457e+06");
    EXPECT_EQ(toStringFloat(0.1f), "0.1");
    EXPECT_EQ(toStringFloat(0.5f), "0.5");
    EXPECT_EQ(toStringUShort(65535), "65535");
}

TEST(InfoSheets, TexturingParameters) {
    struct Case {
        MetaData meta;
        const char* rows;
    };
    // The cases pin down how keys affect one another. Blending mode 3 hides the downscale of 4,
    // while mode 5 shows it as x4 and adds a sharpening row even without a key. A non-zero page
    // count hides the pixel size, and a count of 0 lets it through. An unlisted mapping mode such
    // as 7 or -1 drops its row but keeps the group title. The atlas duration of 75 is used over
    // the BuildTexture one of 3.
    const Case cases[] = {
        {metaOf({{"BuildModel/duration", "5"}}), ""},
        {metaOf({{"atlas/duration", "75"}, {"BuildTexture/duration", "3"}}),
         "Texturing parameters=\n  Processing time=1 minutes 15 seconds\n"},
        {metaOf({{"BuildTexture/blending_mode", "3"}, {"BuildTexture/downscale", "4"}}),
         "Texturing parameters=\n  Blending mode=Mosaic\n"},
        {metaOf({{"BuildTexture/blending_mode", "5"}, {"BuildTexture/downscale", "4"}}),
         "Texturing parameters=\n  Blending mode=Natural\n  Images downscale=x4\n  Sharpening strength=None\n"},
        {metaOf({{"BuildTexture/blending_mode", "5"}, {"BuildTexture/downscale", "1"},
                 {"BuildTexture/sharpening", "0.25"}}),
         "Texturing parameters=\n  Blending mode=Natural\n  Images downscale=None\n  Sharpening strength=0.25\n"},
        {metaOf({{"BuildUV/mapping_mode", "6"}}), "Texturing parameters=\n  Mapping mode=Generic\n"},
        {metaOf({{"BuildUV/mapping_mode", "7"}}), "Texturing parameters=\n"},
        {metaOf({{"BuildUV/mapping_mode", "-1"}, {"BuildTexture/blending_mode", "6"}}), "Texturing parameters=\n"},
        {metaOf({{"BuildUV/page_count", "2"}, {"BuildUV/pixel_size", "0.005"}}),
         "Texturing parameters=\n  Page count=2\n"},
        {metaOf({{"BuildUV/page_count", "0"}, {"BuildUV/pixel_size", "0.005"}}),
         "Texturing parameters=\n  Pixel size (m)=0.005\n"},
        {metaOf({{"BuildTexture/texture_size", "8192"}, {"BuildTexture/fill_holes", "0"},
                 {"BuildTexture/ghosting_filter", "yes"}, {"atlas/color_correction", "true"}}),
         "Texturing parameters=\n  Texture size=8,192\n  Enable color correction=Yes\n  Enable hole filling=No\n"
         "  Enable ghosting filter=Yes\n"},
        {metaOf({{"BuildUV/duration", "1/2"}, {"BuildUV/ram_used", "512"}, {"BuildTexture/vram_used", "2048"}}),
         "Texturing parameters=\n  UV mapping time=0 seconds\n  UV mapping memory usage=512 B\n"
         "  Blending GPU memory usage=2.00 KB\n"},
    };
    // A new sheet per case keeps rows of one case out of the next comparison.
    for (const Case& c : cases) {
        Information::Sheet sheet;
        appendTexturingParameters(c.meta, sheet);
        EXPECT_EQ(render(sheet), c.rows);
    }
}

// The two classification groups appear independently of each other. In the first call
// erosion_radius is the only ground key: it brings up the group title but has no row of its own,
// so the title stands alone.
TEST(InfoSheets, ClassificationParameters) {
    Information::Sheet sheet;
    appendClassificationParameters(metaOf({{"ClassifyPoints/confidence", "0.25"},
                                           {"ClassifyPoints/duration", "75"},
                                           {"ClassifyGroundPoints/erosion_radius", "3"}}),
                                   sheet);
    EXPECT_EQ(render(sheet),
              "Points classification parameters=\n  Confidence=0.25\n  Classification time=1 minutes 15 seconds\n"
              "Ground points classification parameters=\n");

    sheet.clear();
    appendClassificationParameters(metaOf({{"ClassifyGroundPoints/max_angle", "15"},
                                           {"ClassifyGroundPoints/cell_size", "50"},
                                           {"ClassifyGroundPoints/ram_used", "1048576"}}),
                                   sheet);
    EXPECT_EQ(render(sheet),
              "Ground points classification parameters=\n  Max angle (deg)=15\n  Cell size (m)=50\n"
              "  Classification memory usage=1.00 MB\n");

    sheet.clear();
    // A key belonging to another processing step must not bring up an empty group.
    appendClassificationParameters(metaOf({{"BuildModel/duration", "1"}}), sheet);
    EXPECT_TRUE(sheet.empty());
}

TEST(InfoSheets, PhotoSheetOfOneCamera) {
    CameraScene scene;
    scene.sensor->setSize(6000, 4000);
    scene.sensor->setBands({"Red", "Green", "Blue"});
    scene.sensor->setDataType(DT_UINT8);

    Information::Sheet sheet;
    cameraInformation(scene.base, sheet);
    EXPECT_TRUE(sheet.empty()) << "no photo, no group";
    cameraInformation(nullptr, sheet);
    EXPECT_TRUE(sheet.empty());

    // The resolution unit 2 means inches in Exif, and the sheet shows values per millimetre: 4000
    // / 25.4 = 157.48 and 3000 / 25.4 = 118.11. The rational 28/10 becomes F/2.8. Make and Model
    // are both set, yet only the Model row is expected; the make shows when there is no model, as
    // the next test checks.
    scene.camera->setPhoto(photoWith(metaOf({{"Exif/DateTime", "2020:01:02 10:00:00"},
                                             {"Exif/Make", "Tavisol"},
                                             {"Exif/Model", "T-1"},
                                             {"Exif/FocalLength", "35/1"},
                                             {"Exif/FNumber", "28/10"},
                                             {"Exif/ISOSpeedRatings", "200"},
                                             {"Exif/ExposureTime", "1/250"},
                                             {"Exif/FocalPlaneXResolution", "4000"},
                                             {"Exif/FocalPlaneYResolution", "3000"},
                                             {"Exif/FocalPlaneResolutionUnit", "2"}})));
    cameraInformation(scene.base, sheet);
    EXPECT_EQ(render(sheet),
              "Frame 1=\n  Path=/photos/IMG_0001.tif\n  Resolution=6000x4000\n  Colors=3 bands, uint8\n"
              "  Date & time=2020:01:02 10:00:00\n  Model=T-1\n  Focal length=35\n  F-stop=F/2.8\n  ISO=200\n"
              "  Shutter=1/250\n  Sensor X res=157.48\n  Sensor Y res=118.11\n");
}

TEST(InfoSheets, PhotoSheetExposureAndResolutionForms) {
    struct Case {
        MetaData meta;
        const char* rows;
    };
    // An exposure of 0.5 is written as the fraction 1/2, but 0.8, 0 and -2 stay as plain numbers.
    // Unit 3 is the centimetre, so 4000 becomes 400 per millimetre; without a unit the number is
    // shown unconverted. A resolution of 0 gives no row, whereas an unparsable focal length still
    // gives one, with the value 0.
    const Case cases[] = {
        {metaOf({{"Exif/ExposureTime", "0.5"}}), "  Shutter=1/2\n"},
        {metaOf({{"Exif/ExposureTime", "0.8"}}), "  Shutter=0.8\n"},
        {metaOf({{"Exif/ExposureTime", "0"}}), "  Shutter=0\n"},
        {metaOf({{"Exif/ExposureTime", "-2"}}), "  Shutter=-2\n"},
        {metaOf({{"Exif/Make", "Tavisol"}, {"Exif/FocalLength", "abc"}}), "  Make=Tavisol\n  Focal length=0\n"},
        {metaOf({{"Exif/FocalPlaneXResolution", "4000"}, {"Exif/FocalPlaneResolutionUnit", "3"}}),
         "  Sensor X res=400\n"},
        {metaOf({{"Exif/FocalPlaneXResolution", "4000"}}), "  Sensor X res=4000\n"},
        {metaOf({{"Exif/FocalPlaneYResolution", "0"}, {"Exif/FocalPlaneResolutionUnit", "2"}}), ""},
    };
    for (const Case& c : cases) {
        CameraScene scene;
        scene.sensor->setSize(4, 3);
        scene.camera->setPhoto(photoWith(c.meta, ""));
        Information::Sheet sheet;
        cameraInformation(scene.base, sheet);
        // The leading rows are the same for all cases: the path is empty, the size is 4 by 3 and
        // the sensor has no bands set, hence None. A case lists just the rows its metadata adds.
        EXPECT_EQ(render(sheet), std::string("Frame 1=\n  Resolution=4x3\n  Colors=None\n") + c.rows);
    }
}

TEST(InfoSheets, PhotoSheetCaptionsOverFramesAndPlanes) {
    // Two frames, a master and a slave on two sensors of one rig: four groups in frame, then plane order.
    CameraScene scene;
    // The frame is added before the slave camera, and the loop below relies on both frames having
    // a camera under both keys.
    const std::shared_ptr<Frame> second = scene.chunk->addFrame();
    const std::shared_ptr<Sensor> slaveSensor = scene.chunk->addSensor();
    slaveSensor->setMaster(scene.sensor);
    const std::shared_ptr<CameraBase> slave = scene.chunk->addCamera();
    slave->setSensor(slaveSensor);
    slave->setMaster(scene.base);
    for (const auto& frame : {scene.frame, second})
        for (const auto& base : {scene.base, slave}) frame->camera(base->key())->setPhoto(photoWith(MetaData(), ""));

    Information::Sheet sheet;
    cameraInformation(scene.base, sheet);
    ASSERT_EQ(sheet.size(), 4u);
    EXPECT_EQ(sheet[0].name, "Frame 1, Plane 1");
    EXPECT_EQ(sheet[1].name, "Frame 1, Plane 2");
    EXPECT_EQ(sheet[2].name, "Frame 2, Plane 1");
    EXPECT_EQ(sheet[3].name, "Frame 2, Plane 2");

    // The second frame's photos gone: only the first frame's remain, still with both captions parts.
    second->camera(scene.base->key())->resetPhoto();
    second->camera(slave->key())->resetPhoto();
    sheet.clear();
    // The sheet is requested through the slave this time, yet it still starts with the master's
    // plane, so either camera of the group leads to the same list.
    cameraInformation(slave, sheet);
    ASSERT_EQ(sheet.size(), 2u);
    EXPECT_EQ(sheet[0].name, "Frame 1, Plane 1");
}

namespace {

// Makes a PNG-compressed page with four channels. The sheets report such a page as 3 bands, so the
// alpha channel is not counted.
shared_buffer rgbaPage(std::uint64_t width, std::uint64_t height) {
    any_image image(width, height, 4, DT_UINT8);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    return compressImage(image, ImageFormatPNG);
}

// The rows before the common asset rows, which close every asset sheet.
std::string ownRows(Information::Sheet sheet) {
    // A non-fatal check is used because the fatal form returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_FALSE(sheet.empty());
    EXPECT_EQ(sheet.back().name, "File size");
    // Rows are taken off the end until one has another name, so a common row placed among the
    // asset's own rows would stay and fail the comparison. The sheet is a by-value copy, so the
    // caller's sheet keeps these rows.
    while (!sheet.empty() && (sheet.back().name == "File size" || sheet.back().name == "Software version" ||
                              sheet.back().name == "Date created"))
        sheet.pop_back();
    return render(sheet);
}

}  // namespace

TEST(InfoSheets, ModelSheet) {
    mesh_fixture::FakeModelLibraries libraries;
    auto model = std::make_shared<MeshModel>();
    // The grid has 40 cells a side with two triangles in each, so 40 * 40 * 2 = 3,200 faces and 41
    // * 41 = 1,681 vertices.
    model->setData(mesh_fixture::grid(40, 0, true, false));
    model->setMetaValue("BuildTexture/blending_mode", "1");

    Information::Sheet sheet;
    modelInformation(nullptr, sheet);
    EXPECT_TRUE(sheet.empty());
    // No texture: no texture row and no texturing group although the metadata holds its keys.
    modelInformation(model, sheet);
    EXPECT_EQ(ownRows(sheet), "Faces=3,200\nVertices=1,681\nVertex colors=None\n");

    const auto texture = model->addTexture(Texture::Diffuse);
    // The texture is made active first, since the page calls that follow name a page and a texture
    // type but no texture index.
    model->setActiveTexture(Texture::Diffuse, 0);
    model->setActiveTexturePage(0, rgbaPage(8, 6), Texture::Diffuse);
    sheet.clear();
    modelInformation(model, sheet);
    EXPECT_EQ(ownRows(sheet), "Faces=3,200\nVertices=1,681\nVertex colors=None\nTexture=8 x 6, 3 bands, uint8\n"
                             "Texturing parameters=\n  Blending mode=Min intensity\n");

    // With three pages the count is added to the size as x 3; the single page above was shown
    // without a count. Index 3 is the texture row, after faces, vertices and vertex colors.
    model->setActiveTexturePage(1, rgbaPage(8, 6), Texture::Diffuse);
    model->setActiveTexturePage(2, rgbaPage(8, 6), Texture::Diffuse);
    sheet.clear();
    modelInformation(model, sheet);
    ASSERT_GE(sheet.size(), 4u);
    EXPECT_EQ(sheet[3].value, "8 x 6 x 3, 3 bands, uint8");
}

TEST(InfoSheets, BlockModelSheetShowsTotalsAndAgreedValues) {
    mesh_fixture::FakeModelLibraries libraries;
    CameraScene scene;
    const auto group = scene.chunk->addAssetGroup(object_type::MeshModel, nullptr);
    Information::Sheet sheet;
    // An empty group still shows its three totals as zero, but no texture row and no parameter
    // groups.
    blockModelInformation(group, scene.frame, sheet);
    EXPECT_EQ(render(sheet), "Blocks=0\nFaces=0\nVertices=0\n");

    const char* const mappingModes[] = {"0", "1", "2"};
    // The loop variable holds the same pointers as the array, so comparing it with the third entry
    // compares addresses, not text, and singles out the last pass. That pass stores mapping mode
    // 0, leaving 0 and 1 as the disagreeing values within the group.
    for (const char* mode : {mappingModes[0], mappingModes[1], mappingModes[2]}) {
        const auto base = scene.chunk->addModel();
        auto model = std::make_shared<MeshModel>();
        model->setData(mesh_fixture::grid(2, 0, true, false));
        model->setMetaValue("BuildUV/mapping_mode", mode == mappingModes[2] ? "0" : mode);
        model->setMetaValue("BuildModel/duration", "75");
        model->setMetaValue("BuildTexture/texture_size", "4096");
        model->addTexture(Texture::Diffuse);
        model->setActiveTexture(Texture::Diffuse, 0);
        model->setActiveTexturePage(0, rgbaPage(4, 4), Texture::Diffuse);
        scene.frame->setModelByKey(base->key(), model);
        // The blocks disagree on the mapping mode, so it is not shown. The third model stays outside the group and must not count.
        if (mode != mappingModes[2]) base->setGroup(group);
    }
    sheet.clear();
    blockModelInformation(group, scene.frame, sheet);
    // A 2 by 2 grid has 8 faces and 9 vertices, so two blocks total 16 and 18; counting the third
    // model would give 24 and 27. The duration is an agreed value and not a sum: both blocks hold
    // 75 seconds, and 1 minutes 15 seconds is shown rather than 2 minutes 30 seconds.
    EXPECT_EQ(render(sheet), "Blocks=2\nFaces=16\nVertices=18\nTexture=None\n"
                             "Reconstruction parameters=\n  Processing time=1 minutes 15 seconds\nTexturing parameters=\n  Texture size=4,096\n");
}

namespace {

// Keeps what the sheet looked like at each progress report, as the information dialog shows it.
struct SnapshotProgress : ProgressCallback {
    // Not owned, and it must be set before the first report, because the progress method
    // dereferences it without a check.
    const Information::Sheet* sheet = nullptr;
    // Mutable because the overridden progress method is const but has to record. The sheet is
    // stored as rendered text, since its rows change later.
    mutable std::vector<std::pair<double, std::string>> snapshots;
    void progress(double percent) const override { snapshots.emplace_back(percent, render(*sheet)); }
};

// Installs a statistics routine for the lifetime of the object, so the shared setting is cleared
// even when a fatal check leaves the test early. The destructor sets it to null; it does not bring
// back a routine that was installed before.
struct StatisticsScope {
    explicit StatisticsScope(TiePointStatisticsRoutine routine) { setTiePointStatisticsRoutine(std::move(routine)); }
    ~StatisticsScope() { setTiePointStatisticsRoutine(nullptr); }
};

}  // namespace

TEST(InfoSheets, ChunkSheetSectionsAndPlaceholders) {
    Information::Sheet sheet;
    const ProgressCallback silent;
    // The exception is caught by hand because its message is checked as well as the fact that it
    // is thrown.
    try {
        frameInformation(nullptr, sheet, silent);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Null frame");
    }

    tie_fixture::AlignedChunk scene(2);
    frameInformation(scene.frame, sheet, silent);
    ASSERT_EQ(sheet.size(), 1u);
    EXPECT_EQ(sheet[0].name, "General");
    EXPECT_FALSE(sheet[0].children.empty());

    // Tie points without tracks: the placeholders follow the first row, then give way to the statistics.
    auto tiePoints = std::make_shared<TiePoints>();
    tiePoints->setTracks(nullptr);
    scene.frame->setTiePoints(tiePoints);
    StatisticsScope scope([](TiePoints&, const ProgressCallback& progress) {
        progress.progress(50);
        TiePointStatistics statistics;
        statistics.rmsScaled = 0.5;
        statistics.maxScaled = 2;
        return statistics;
    });
    SnapshotProgress progress;
    // The snapshots must watch the very sheet that is being filled, otherwise the placeholders
    // would never be seen.
    progress.sheet = &sheet;
    sheet.clear();
    frameInformation(scene.frame, sheet, progress);
    ASSERT_EQ(sheet.size(), 2u);
    ASSERT_EQ(sheet[1].name, "Tie Points");
    ASSERT_GE(progress.snapshots.size(), 3u);
    EXPECT_EQ(progress.snapshots.front().first, 10);
    EXPECT_EQ(progress.snapshots[1].first, 55) << "the statistics run in 10-100 %";
    EXPECT_EQ(progress.snapshots.back().first, 100);
    const std::string& early = progress.snapshots.front().second;
    // The text is cut from the section title on, so a match in the General section cannot satisfy
    // the check. A missing title makes substr throw, which also fails the test.
    const std::string tieRows = early.substr(early.find("Tie Points=\n"));
    EXPECT_NE(tieRows.find("=No\n  RMS reprojection error=updating...\n  Max reprojection error=updating...\n"
                           "  Mean key point size=updating...\n"),
              std::string::npos)
        << tieRows;
    const std::string done = render(sheet);
    EXPECT_EQ(done.find("updating..."), std::string::npos);
    // The tie points sheet alone reports its statistics in 90-100 %.
    Information::Sheet flat;
    SnapshotProgress flatProgress;
    flatProgress.sheet = &flat;
    tiePointSheetRows(tiePoints, flat, flatProgress);
    ASSERT_EQ(flatProgress.snapshots.size(), 3u);
    EXPECT_EQ(flatProgress.snapshots[0].first, 10);
    EXPECT_EQ(flatProgress.snapshots[1].first, 95);
    EXPECT_EQ(flatProgress.snapshots[2].first, 100);
    // The RMS of 0.5 and the maximum of 2 had separate placeholder rows, but end up in one row as
    // 0.5 (2 max).
    EXPECT_NE(done.find("Tie Points=\n  Key points=No\n  Reprojection error=0.5 (2 max)\n"), std::string::npos) << done;
}

TEST(InfoSheets, PhotoSheetFiducialErrors) {
    CameraScene scene;
    scene.sensor->setFilmCamera(true);
    scene.sensor->setFilmTransformType(Sensor::Projective);
    scene.camera->setPhoto(photoWith(MetaData(), ""));
    // Marker projections are stored per camera, so this key ties the measurements below to the
    // camera whose sheet is rendered.
    const ObjectKey self{object_type::Camera, scene.camera->key()};
    struct Mark {
        const char* label;
        double x, y;
        bool measured;
    };
    // A film camera without an image file has no size. Film to pixels: a scale of 10 and a shift of 2000; the third mark is not measured on this photo.
    const Mark marks[] = {{"F1", -100, -100, true}, {"F2", 100, 100, true}, {"F3", 100, -100, false}};
    for (const Mark& mark : marks) {
        auto fiducial = scene.chunk->addFiducial();
        fiducial->setSensor(scene.sensor);
        fiducial->setLabel(mark.label);
        MarkerBase::Reference position;
        position.location = {mark.x, mark.y, 0};
        position.hasLocation = true;
        fiducial->setReference(position);
        // The unmeasured mark still gets its film position, but no projection. It must therefore
        // be absent from the error rows instead of appearing with an error of zero.
        if (!mark.measured) continue;
        Marker::Projection p;
        // With the scale and shift, F1 at -100 lands on pixel 1000 and F2 at 100 on pixel 3000.
        // The positions fit exactly, so the expected errors are 0.0 pix.
        p.x = float(10 * mark.x + 2000);
        p.y = float(10 * mark.y + 2000);
        p.valid = true;
        scene.frame->marker(fiducial->key())->setProjection(self, p);
    }
    Information::Sheet sheet;
    cameraInformation(scene.base, sheet);
    ASSERT_EQ(sheet.size(), 1u);
    // Only the rows inside the group are rendered, which keeps the frame caption out of the
    // comparison.
    EXPECT_EQ(render(sheet.front().children), "Resolution=0x0\nColors=None\nFiducial Errors=\n  F1=0.0 pix\n"
                                              "  F2=0.0 pix\n");
}
