#include <GeographicLib/Geocentric.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "camera/rpc_model.h"
#include "core/file_system.h"
#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "image/formats/image_tags.h"
#include "image/metadata/meta_data.h"
#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/photo_import_checks.h"
#include "tasks/photo/photo_import_metadata.h"
#include "tasks/photo/sensor_side_files.h"
#include "tasks/photo/task_add_photos.h"

using photo_test::CapturedStream;
using photo_test::makeJpeg;
using photo_test::makeTask;
using testing_support::haveTool;
using testing_support::TempDir;

namespace {

const char* kCameraTags = "-Make=Tavisol -Model=Survey16 -FocalLength=16 -FocalLengthIn35mmFormat=24";

struct ChunkFixture {
    std::shared_ptr<Workspace> document = Workspace::create();
    std::shared_ptr<Chunk> chunk = document->addChunk();
};

void runAddPhotos(const std::shared_ptr<Chunk>& chunk, const ParamMap& map) {
    const auto task = makeTask("AddPhotos", map);
    ASSERT_TRUE(task);
    runTaskOnChunk(*task, chunk, ProgressCallback());
}

// Python: the XML documents of the containers that a project saved below `folder`, as parsed roots.
std::string savedDocumentsScript(const std::string& folder) {
    return "import glob, zipfile, xml.etree.ElementTree as ET\n"
           "def documents():\n"
           "    for path in glob.glob(r'''" +
           folder +
           "''' + '/**/*.zip', recursive=True):\n"
           "        with zipfile.ZipFile(path) as z:\n"
           "            for name in z.namelist():\n"
           "                if name.endswith('.xml'): yield ET.fromstring(z.read(name))\n";
}

void saveProject(const std::shared_ptr<Workspace>& document, const TempDir& dir, const std::string& name) {
    document->setPath(dir.file(name + ".qlx"));
    document->setFilesPath(dir.file(name + ".files/project.zip"));
    document->save(ProgressCallback());
}

std::set<std::string> cameraLabels(const std::shared_ptr<Chunk>& chunk) {
    std::set<std::string> labels;
    for (const auto& camera : chunk->cameras()) labels.insert(camera->label());
    return labels;
}

TaskAddPhotos::FileRecord layoutFile(const std::string& folder, const std::string& name, std::size_t layers) {
    TaskAddPhotos::FileRecord record;
    record.path = "/photos/" + folder + "/" + name;
    record.layers.resize(layers);
    return record;
}

// Chunks [label], groups (label) and cameras label=frames, the frames separated by "|", their planes by ","
// and each plane as file#layer (the file name up to its first ".").
std::string describeLayout(const std::vector<TaskAddPhotos::ChunkRecord>& chunks) {
    std::string text;
    for (const auto& chunk : chunks) {
        text += "[" + chunk.label + "]";
        for (const auto& group : chunk.groups) {
            text += " (" + group.label + ")";
            for (const auto& camera : group.cameras) {
                text += " " + camera.label + "=";
                for (std::size_t f = 0; f < camera.frames.size(); ++f) {
                    if (f > 0) text += "|";
                    for (std::size_t p = 0; p < camera.frames[f].size(); ++p) {
                        const auto& photo = camera.frames[f][p];
                        if (p > 0) text += ",";
                        const std::string name = photo.path.substr(photo.path.rfind('/') + 1);
                        text += name.substr(0, name.find('.')) + "#" + std::to_string(photo.layer);
                    }
                }
            }
        }
        text += "\n";
    }
    return text;
}

}  // namespace

// A card folder: three photos, a text file named as a photo, a copy cut short, a 1x1 image, a copy under another
// name and the same photo listed twice. The photos become cameras of one sensor with the Exif focal length;
// every other file is skipped with a warning that names it.
TEST(AddPhotosTask, SkipsWhatIsNoUsablePhotoWithAWarning) {
    ASSERT_TRUE(haveTool("convert") && haveTool("exiftool"));
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir.file("IMG_" + std::to_string(i + 1) + ".JPG"));
        makeJpeg(files.back(), 96, 64, i + 1, kCameraTags);
    }
    testing_support::writeFileBytes(dir.file("notes.jpg"), "not an image at all\n");
    const std::string whole = testing_support::readFileBytes(files[0]);
    testing_support::writeFileBytes(dir.file("cut.jpg"), whole.substr(0, whole.size() / 2));
    makeJpeg(dir.file("dot.jpg"), 1, 1, 9);
    testing_support::writeFileBytes(dir.file("copy.jpg"), whole);
    std::vector<std::string> list = files;
    for (const char* extra : {"notes.jpg", "cut.jpg", "dot.jpg", "copy.jpg", "missing.jpg"})
        list.push_back(dir.file(extra));
    list.push_back(files[1]);

    ChunkFixture f;
    CapturedStream errors(std::cerr);
    runAddPhotos(f.chunk, {{"filenames", Variant(list)}});
    EXPECT_EQ(cameraLabels(f.chunk), (std::set<std::string>{"IMG_1", "IMG_2", "IMG_3"}));
    ASSERT_EQ(f.chunk->sensorCount(), 1u);
    const auto sensor = f.chunk->sensorAt(0);
    EXPECT_DOUBLE_EQ(sensor->focalLength(), 16.0);
    EXPECT_EQ(sensor->width(), 96u);
    EXPECT_GT(sensor->pixelWidth(), 0.0);
    for (const auto& camera : f.chunk->cameras()) {
        EXPECT_EQ(camera->sensor(), sensor);
        const auto photo = f.chunk->frame()->camera(camera->key())->photo();
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->width(), 96u);
    }
    const std::string text = errors.text();
    for (const char* skipped : {"notes.jpg", "cut.jpg", "dot.jpg", "copy.jpg", "missing.jpg"})
        EXPECT_NE(text.find(std::string("Warning: skipped ") + dir.file(skipped)), std::string::npos) << skipped;
    EXPECT_NE(text.find("Warning: skipped " + files[1] + ": the same file as"), std::string::npos) << text;
}

