/*
 * Checks how photo metadata becomes sensors: single sensors set up from tags, the identities that
 * tell cameras apart, and the matcher that hands out shared sensors for image layers. The helpers
 * build metadata and layer headers in memory; the last test instead writes real images and tags
 * them with exiftool. Where a matcher hands out sensors, it is first reset with a chunk, and a
 * repeated request must return the same pointers. A fresh matcher has no such memory and must find
 * earlier sensors through the cameras and photos of the chunk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "camera/model_services.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/sensor_matcher.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"
#include "support/test_support.h"

namespace {

// The image is 4000 x 3000 in every case, which gives keys that depend on the image size something
// to work with.
MetaData metaOf(const std::vector<std::pair<std::string, std::string>>& values) {
    MetaData meta;
    meta.setValue("File/ImageWidth", "4000");
    meta.setValue("File/ImageHeight", "3000");
    for (const auto& [key, value] : values) meta.setValue(key, value);
    return meta;
}

// The camera model services are installed on each call, so a test using this helper does not
// depend on another having run first. The local chunk handle goes away on return, so callers
// should read only the sensor's own state.
std::shared_ptr<Sensor> setUp(const MetaData& meta, bool calibration = true, bool antenna = true) {
    installCameraModelServices();
    auto chunk = Chunk::createDetached();
    auto sensor = chunk->addSensor();
    SensorMatcher(calibration, antenna).setupSensor(*sensor, meta, "");
    return sensor;
}

// A one-channel layer of a multi-band file, with an XMP packet of Pix4D camera keys.
ImageInfo bandLayer(const std::string& make, const std::string& xmpAttributes) {
    ImageInfo layer;
    layer.width = 64;
    layer.height = 48;
    layer.channels = 1;
    layer.type = DT_UINT16;
    layer.roles[int(ChannelRole::I)] = 0;
    // An empty argument leaves the tag out altogether rather than storing an empty text, so a test
    // can describe a layer without a maker or without a packet.
    if (!make.empty()) layer.tags[ImageTag::Make] = Variant(make);
    // The attributes are pasted into the element as they stand, so they must be well-formed
    // name="value" pairs; a broken one would spoil the whole packet.
    if (!xmpAttributes.empty())
        layer.tags[ImageTag::Xmp] = Variant(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
            "<rdf:Description xmlns:Camera=\"http://pix4d.com/camera/1.0/\" " +
            xmpAttributes + "/></rdf:RDF></x:xmpmeta>");
    return layer;
}

}  // namespace

TEST(SensorSetup, DjiLensDescriptionOnlyWhenNotApplied) {
    // A text up to the semicolon, then nine numbers: two focal lengths, the centre offsets, k1,
    // k2, two tangential terms and k3. The checks below show where each one goes.
    const std::string dewarp = "2020-01-01;3700,3710,10,-5,0.1,-0.2,0.001,0.002,0.05";
    auto sensor = setUp(metaOf({{"DJI/DewarpData", dewarp}, {"DJI/DewarpFlag", "0"}}));
    ASSERT_TRUE(sensor->hasUserCalibration());
    const Calibration c = sensor->userCalibration();
    // The second focal length, 3710, is the one kept.
    EXPECT_EQ(c.f, 3710);
    EXPECT_EQ(c.cx, 10);
    EXPECT_EQ(c.cy, -5);
    EXPECT_EQ(c.k1, 0.1);
    EXPECT_EQ(c.k2, -0.2);
    // The tangential terms change places: the seventh number, 0.001, becomes p2 and the eighth,
    // 0.002, becomes p1.
    EXPECT_EQ(c.p2, 0.001);
    EXPECT_EQ(c.p1, 0.002);
    EXPECT_EQ(c.k3, 0.05);
    // The two focal lengths differ by 10, yet the difference is not carried into b1.
    EXPECT_EQ(c.b1, 0);
    // The raw text stays with the sensor when it was used; the next case shows that it is not
    // copied when it was not.
    EXPECT_EQ(sensor->meta().value("DJI/DewarpData"), dewarp);

    // Without the flag the photo is taken as already corrected.
    auto plain = setUp(metaOf({{"DJI/DewarpData", dewarp}}));
    EXPECT_FALSE(plain->hasUserCalibration());
    EXPECT_FALSE(plain->meta().contains("DJI/DewarpData"));
    // Without ";" nothing is read from the key; the K6 form is tried instead (fx, fy, offsets, k1, k2, p1,
    // p2, k3-k6 with OpenCV's tangential order).
    EXPECT_FALSE(setUp(metaOf({{"DJI/DewarpData", "3700,3710,10,-5,0.1,-0.2,0.001,0.002,0.05"},
                               {"DJI/DewarpFlag", "0"}}))
                     ->hasUserCalibration());
    // The first key again has no semicolon, so the values expected below can come only from the K6
    // key.
    auto k6 = setUp(metaOf({{"DJI/DewarpData", "3700,3710,10,-5,0.1,-0.2,0.001,0.002,0.05"},
                            {"DJI/DewarpDataK6", "x;3000,3000,12,-8,0.01,0,0.001,0,0,0,0,0"},
                            {"DJI/DewarpFlag", "0"}}));
    ASSERT_TRUE(k6->hasUserCalibration());
    // The K6 results are compared with tolerances, whereas the plain form has to come through
    // exactly. Here too the first tangential number, 0.001, ends up in p2.
    EXPECT_NEAR(k6->userCalibration().f, 3000, 0.5);
    EXPECT_NEAR(k6->userCalibration().k1, 0.01, 1e-4);
    EXPECT_NEAR(k6->userCalibration().p2, 0.001, 1e-4);
    // The switch off leaves the lens description alone.
    EXPECT_FALSE(setUp(metaOf({{"DJI/DewarpData", dewarp}, {"DJI/DewarpFlag", "0"}}), false)->hasUserCalibration());
}

TEST(SensorSetup, LabelsRadiometryAndFallbacks) {
    // The spaces around the model are trimmed and the focal length is added in brackets. With
    // neither of them known the label falls back to a fixed word.
    auto named = setUp(metaOf({{"Exif/Model", " AB-1 "}, {"Exif/FocalLength", "8.8"}}));
    EXPECT_EQ(named->label(), "AB-1 (8.8mm)");
    EXPECT_DOUBLE_EQ(named->focalLength(), 8.8);
    EXPECT_EQ(setUp(metaOf({}))->label(), "unknown");

    // A laser scanner brings its antenna offset even when the switches are off.
    auto scanner = setUp(metaOf({{"Camera/CameraType", "tls"}, {"Camera/GPSINSOffsetYaw", "90"}}), false, false);
    EXPECT_EQ(scanner->label(), "Terrestrial Laser Scanner");
    EXPECT_TRUE(scanner->hasDepth());
    EXPECT_TRUE(scanner->antenna().rotation.hasReference);
    // Yaw is the first component of the rotation reference, so the 90 shows up in x.
    EXPECT_EQ(scanner->antenna().rotation.reference.x, 90);

    auto pix4d = setUp(metaOf({{"Pix4D/SensorModel", "6000000,100,1"}}));
    // The second number of the key is the black level, stored unscaled as a list of one value. The
    // sensitivity for this input is 600000 / 65535, about 9.16.
    ASSERT_EQ(pix4d->blackLevel().size(), 1u);
    EXPECT_EQ(pix4d->blackLevel()[0], 100);
    ASSERT_EQ(pix4d->sensitivity().size(), 1u);
    EXPECT_DOUBLE_EQ(pix4d->sensitivity()[0], 6000.0 * 100 / 65535);

    auto hexagon = setUp(metaOf({{"Hexagon/PixelSize", "0.0000045"}}));
    // The stored width is 1000 times the tag's number, as in going from metres to millimetres:
    // 0.0000045 becomes 0.0045.
    EXPECT_DOUBLE_EQ(hexagon->pixelWidth(), 0.0045);
    // A pixel size from the EXIF focal plane wins (4000 px across 16 mm).
    auto exif = setUp(metaOf({{"Hexagon/PixelSize", "0.0000045"},
                              {"Exif/FocalPlaneXResolution", "250"},
                              {"Exif/FocalPlaneYResolution", "250"},
                              {"Exif/FocalPlaneResolutionUnit", "4"}}));
    // At 250 pixels per millimetre a pixel is 1 / 250 = 0.004 wide; the Hexagon key alone would
    // have given 0.0045.
    EXPECT_DOUBLE_EQ(exif->pixelWidth(), 0.004);

    // Band names of another count leave the sensor's names.
    installCameraModelServices();
    auto chunk = Chunk::createDetached();
    auto rgb = chunk->addSensor();
    // setUp cannot be used here, because the three bands must already be on the sensor when
    // setupSensor meets the two names.
    rgb->setBands({"Red", "Green", "Blue"});
    SensorMatcher(true, true).setupSensor(*rgb, metaOf({{"Pix4D/BandName", "Blue;Green"}}), "");
    EXPECT_EQ(rgb->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
}

// Tests limits rather than exact results: a bad text may be dropped or replaced, but whatever is
// stored must be finite, a pixel width must not be negative, and a calibration, if there is one,
// needs a focal length above zero.
TEST(SensorSetup, GarbageNumbersStoreNothingUnusable) {
    // In turn: no number at all, a negative one, one too large for a double, and a fraction with
    // no value.
    for (const char* text : {"abc", "-1", "1e999", "0/0"}) {
        SCOPED_TRACE(text);
        // In the lens data the text takes the second place, the one f is read from, so a bad
        // number that slipped through would show up in f.
        auto sensor = setUp(metaOf({{"Exif/FocalLength", text},
                                    {"Exif/BlackLevel", text},
                                    {"C-Astral/C3P_FocalLength", text},
                                    {"Hexagon/PixelSize", text},
                                    {"DJI/DewarpFlag", "0"},
                                    {"DJI/DewarpData", std::string("x;1,") + text + ",0,0,0,0,0,0,0"}}));
        EXPECT_TRUE(std::isfinite(sensor->focalLength()));
        EXPECT_TRUE(std::isfinite(sensor->pixelWidth()));
        EXPECT_GE(sensor->pixelWidth(), 0);
        for (double b : sensor->blackLevel()) EXPECT_TRUE(std::isfinite(b));
        // Having no calibration is a valid outcome for these inputs, so its values are checked
        // only when it exists.
        if (sensor->hasUserCalibration()) {
            EXPECT_TRUE(std::isfinite(sensor->userCalibration().f));
            EXPECT_GT(sensor->userCalibration().f, 0);
        }
    }
}

TEST(SensorIdentity, OrderAndLabels) {
    MetaData a = metaOf({{"Exif/Make", "Tavisol"}, {"Exif/Model", "T1"}, {"Exif/LensModel", "L24"}});
    MetaData b = a;
    b.setValue("Exif/LensModel", "L35");
    MetaData serial = a;
    serial.setValue("Exif/BodySerialNumber", "1");
    const SensorIdentity ia(a), ib(b), is(serial);
    // Two identities count as the same camera when neither sorts before the other, so equality is
    // tested through the ordering in both directions.
    EXPECT_FALSE(ia < ib || ib < ia) << "the lens text does not tell cameras apart";
    EXPECT_TRUE(ia < is || is < ia);

    MetaData sony = a;
    sony.setValue("Exif/BodySerialNumber", "");
    sony.setValue("Sony/InternalSerialNumber", "1234");
    // The body serial is present but empty, which must count as missing so that the maker's
    // internal number can stand in for it.
    EXPECT_EQ(SensorIdentity(sony).bodySerial, "1234");

    MetaData stereo = a;
    stereo.setValue("Exif/Model", "FinePix REAL 3D W3");
    stereo.setValue("MPF/IndividualNum", "2");
    // The second image of this stereo camera gets an R after the model, which keeps its identity
    // apart from that of the plain model name.
    EXPECT_EQ(SensorIdentity(stereo).model, "FinePix REAL 3D W3 R");

    SensorIdentity label;
    label.model = "AB-1";
    label.lensModel = "L24";
    // Parts that are not set, such as the focal length here, are left out together with their
    // commas.
    EXPECT_EQ(sensorLabel(label, "NIR"), "AB-1, L24, NIR");

    std::vector<SensorIdentity> list(2);
    list[0].width = 3000;
    list[0].height = 4000;
    list[1].width = 4000;
    list[1].height = 3000;
    // Turns the 3000 x 4000 entry so that its width becomes 4000 and leaves the one that is
    // already landscape alone.
    orientLandscape(list);
    EXPECT_EQ(list[0].width, 4000u);
    EXPECT_EQ(list[1].width, 4000u);
}

TEST(SensorMatcher, MultiLayerPhotosMakeOneRigPerCamera) {
    installCameraModelServices();
    auto chunk = Chunk::createDetached();
    SensorMatcher matcher(true, true);
    matcher.reset(chunk);
    // These layers carry no band names, so names and labels are made from the position, counted
    // from 1, while the layer index counts from 0.
    const std::vector<ImageInfo> tetracam(3, bandLayer("TETRACAM INC.", ""));
    const auto sensors = matcher.sensorsForLayers(tetracam);
    ASSERT_EQ(sensors.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string band = "Band " + std::to_string(i + 1);
        EXPECT_EQ(sensors[i]->bands(), std::vector<std::string>{band});
        EXPECT_EQ(sensors[i]->label(), band);
        EXPECT_EQ(sensors[i]->layerIndex(), i);
        // This holds for the first sensor as well: a master reports itself as its own master.
        EXPECT_EQ(sensors[i]->master(), sensors[0]);
    }
    // The same camera again shares the sensors.
    EXPECT_EQ(matcher.sensorsForLayers(tetracam), sensors);
    // Comparing the pointers shows that the sensors were reused; the count shows that no spare
    // ones were added to the chunk on the way.
    EXPECT_EQ(chunk->sensorList().size(), 3u);

    // The names of the first layer are dealt out over the layers; the slave's mounting is relative to
    // the master's.
    const std::vector<ImageInfo> rig = {bandLayer("", "Camera:BandName=\"Red;NIR\" Camera:RigRelatives=\"10,0,0\""),
                                        bandLayer("", "Camera:RigRelatives=\"10,0,0\"")};
    const auto pair = matcher.sensorsForLayers(rig);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0]->bands(), std::vector<std::string>{"Red"});
    EXPECT_EQ(pair[1]->bands(), std::vector<std::string>{"NIR"});
    // Both layers state a rotation of 10, so the second is turned by 0 relative to the first.
    EXPECT_NEAR(pair[1]->reference().rotation.x, 0, 1e-9);
    // Tells a computed rotation of 0 from one that was never set.
    EXPECT_TRUE(pair[1]->reference().hasRotation);
    const auto slaveOnly = matcher.sensorsForLayers({bandLayer("", "Camera:BandName=\"G\""),
                                                     bandLayer("", "Camera:RigRelatives=\"10,0,0\"")});
    ASSERT_EQ(slaveOnly.size(), 2u);
    // The first layer states no mounting here, so the second keeps its 10 unchanged and the first
    // is left without a rotation.
    EXPECT_NEAR(slaveOnly[1]->reference().rotation.x, 10, 1e-9);
    EXPECT_FALSE(slaveOnly[0]->reference().hasRotation);

    // A matcher for a later operation finds the sensors through the chunk's cameras.
    auto frame = chunk->addFrame();
    // Builds the link that the later matcher follows: the chunk's camera names the sensor, and the
    // frame's camera with the same key holds a photo whose metadata describe the layer.
    auto base = chunk->addCamera();
    base->setSensor(sensors[0]);
    // No file is created at this path; the header is put into the photo by hand.
    auto photo = std::make_shared<Photo>("/nowhere/a.tif");
    MetaData meta;
    meta.setImageInfo(tetracam[0], false);
    photo->setMeta(meta);
    frame->camera(base->key())->setPhoto(photo);
    SensorMatcher later(true, true);
    later.reset(chunk);
    EXPECT_EQ(later.sensorForLayer(tetracam[0]), sensors[0]);

    // A photo with alpha matches the sensor it made, which keeps no alpha band.
    ImageInfo rgba = bandLayer("Tavisol", "");
    rgba.channels = 4;
    rgba.type = DT_UINT8;
    for (int role = 0; role < 4; ++role) rgba.roles[role] = role;
    rgba.roles[int(ChannelRole::I)] = -1;
    const auto made = later.sensorForLayer(rgba);
    EXPECT_EQ(made->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    auto second = chunk->addCamera();
    second->setSensor(made);
    auto own = std::make_shared<Photo>("/nowhere/b.png");
    MetaData rgbaMeta;
    rgbaMeta.setImageInfo(rgba, false);
    own->setMeta(rgbaMeta);
    frame->camera(second->key())->setPhoto(own);
    // The previous matcher made this sensor itself and could simply remember it. Only a fresh one
    // has to recognise it by comparing four channels in the photo with three bands on the sensor.
    SensorMatcher third(true, true);
    third.reset(chunk);
    EXPECT_EQ(third.sensorForLayer(rgba), made);
}

TEST(SensorMatcher, LayerIndicesFollowBandLists) {
    auto chunk = Chunk::createDetached();
    std::vector<std::shared_ptr<Sensor>> sensors;
    for (const char* band : {"R", "R", "G"}) {
        sensors.push_back(chunk->addSensor());
        sensors.back()->setBands({band});
    }
    // Equal band lists share an index and a different one gets the next: R, R, G gives 0, 0, 1.
    assignLayerIndices(sensors);
    EXPECT_EQ(sensors[0]->layerIndex(), 0);
    EXPECT_EQ(sensors[1]->layerIndex(), 0);
    EXPECT_EQ(sensors[2]->layerIndex(), 1);
}

TEST(SensorMatcher, TaggedPhotos) {
    using namespace testing_support;
    // The test depends on an installed exiftool and stops here without it, before any image is
    // written.
    ASSERT_TRUE(haveTool("exiftool"));
    installCameraModelServices();
    TempDir dir;
    typed_image<uint8_t> pixels(64, 48, 3);
    for (uint64_t i = 0; i < 64 * 48 * 3; ++i) static_cast<uint8_t*>(pixels.data)[i] = uint8_t(i);
    pixels.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    // The tags go into a shell command unquoted, so a caller must quote a value that holds a
    // semicolon, as the lens data below do; otherwise the shell would end the command there.
    const auto tagged = [&](const std::string& name, const std::string& tags) {
        const std::string path = dir.file(name);
        saveImage(path, pixels);
        const CommandResult r = runCommand("exiftool -q -overwrite_original -Model=T1 -FocalLength=4.5 " + tags +
                                           " '" + path + "'");
        // ASSERT_EQ cannot be used in a lambda that returns a value, so a failed tagging is
        // reported and the test carries on with the path.
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return path;
    };
    const std::string dji = tagged("dji.jpg", "-XMP-drone-dji:DewarpFlag=0 "
                                              "'-XMP-drone-dji:DewarpData=2020-01-01;3700,3710,10,-5,0.1,-0.2,0.001,0.002,0.05'");

    // A photo opened into a camera whose sensor has no size sets the sensor up.
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto sensor = chunk->addSensor();
    auto base = chunk->addCamera();
    base->setSensor(sensor);
    ASSERT_TRUE(frame->camera(base->key())->openPhoto(dji));
    // The sensor had no size before, so the 64 proves that opening the photo filled it in from the
    // file.
    EXPECT_EQ(sensor->width(), 64u);
    EXPECT_EQ(sensor->label(), "T1 (4.5mm)");
    ASSERT_TRUE(sensor->hasUserCalibration());
    EXPECT_EQ(sensor->userCalibration().f, 3710);
    EXPECT_EQ(sensor->userCalibration().p1, 0.002);

    // Headers of the same camera share a sensor whatever the lens text; a serial number splits them.
    const auto header = [](const std::string& path) {
        ImageInfo info;
        EXPECT_TRUE(readPhotoHeader(path, 0, info));
        return info;
    };
    SensorMatcher matcher(true, true);
    matcher.reset(Chunk::createDetached());
    // All files get the same model and focal length, so the extra tag passed to each call is the
    // only thing that can separate them.
    const auto first = matcher.sensorForLayer(header(tagged("a.jpg", "")));
    EXPECT_EQ(matcher.sensorForLayer(header(tagged("b.jpg", "-LensModel=L35"))), first);
    EXPECT_NE(matcher.sensorForLayer(header(tagged("c.jpg", "-SerialNumber=1"))), first);
}