TEST(AddPhotosTask, RefusesBadParameterMapsBeforeAnyChange) {
    TempDir dir;
    std::vector<std::string> five;
    for (int i = 0; i < 5; ++i) five.push_back(dir.file("p" + std::to_string(i) + ".jpg"));
    struct Case {
        ParamMap map;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"filegroups", Variant(std::vector<std::int32_t>{2})}}, "Empty file list"},
        {{{"filenames", Variant(five)}, {"filegroups", Variant(std::vector<std::int32_t>{2, -1})}},
         "Invalid file group size"},
        {{{"filenames", Variant(five)}, {"filegroups", Variant(std::vector<std::int32_t>{4, 2})}},
         "Invalid file group size"},
        {{{"filenames", Variant(five)}, {"layout", Variant(7)}}, "Unsupported image layout"},
        {{{"filenames", Variant(five)}}, "Can't load photos"},
    };
    for (const Case& c : cases) {
        ChunkFixture f;
        const auto task = makeTask("AddPhotos", c.map);
        CapturedStream errors(std::cerr);
        try {
            runTaskOnChunk(*task, f.chunk, ProgressCallback());
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(f.chunk->cameraCount(), 0u);
        EXPECT_EQ(f.chunk->sensorCount(), 0u);
    }
}

// File groups: the layouts that turn them into multi-frame cameras or camera groups, natural name order, an
// empty group dropped and files after the last group left out with a warning.
TEST(AddPhotosTask, FileGroupsAndLayouts) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    std::vector<std::string> files;
    for (const char* name : {"b10.jpg", "b9.jpg", "a.jpg", "c1.jpg", "c2.jpg"}) {
        files.push_back(dir.file(name));
        makeJpeg(files.back(), 32, 24, int(files.size()));
    }
    {
        ChunkFixture f;
        CapturedStream errors(std::cerr);
        runAddPhotos(f.chunk, {{"filenames", Variant(files)},
                               {"filegroups", Variant(std::vector<std::int32_t>{2, 2})},
                               {"layout", Variant(2)}});
        EXPECT_EQ(f.chunk->frameCount(), 2u);
        // A camera per group, named after the photo of its first frame; frames in natural order.
        EXPECT_EQ(cameraLabels(f.chunk), (std::set<std::string>{"b9", "a"}));
        for (const auto& camera : f.chunk->cameras()) {
            if (camera->label() != "b9") continue;
            EXPECT_EQ(f.chunk->frameAt(0)->camera(camera->key())->photo()->path(), dir.file("b9.jpg"));
            EXPECT_EQ(f.chunk->frameAt(1)->camera(camera->key())->photo()->path(), dir.file("b10.jpg"));
        }
        EXPECT_NE(errors.text().find("Warning: " + dir.file("c2.jpg")), std::string::npos) << errors.text();
    }
    {
        ChunkFixture f;
        runAddPhotos(f.chunk, {{"filenames", Variant(files)},
                               {"filegroups", Variant(std::vector<std::int32_t>{3, 0, 2})},
                               {"layout", Variant(1)}});
        EXPECT_EQ(f.chunk->cameraCount(), 5u);
        std::set<std::string> groups;
        for (const auto& group : f.chunk->cameraGroups()) groups.insert(group->label());
        EXPECT_EQ(groups, (std::set<std::string>{"b10.jpg", "c1.jpg"}));
    }
    {
        ChunkFixture f;
        runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>(files.begin(), files.begin() + 3))},
                               {"filegroups", Variant(std::vector<std::int32_t>{3})},
                               {"layout", Variant(3)},
                               {"strip_extensions", Variant(false)}});
        ASSERT_EQ(f.chunk->cameraCount(), 3u);
        // One rig: the first file in natural order is the master plane.
        std::size_t masters = 0;
        for (const auto& camera : f.chunk->cameras())
            if (camera->isMaster()) {
                ++masters;
                EXPECT_EQ(camera->label(), "a.jpg");
            }
        EXPECT_EQ(masters, 1u);
    }
}

// GPS positions become enabled WGS 84 references; a photo at (0, 0) keeps its position disabled, with the
// warning that counts it.
TEST(AddPhotosTask, GpsReferences) {
    ASSERT_TRUE(haveTool("convert") && haveTool("exiftool"));
    TempDir dir;
    const std::string placed = dir.file("placed.jpg"), zero = dir.file("zero.jpg");
    makeJpeg(placed, 32, 24, 1,
             "-GPSLatitude=46.5 -GPSLatitudeRef=N -GPSLongitude=7.25 -GPSLongitudeRef=E -GPSAltitude=812 "
             "-GPSAltitudeRef=0");
    makeJpeg(zero, 32, 24, 2, "-GPSLatitude=0 -GPSLatitudeRef=N -GPSLongitude=0 -GPSLongitudeRef=E");
    ChunkFixture f;
    CapturedStream errors(std::cerr);
    runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>{placed, zero})}});
    EXPECT_TRUE(f.chunk->cameraCrs().isGeographic());
    EXPECT_EQ(f.chunk->cameraCrs().code, 4326);
    for (const auto& camera : f.chunk->cameras()) {
        const CameraBase::Reference reference = camera->reference();
        ASSERT_TRUE(reference.hasLocation) << camera->label();
        if (camera->label() == "placed") {
            EXPECT_TRUE(reference.locationEnabled);
            EXPECT_NEAR(reference.location[0], 7.25, 1e-9);
            EXPECT_NEAR(reference.location[1], 46.5, 1e-9);
            EXPECT_NEAR(reference.location[2], 812, 1e-6);
        } else {
            EXPECT_FALSE(reference.locationEnabled);
        }
    }
    EXPECT_NE(errors.text().find("Warning: disabled 1/2 reference records with zero GPS coordinates"),
              std::string::npos)
        << errors.text();

    // Saved, the references in the chunk's document are the photos' positions as exiftool reads them: per
    // camera in label order, the three differences and the enabled flag.
    saveProject(f.document, dir, "gps");
    const std::vector<double> stored = testing_support::runPython(
        savedDocumentsScript(dir.file("gps.files")) +
            "import json, os, subprocess\n"
            "folder = r'''" +
            dir.path() +
            "'''\n"
            "rows = []\n"
            "for root in documents():\n"
            "    if root.tag != 'chunk': continue\n"
            "    for c in root.iter('camera'):\n"
            "        r = c.find('reference')\n"
            "        tags = json.loads(subprocess.run(['exiftool', '-n', '-j', '-GPSLongitude', '-GPSLatitude',\n"
            "                          '-GPSAltitude', os.path.join(folder, c.get('label') + '.jpg')],\n"
            "                          capture_output=True, check=True).stdout)[0]\n"
            "        rows.append((c.get('label'), [float(r.get('x')) - tags['GPSLongitude'],\n"
            "                     float(r.get('y')) - tags['GPSLatitude'],\n"
            "                     float(r.get('z')) - tags.get('GPSAltitude', 0),\n"
            "                     1 if r.get('enabled') == 'true' else 0]))\n"
            "for label, row in sorted(rows): out.extend(row)\n",
        {});
    ASSERT_EQ(stored.size(), 8u);
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(stored[4 * i + k], 0.0, 1e-6) << i << " " << k;
        EXPECT_EQ(stored[4 * i + 3], i == 0 ? 1.0 : 0.0) << i;  // "placed" enabled, "zero" not
    }
}

TEST(PhotoImportChecks, JpegCompleteness) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    makeJpeg(dir.file("a.jpg"), 64, 48, 3, "");
    const std::string bytes = testing_support::readFileBytes(dir.file("a.jpg"));
    auto complete = [](const std::string& data) {
        std::istringstream stream(data);
        return jpegIsComplete(stream);
    };
    EXPECT_TRUE(complete(bytes));
    // Data after the end marker is allowed; a cut anywhere before it is not.
    EXPECT_TRUE(complete(bytes + "trailing"));
    for (std::size_t cut : {std::size_t(2), std::size_t(20), bytes.size() / 2, bytes.size() - 2})
        EXPECT_FALSE(complete(bytes.substr(0, cut))) << cut;
    EXPECT_FALSE(complete("GIF89a"));
}

// A BLK3D capture: the camera parameter file gives the calibration in pixels (camera constant over pixel
// size), the measurement file of capture 42 the attitude in the photo's metadata.
TEST(AddPhotosTask, Blk3dSideFiles) {
    ASSERT_TRUE(haveTool("convert") && haveTool("exiftool"));
    TempDir dir;
    filesystem::createDirectories(dir.file("capture/photos"));
    filesystem::createDirectories(dir.file("capture/additional_sensors"));
    const std::string photo = dir.file("capture/photos/IMG_0042.jpg");
    makeJpeg(photo, 96, 64, 4, "-Make=Tavisol -Model=BLK3D");
    testing_support::writeFileBytes(dir.file("capture/photos/cam_par_00.xml"),
                                    "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                                    "<ImageWidth>96</ImageWidth><ImageHeight>64</ImageHeight>\n"
                                    "<CameraConstantX>0.0041</CameraConstantX><CameraConstantY>0.004</CameraConstantY>\n"
                                    "<PrincipalPointX>0.00005</PrincipalPointX><PrincipalPointY>0</PrincipalPointY>\n"
                                    "<PixelSize>0.00005</PixelSize>\n</opencv_storage>\n");
    testing_support::writeFileBytes(dir.file("capture/additional_sensors/sensor_measurements.xml"),
                                    "<AdditionalSensorData>\n"
                                    "<Frame id=\"41\"><additional><orientation><azimuth>0.5</azimuth></orientation>"
                                    "</additional></Frame>\n"
                                    "<Frame id=\"42\"><additional><orientation><azimuth>1.5707963267948966</azimuth>"
                                    "<pitch>0.1</pitch></orientation></additional></Frame>\n"
                                    "</AdditionalSensorData>\n");
    ChunkFixture f;
    runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>{photo})}});
    ASSERT_EQ(f.chunk->sensorCount(), 1u);
    const Calibration calibration = f.chunk->sensorAt(0)->calibration();
    EXPECT_NEAR(calibration.f, 80.0, 1e-9);
    EXPECT_NEAR(calibration.b1, 2.0, 1e-9);
    EXPECT_NEAR(calibration.cx, 1.5, 1e-9);
    const auto camera = f.chunk->frame()->camera(f.chunk->cameraAt(0)->key());
    const MetaData meta = camera->photo()->meta();
    EXPECT_EQ(meta.value("Leica/Azimuth"), "90");
    EXPECT_EQ(meta.value("Leica/Pitch"), "-5.72957795130823");
    EXPECT_EQ(blk3dCaptureNumber("a_b_7x.jpg"), 7);
    EXPECT_EQ(blk3dCaptureNumber("scan.jpg"), 0);
}

// Five band files per capture with the rig index, central wavelength and capture id of multispectral cameras:
// one five-plane camera per capture, planes in ascending wavelength (475 nm first, which names the camera);
// a capture that misses a band gives no camera.
TEST(AddPhotosTask, MultispectralCapturesFromMetadata) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    const int wavelengths[] = {842, 717, 668, 560, 475};
    const std::string namespaces =
        "xmlns:Camera=\"http://pix4d.com/camera/1.0/\" xmlns:MicaSense=\"http://micasense.com/MicaSense/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
    std::vector<std::string> files;
    for (int capture = 1; capture <= 3; ++capture)
        for (int band = 0; band < 5; ++band) {
            if (capture == 3 && band == 2) continue;
            const std::string name = "IMG_000" + std::to_string(capture) + "_" + std::to_string(band + 1) + ".jpg";
            files.push_back(dir.file(name));
            // Every band but the first carries its radiometric calibration; the exposure differs per shot.
            makeJpeg(files.back(), 40, 30, capture * 10 + band);
            photo_test::addXmpPacket(
                files.back(),
                "Camera:RigCameraIndex=\"" + std::to_string(band) + "\" Camera:CentralWavelength=\"" +
                    std::to_string(wavelengths[band]) + "\" MicaSense:CaptureId=\"capture-" + std::to_string(capture) +
                    "\" exif:ExposureTime=\"" + std::to_string(capture) + "/1000\"" +
                    (band == 0 ? "" : " MicaSense:RadiometricCalibration=\"0.0003,0.00002,0.004\""),
                namespaces);
        }
    ChunkFixture f;
    runAddPhotos(f.chunk, {{"filenames", Variant(files)}});
    const auto masters = f.chunk->cameras(camera_filter::Master);
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(f.chunk->cameraCount(), 10u);
    EXPECT_EQ(cameraLabels(f.chunk).count("IMG_0001_5"), 1u);
    for (const auto& master : masters) {
        const auto planes = master->planes();
        ASSERT_EQ(planes.size(), 5u);
        const auto frame = f.chunk->frame();
        EXPECT_NE(frame->camera(planes[0]->key())->photo()->path().find("_5.jpg"), std::string::npos);
        const std::string capture = frame->camera(planes[0]->key())->photo()->path().substr(0, dir.path().size() + 10);
        for (const auto& plane : planes)
            EXPECT_EQ(frame->camera(plane->key())->photo()->path().substr(0, capture.size()), capture);
        // The row gradient of a band: 1 / (1 + H (a1 / t - a2) v) down the image (v from 0 at the top row to 1
        // at the bottom), nothing across it.
        for (const auto& plane : planes) {
            const auto camera = frame->camera(plane->key());
            const Vignetting params = camera->vignetting();
            if (camera->photo()->path().find("_1.jpg") != std::string::npos) {
                EXPECT_FALSE(params.hasBands());
                continue;
            }
            ASSERT_EQ(params.bands.size(), 1u);
            const double t = camera->photo()->path().find("IMG_0001") != std::string::npos ? 0.001 : 0.002;
            const double K = 30 * (0.00002 / t - 0.004);
            const auto& band = params.bands[0];
            EXPECT_NEAR(std::abs(band.exponentAt(0.3, 0.9) - band.exponentAt(-0.7, -0.9)),
                        std::log((1 + 0.95 * K) / (1 + 0.05 * K)), 2e-3);
            EXPECT_NEAR(band.exponentAt(0.9, 0.0), band.exponentAt(-0.9, 0.0), 1e-9);
        }
    }

    // Saved, the chunk's container holds the ten cameras (eight of them planes of a master) and the five
    // band sensors that both captures share, as an independent reader counts them.
    saveProject(f.document, dir, "bands");
    const std::vector<double> counts = testing_support::runPython(
        savedDocumentsScript(dir.file("bands.files")) +
            "cameras = planes = sensors = slaves = gradients = 0\n"
            "for root in documents():\n"
            "    if root.tag == 'frame':\n"
            "        gradients += sum(1 for c in root.iter('camera') if c.find('vignetting') is not None)\n"
            "    if root.tag != 'chunk': continue\n"
            "    for c in root.iter('camera'):\n"
            "        cameras += 1; planes += 'master_id' in c.attrib\n"
            "    for s in root.iter('sensor'):\n"
            "        sensors += 1; slaves += 'master_id' in s.attrib\n"
            "out.extend([cameras, planes, sensors, slaves, gradients])\n",
        {});
    EXPECT_EQ(counts, (std::vector<double>{10, 8, 5, 4, 8}));

    // Reopened, every camera has the row gradient it was saved with.
    const auto reopened = Workspace::create();
    ASSERT_TRUE(reopened->openProject(dir.file("bands.qlx")));
    const auto chunk = reopened->findChunk(f.chunk->key());
    ASSERT_TRUE(chunk);
    for (const auto& camera : f.chunk->cameras()) {
        const Vignetting saved = f.chunk->frame()->camera(camera->key())->vignetting();
        const auto loaded = chunk->frame()->camera(camera->key());
        ASSERT_TRUE(loaded) << camera->label();
        ASSERT_EQ(loaded->vignetting().bands.size(), saved.bands.size()) << camera->label();
        for (std::size_t b = 0; b < saved.bands.size(); ++b)
            for (int k = 0; k < 10; ++k)
                EXPECT_NEAR(loaded->vignetting().bands[b].exponentCoefficients()[k],
                            saved.bands[b].exponentCoefficients()[k], 1e-12)
                    << camera->label();
    }
}

// Every layout operation over three folders: f1 holds files of 3, 3 and 2 layers, f2 two single-layer files,
// f3 three.
TEST(AddPhotosTask, LayoutOperations) {
    std::vector<TaskAddPhotos::FolderRecord> folders(3);
    folders[0] = {
        "/photos/f1",
        "f1",
        {layoutFile("f1", "IMG_1.tif", 3), layoutFile("f1", "IMG_2.tif", 3), layoutFile("f1", "IMG_3.tif", 2)}};
    folders[1] = {"/photos/f2", "f2", {layoutFile("f2", "p1.jpg", 1), layoutFile("f2", "p2.jpg", 1)}};
    folders[2] = {"/photos/f3",
                  "f3",
                  {layoutFile("f3", "q1.jpg", 1), layoutFile("f3", "q2.jpg", 1), layoutFile("f3", "q3.jpg", 1)}};
    struct Case {
        TaskAddPhotos::Layout layout;
        const char* expected;
    };
    const Case cases[] = {
        {&TaskAddPhotos::layoutSingleChunk,
         "[] (f1) IMG_1=IMG_1#0 IMG_1 [2]=IMG_1#1 IMG_1 [3]=IMG_1#2 IMG_2=IMG_2#0 IMG_2 [2]=IMG_2#1 IMG_2 [3]=IMG_2#2 "
         "IMG_3=IMG_3#0 IMG_3 [2]=IMG_3#1 (f2) p1=p1#0 p2=p2#0 (f3) q1=q1#0 q2=q2#0 q3=q3#0\n"},
        {&TaskAddPhotos::layoutChunkPerFolder,
         "[f1] () IMG_1=IMG_1#0 IMG_1 [2]=IMG_1#1 IMG_1 [3]=IMG_1#2 IMG_2=IMG_2#0 IMG_2 [2]=IMG_2#1 IMG_2 [3]=IMG_2#2 "
         "IMG_3=IMG_3#0 IMG_3 [2]=IMG_3#1\n[f2] () p1=p1#0 p2=p2#0\n[f3] () q1=q1#0 q2=q2#0 q3=q3#0\n"},
        {&TaskAddPhotos::layoutChunkPerMultilayerFile,
         "[IMG_1] () IMG_1=IMG_1#0 IMG_1 [2]=IMG_1#1 IMG_1 [3]=IMG_1#2\n"
         "[IMG_2] () IMG_2=IMG_2#0 IMG_2 [2]=IMG_2#1 IMG_2 [3]=IMG_2#2\n[IMG_3] () IMG_3=IMG_3#0 IMG_3 [2]=IMG_3#1\n"
         "[p1] () p1=p1#0\n[p2] () p2=p2#0\n[q1] () q1=q1#0\n[q2] () q2=q2#0\n[q3] () q3=q3#0\n"},
        {&TaskAddPhotos::layoutCameraPerMultilayerFile,
         "[f1] () IMG_1=IMG_1#0|IMG_1#1|IMG_1#2 IMG_2=IMG_2#0|IMG_2#1|IMG_2#2 IMG_3=IMG_3#0|IMG_3#1\n"
         "[f2] () p1=p1#0 p2=p2#0\n[f3] () q1=q1#0 q2=q2#0 q3=q3#0\n"},
        {&TaskAddPhotos::layoutFramePerMultilayerFile,
         "[f1] () IMG_1=IMG_1#0|IMG_2#0 IMG_1 [2]=IMG_1#1|IMG_2#1 IMG_1 [3]=IMG_1#2|IMG_2#2\n"
         "[f2] () p1=p1#0|p2#0\n[f3] () q1=q1#0|q2#0|q3#0\n"},
        {&TaskAddPhotos::layoutCameraPerFolder, "[] () f1=IMG_1#0|IMG_2#0|IMG_3#0 f2=p1#0|p2#0 f3=q1#0|q2#0|q3#0\n"},
        {&TaskAddPhotos::layoutFramePerFolder, "[] () IMG_1=IMG_1#0|q1#0 IMG_2=IMG_2#0|q2#0 IMG_3=IMG_3#0|q3#0\n"},
        {&TaskAddPhotos::layoutRigPerFolder, "[] () f1=IMG_1#0,IMG_2#0,IMG_3#0 f2=p1#0,p2#0 f3=q1#0,q2#0,q3#0\n"},
        {&TaskAddPhotos::layoutSensorPerFolder, "[] () IMG_1=IMG_1#0,q1#0 IMG_2=IMG_2#0,q2#0 IMG_3=IMG_3#0,q3#0\n"},
        {&TaskAddPhotos::layoutShotPerMultilayerFile,
         "[f1] () IMG_1=IMG_1#0,IMG_1#1,IMG_1#2 IMG_2=IMG_2#0,IMG_2#1,IMG_2#2 IMG_3=IMG_3#0,IMG_3#1\n"
         "[f2] () p1=p1#0 p2=p2#0\n[f3] () q1=q1#0 q2=q2#0 q3=q3#0\n"},
        // No rig keys in any file: nothing.
        {&TaskAddPhotos::layoutByMetadata, ""},
    };
    TaskAddPhotos task;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<TaskAddPhotos::ChunkRecord> out;
        (task.*cases[i].layout)(folders, out);
        EXPECT_EQ(describeLayout(out), cases[i].expected) << i;
    }
    // The operations append: what the list held stays in front.
    std::vector<TaskAddPhotos::ChunkRecord> out(1);
    out[0].label = "kept";
    task.layoutCameraPerFolder(folders, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "kept");
    // With no usable folder the folder-structured operations still give their one chunk with one group.
    out.clear();
    task.layoutFramePerFolder({}, out);
    EXPECT_EQ(describeLayout(out), "[] ()\n");
}

// Rigs from vendor keys in the XMP packet: without a capture id the captures come from the file names (cut
// before the last "_"), planes go in ascending wavelength, a file without rig keys is left out, and rig keys
// that give a single plane give nothing.
TEST(AddPhotosTask, LayoutByMetadataCapturesFromFileNames) {
    auto band = [](const std::string& name, const std::string& attributes) {
        TaskAddPhotos::FileRecord record = layoutFile("bands", name, 1);
        if (!attributes.empty())
            record.layers[0].tags[ImageTag::Xmp] =
                Variant(std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                                    "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://pix4d.com/camera/1.0/\" " +
                                    attributes + "/></rdf:RDF></x:xmpmeta>"));
        return record;
    };
    auto rig = [&](const std::string& name, int index, int wavelength) {
        return band(name, "Camera:RigCameraIndex=\"" + std::to_string(index) + "\" Camera:CentralWavelength=\"" +
                              std::to_string(wavelength) + "\"");
    };
    TaskAddPhotos task;
    std::vector<TaskAddPhotos::FolderRecord> folders(1);
    folders[0] = {"/photos/bands",
                  "bands",
                  {rig("IMG_0001_1.tif", 0, 668), rig("IMG_0001_2.tif", 1, 475), band("other.jpg", ""),
                   rig("IMG_0002_1.tif", 0, 668), rig("IMG_0002_2.tif", 1, 475)}};
    std::vector<TaskAddPhotos::ChunkRecord> out;
    task.layoutByMetadata(folders, out);
    EXPECT_EQ(describeLayout(out), "[] () IMG_0001_2=IMG_0001_2#0,IMG_0001_1#0 IMG_0002_2=IMG_0002_2#0,IMG_0002_1#0\n");

    folders[0].files = {rig("IMG_0001_1.tif", 3, 668), rig("IMG_0002_1.tif", 3, 668)};
    out.clear();
    task.layoutByMetadata(folders, out);
    EXPECT_EQ(describeLayout(out), "");
}

// The photo set checks on layout records built from plain headers: one camera model seen in both orientations,
// with two focal lengths, with digital zoom.
TEST(AddPhotosTask, PhotoSetChecks) {
    auto header = [](std::uint64_t width, std::uint64_t height, const char* focal, const char* zoom) {
        ImageInfo info;
        info.width = width;
        info.height = height;
        info.tags[ImageTag::Make] = Variant("Tavisol");
        info.tags[ImageTag::Model] = Variant("Survey16");
        info.tags[ImageTag::FocalLength] = Variant(focal);
        if (zoom) info.tags[ImageTag::DigitalZoomRatio] = Variant(zoom);
        return info;
    };
    auto record = [](const std::vector<ImageInfo>& headers) {
        TaskAddPhotos::ChunkRecord chunk;
        chunk.groups.emplace_back();
        for (const ImageInfo& h : headers) {
            TaskAddPhotos::CameraRecord camera;
            TaskAddPhotos::PhotoRecord photo;
            photo.header = h;
            camera.frames.push_back({photo});
            chunk.groups[0].cameras.push_back(camera);
        }
        return chunk;
    };
    struct Case {
        std::vector<ImageInfo> headers;
        bool orientation, zoom, digital;
    };
    const std::vector<Case> cases = {
        {{}, false, false, false},
        {{header(6000, 4000, "24", nullptr)}, false, false, false},
        {{header(6000, 4000, "24", "1"), header(4000, 6000, "24", "0")}, true, false, false},
        {{header(6000, 4000, "24", nullptr), header(6000, 4000, "35", "1.5")}, false, true, true},
    };
    TaskAddPhotos task;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TaskAddPhotos::ChunkRecord chunk = record(cases[i].headers);
        EXPECT_EQ(task.hasDifferentOrientation(chunk), cases[i].orientation) << i;
        EXPECT_EQ(task.hasVariableZoom(chunk), cases[i].zoom) << i;
        EXPECT_EQ(task.hasDigitalZoom(chunk), cases[i].digital) << i;
    }
}

// A three-page TIFF is a multilayer file: three cameras flat, one camera of three frames, or one of three
// planes; a file whose second page is a smaller preview counts as one layer.
TEST(AddPhotosTask, MultilayerFiles) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    const std::string pages = dir.file("stack.tif"), preview = dir.file("preview.tif");
    auto run = [](const std::string& command) {
        const auto result = testing_support::runCommand(command);
        ASSERT_EQ(result.exit_code, 0) << result.output;
    };
    run("convert -size 40x30 xc:gray +noise Random xc:gray +noise Random xc:gray +noise Random -compress none '" +
        pages + "'");
    run("convert -size 40x30 xc:gray +noise Random \\( -size 20x15 xc:gray +noise Random \\) -compress none '" +
        preview + "'");
    struct Case {
        int layout;
        std::size_t cameras, frames, masters;
    };
    for (const Case& c : {Case{1, 4, 1, 4}, Case{2, 2, 3, 2}, Case{3, 4, 1, 2}}) {
        ChunkFixture f;
        runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>{pages, preview})},
                               {"layout", Variant(c.layout)}});
        EXPECT_EQ(f.chunk->cameraCount(), c.cameras) << c.layout;
        EXPECT_EQ(f.chunk->frameCount(), c.frames) << c.layout;
        EXPECT_EQ(f.chunk->cameras(camera_filter::Master).size(), c.masters) << c.layout;
        if (c.layout == 1) EXPECT_EQ(cameraLabels(f.chunk).count("stack [3]"), 1u);
    }
}

// A satellite image with an RPC side file: with load_rpc_txt the camera gets an RPC calibration (sensor type 8,
// fixed parameters) and the model's position as an enabled reference in EPSG 4326; without it nothing of that.
TEST(AddPhotosTask, RpcModelsFromSideFiles) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    const std::string image = dir.file("scene.jpg");
    makeJpeg(image, 64, 48, 5);
    {
        std::ofstream rpc(dir.file("scene_rpc.txt"));
        rpc << "LINE_OFF: 24 pixels\nSAMP_OFF: 32 pixels\nLAT_OFF: 46.5 degrees\nLONG_OFF: 7.25 degrees\n"
               "HEIGHT_OFF: 500 meters\nLINE_SCALE: 24 pixels\nSAMP_SCALE: 32 pixels\nLAT_SCALE: 0.01 degrees\n"
               "LONG_SCALE: 0.01 degrees\nHEIGHT_SCALE: 100 meters\n";
        // line = -latitude, sample = longitude, both normalised; denominators 1.
        for (const char* list : {"LINE_NUM_COEFF", "LINE_DEN_COEFF", "SAMP_NUM_COEFF", "SAMP_DEN_COEFF"})
            for (int i = 1; i <= 20; ++i) {
                double value = 0;
                if (std::string(list).find("DEN") != std::string::npos && i == 1) value = 1;
                if (std::string(list) == "LINE_NUM_COEFF" && i == 3) value = -1;
                if (std::string(list) == "SAMP_NUM_COEFF" && i == 2) value = 1;
                rpc << list << "_" << i << ": " << value << "\n";
            }
    }
    for (const bool load : {false, true}) {
        ChunkFixture f;
        runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>{image})},
                               {"load_rpc_txt", Variant(load)}});
        ASSERT_EQ(f.chunk->cameraCount(), 1u);
        const auto camera = f.chunk->cameraAt(0);
        EXPECT_EQ(camera->calibration().type == 8, load);
        EXPECT_EQ(camera->sensor()->type() == 8, load);
        EXPECT_EQ(camera->reference().hasLocation, load);
        if (!load) continue;
        EXPECT_TRUE(camera->calibration().hasRpc());
        const CameraBase::Reference reference = camera->reference();
        EXPECT_TRUE(reference.locationEnabled);
        EXPECT_NEAR(reference.location[0], 7.25, 1e-6);
        EXPECT_NEAR(reference.location[1], 46.5, 1e-6);
        EXPECT_NEAR(reference.location[2], 500, 1e-6);
        EXPECT_EQ(f.chunk->cameraCrs().code, 4326);
    }
}

// The RPC coefficient tag of a GeoTIFF serves when it holds exactly 92 numbers.
TEST(AddPhotosTask, RpcModelsFromTheCoefficientTag) {
    std::vector<double> values(92, 0.0);
    // Offsets: line, sample, latitude, longitude, height; then the scales; then the four coefficient lists.
    const double scalars[10] = {24, 32, 46.5, 7.25, 500, 24, 32, 0.01, 0.01, 100};
    for (int i = 0; i < 10; ++i) values[2 + i] = scalars[i];
    values[12 + 2] = -1;  // line numerator: -latitude
    values[32] = 1;       // line denominator
    values[52 + 1] = 1;   // sample numerator: longitude
    values[72] = 1;       // sample denominator
    // A 64 x 48 camera of the chunk and the header of its image with the first `count` values as its tag.
    auto imported = [&](const std::shared_ptr<Chunk>& chunk, std::size_t count) {
        const auto camera = chunk->addCamera();
        const auto sensor = chunk->addSensor();
        sensor->setSize(64, 48);
        camera->setSensor(sensor);
        ImageInfo header;
        header.width = 64;
        header.height = 48;
        header.tags[ImageTag::RpcCoefficient] =
            Variant(std::vector<double>(values.begin(), values.begin() + std::ptrdiff_t(count)));
        applyRpcModels(chunk, {camera}, {header}, {"/nowhere/scene.tif"}, false);
        return camera;
    };
    for (const std::size_t count : {91u, 92u}) {
        ChunkFixture f;
        const auto camera = imported(f.chunk, count);
        EXPECT_EQ(camera->calibration().type == 8, count == 92) << count;
        EXPECT_EQ(camera->reference().hasLocation, count == 92) << count;
    }

    // A chunk referenced in a geographic system on another ellipsoid (Pulkovo 1942, Krassovsky) gets the model
    // for that ellipsoid: a ground point expressed there lands on the pixel the tag's WGS 84 model gives it
    // (relative to the image centre), and the reference is the model's centre in that system.
    ChunkFixture f;
    f.chunk->setCameraCrs(CoordinateSystem(4284));
    std::shared_ptr<CameraBase> camera;
    {
        CapturedStream err(std::cerr);
        camera = imported(f.chunk, 92);
        EXPECT_NE(err.text().find("ignored 0 of 8000 samples"), std::string::npos) << err.text();
    }
    EXPECT_EQ(f.chunk->cameraCrs().code, 4284);
    const Calibration calibration = camera->calibration();
    ASSERT_EQ(calibration.type, 8);
    const RPCModel& model = calibration.rpc();
    const GeographicLib::Geocentric krassovsky(6378245.0, 1.0 / 298.3);
    for (const vector3<double>& ground : {vector3<double>(7.253, 46.503, 560.0), vector3<double>(7.246, 46.495, 430.0),
                                          vector3<double>(7.25, 46.5, 500.0)}) {
        double X, Y, Z, latitude, longitude, height;
        GeographicLib::Geocentric::WGS84().Forward(ground.y, ground.x, ground.z, X, Y, Z);
        krassovsky.Reverse(X, Y, Z, latitude, longitude, height);
        vector2<double> pixel;
        ASSERT_TRUE(model.project({longitude, latitude, height}, pixel));
        EXPECT_NEAR(pixel.x, 32.0 * (ground.x - 7.25) / 0.01, 1e-3);
        EXPECT_NEAR(pixel.y, -24.0 * (ground.y - 46.5) / 0.01, 1e-3);
        if (ground == vector3<double>(7.25, 46.5, 500.0)) {
            EXPECT_NEAR(camera->reference().location[1], latitude, 1e-9);
            EXPECT_NEAR(camera->reference().location[2], height, 1e-6);
        }
    }
}

// Drone XMP: the range finder distance (a rational) goes into the frame camera's metadata; the IMU rates give a
// rolling shutter motion, the GPS/INS offset an antenna reference and the dewarp data a calibration only when
// their switches ask for them.
TEST(AddPhotosTask, DroneXmpMetadataFollowsItsSwitches) {
    ASSERT_TRUE(haveTool("convert"));
    TempDir dir;
    const std::string photo = dir.file("drone.jpg");
    makeJpeg(photo, 64, 48, 6, kCameraTags);
    photo_test::addXmpPacket(photo,
                             "drone-dji:LRFTargetDistance=\"25/2\" Pix4DCamera:LineReadoutTime=\"20000\" "
                             "Pix4DCamera:IMUFrequency=\"200\" "
                             "Pix4DCamera:IMUAngularVelocity=\"AAAAAAAAAAAAAAA/AAAAAAAAAAAAAAAAAQAAAAAAAAAAAAA/AAAAAAAAAAAAAAAA\" "
                             "Camera:GPSINSOffsetYaw=\"90\" Camera:GPSINSOffsetPitch=\"0\" Camera:GPSINSOffsetRoll=\"0\" "
                             "drone-dji:DewarpFlag=\"0\" "
                             "drone-dji:DewarpData=\"2024-05-01;3000,70,-5,4,0.01,-0.02,0.001,0.002,0.003\"",
                             "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\" "
                             "xmlns:Pix4DCamera=\"http://pix4d.com/camera/1.0/\" "
                             "xmlns:Camera=\"http://ns.tavisol.com/camera/1.0/\"");
    for (const bool load : {false, true}) {
        ChunkFixture f;
        runAddPhotos(f.chunk, {{"filenames", Variant(std::vector<std::string>{photo})},
                               {"load_xmp_shutter", Variant(load)},
                               {"load_xmp_antenna", Variant(load)},
                               {"load_xmp_calibration", Variant(load)}});
        ASSERT_EQ(f.chunk->cameraCount(), 1u);
        const auto camera = f.chunk->cameraAt(0);
        EXPECT_EQ(f.chunk->frameAt(0)->camera(camera->key())->meta().value("subject_distance"), "12.5");
        EXPECT_EQ(camera->hasRollingShutter(), load);
        const Antenna antenna = camera->sensor()->antenna();
        EXPECT_EQ(antenna.rotation.hasReference, load);
        if (load) EXPECT_NEAR(antenna.rotation.reference[0], 90, 1e-9);
        ASSERT_EQ(camera->sensor()->hasUserCalibration(), load);
        if (load) EXPECT_EQ(camera->sensor()->userCalibration().f, 70);
    }
}

// Renderings the program wrote itself carry the pose of every plane; the planes after the first get their
// offset from the first as rig location and rotation. Photos of other software give no offsets.
TEST(AddPhotosTask, RigOffsetsOfOwnRenderings) {
    const auto header = [](const std::string& software, double x) {
        ImageInfo info;
        info.width = 64;
        info.height = 48;
        info.tags[ImageTag::Software] = Variant(software);
        info.tags[ImageTag::Xmp] = Variant(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
            "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://ns.tavisol.com/camera/1.0/\" "
            "xmlns:E57=\"http://ns.tavisol.com/e57/1.0/\" Camera:CameraType=\"tls\">"
            "<E57:pose rdf:parseType=\"Resource\"><E57:translation rdf:parseType=\"Resource\"><E57:x>" +
            std::to_string(x) +
            "</E57:x><E57:y>2</E57:y><E57:z>3</E57:z></E57:translation><E57:rotation rdf:parseType=\"Resource\">"
            "<E57:w>1</E57:w><E57:x>0</E57:x><E57:y>0</E57:y><E57:z>0</E57:z></E57:rotation></E57:pose>"
            "</rdf:Description></rdf:RDF></x:xmpmeta>");
        return info;
    };
    for (const std::string software : {"Corvantis 2.1", "Other 1.0"}) {
        ChunkFixture f;
        std::vector<std::shared_ptr<CameraBase>> cameras;
        std::vector<ImageInfo> headers;
        for (int j = 0; j < 2; ++j) {
            cameras.push_back(f.chunk->addCamera());
            cameras.back()->setSensor(f.chunk->addSensor());
            headers.push_back(header(software, j == 0 ? 1.0 : 4.0));
        }
        const bool own = isOwnScanImage(headers[0]);
        EXPECT_EQ(own, software == "Corvantis 2.1");
        if (own) applyRenderedRigOffsets(cameras, headers);
        const auto plane = cameras[1]->sensor();
        const vector3<double> location = plane->planeLocation();
        const double distance = std::sqrt(location.x * location.x + location.y * location.y + location.z * location.z);
        EXPECT_NEAR(distance, own ? 3.0 : 0.0, 1e-9) << software;
        if (!own) continue;
        const matrix3x3<double> rotation = plane->planeRotation();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(rotation(r, c), r == c ? 1.0 : 0.0, 1e-9);
    }
}
