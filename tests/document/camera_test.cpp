/*
 * Checks a camera of a document through its links to frame, sensor, chunk and photo: the
 * radiometric record, masks and stored images, film transforms, rigs, laser-scan stations,
 * references read from metadata, and antenna offsets. Most tests build a fresh scene of one chunk,
 * frame, sensor and camera, change one link or setting, and read the result back through the
 * camera. The tests share process-wide state: the change signal, the station renderer and the
 * camera model services, so a test that installs one of the last two removes it before it ends.
 * Expected numbers are worked out by hand or from a known matrix.
 */
#include "document/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "camera/euler_angles.h"
#include "camera/model_services.h"
#include "core/exceptions.h"
#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/camera_reference.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/masks.h"
#include "document/photo.h"
#include "document/point_cloud.h"
#include "document/sensor.h"
#include "image/image_io.h"
#include "image/metadata/camera_model_services.h"
#include "camera_scene.h"

namespace {

using Scene = CameraScene;

// Records the change flags announced for one object, in order of arrival. The signal is shared by
// the whole class rather than held per object, so a listener hears about other objects too and has
// to filter by address. The watched pointer is only compared, never followed.
struct FrameFlags : sigslot::has_slots {
    explicit FrameFlags(const FrameObject* watched) : object(watched) {
        FrameObject::changed.connect(this, &FrameFlags::onChanged);
    }
    void onChanged(FrameObject* o, int flags) {
        if (o == object) seen.push_back(flags);
    }
    const FrameObject* object;
    std::vector<int> seen;
};

// A projective matrix means the same mapping at any scale, so two of them can be compared entry by
// entry only after dividing by the bottom right one. The divisor is copied first because the loop
// overwrites that entry too. It must not be zero.
matrix3x3<double> normalised(matrix3x3<double> H) {
    const double s = H(2, 2);
    for (double& v : H.m) v /= s;
    return H;
}

// Maps a plane point through a homography: lift to (x, y, 1), multiply, then divide by the third
// component. For an affine matrix that component is 1 and the division changes nothing.
vector2<double> applyH(const matrix3x3<double>& H, const vector2<double>& p) {
    const vector3<double> q = H * vector3<double>(p.x, p.y, 1);
    return {q.x / q.z, q.y / q.z};
}

}  // namespace

TEST(Camera, NewCameraAndReference) {
    Scene s;
    EXPECT_EQ(s.camera->photo(), nullptr);
    EXPECT_FALSE(s.camera->vignetting().hasBands());
    EXPECT_FALSE(s.camera->vignetting().toFloat);
    const CameraBase::Reference r = s.camera->reference();
    // Location starts enabled although no location is present, so the enabled flag alone doesn't
    // tell that there is a value to use.
    EXPECT_TRUE(r.locationEnabled);
    EXPECT_FALSE(r.hasLocation);
    EXPECT_FALSE(r.rotationEnabled);
    CameraBase::Reference changed;
    changed.location = {1, 2, 3};
    changed.hasLocation = true;
    s.camera->setReference(changed);
    // Written through the frame's camera and read through the chunk's camera base: the reference
    // is held once for both.
    EXPECT_EQ(s.base->reference(), changed);

    // A camera with neither sensor nor photo has no size; without a sensor the photo gives it.
    s.base->setSensor(nullptr);
    EXPECT_EQ(s.camera->width(), 0u);
    // The test makes no such file, so the 640 by 480 below can come only from the metadata keys.
    auto photo = std::make_shared<Photo>("a.jpg");
    MetaData meta;
    meta.setValue("File/ImageWidth", "640");
    meta.setValue("File/ImageHeight", "480");
    photo->setMeta(meta);
    s.camera->setPhoto(photo);
    EXPECT_EQ(s.camera->width(), 640u);
    EXPECT_EQ(s.camera->height(), 480u);
}

// The edge cases of the radiometric record in one table.
TEST(Camera, RadiometricCorrectionRecord) {
    // The exposure set below is 1/100 s, f/4, ISO 200: 4 squared over 0.01 is 1600, and divided by
    // 200/100 this gives 800. Samples are multiplied by exp(-c0), so a c0 of -ln 800 scales them
    // up 800 times.
    const double ln800 = std::log(800.0);
    Scene s;
    // Without flags nothing is read, not even the sensor.
    s.base->setSensor(nullptr);
    EXPECT_TRUE(s.camera->radiometricCorrection(0).bands.empty());
    EXPECT_THROW(s.camera->radiometricCorrection(1), null_sensor);
    s.base->setSensor(s.sensor);

    s.setExif("1/100", "4", "200");
    // Exposure needs normalisation: off in the sensor and not forced gives nothing.
    Vignetting none = s.camera->radiometricCorrection(radiometric_flags::Exposure);
    EXPECT_TRUE(none.bands.empty());
    EXPECT_FALSE(none.toFloat);
    EXPECT_FALSE(none.exposureNormalized);

    // The same Exposure flag as above with 256 added: normalisation now happens although the
    // sensor's own settings are still off.
    Vignetting exposure = s.camera->radiometricCorrection(radiometric_flags::Exposure | 256);
    ASSERT_EQ(exposure.bands.size(), 1u);
    EXPECT_NEAR(exposure.bands[0].c0, -ln800, 1e-6);
    // Exact on purpose: the logarithm passes through single precision on its way into c0, so the
    // expected value is rounded the same way.
    EXPECT_EQ(exposure.bands[0].c0, double(float(-ln800)));
    EXPECT_TRUE(exposure.toFloat);
    EXPECT_TRUE(exposure.exposureNormalized);

    // Reflectance without float normalisation halves k.
    s.sensor->setNormalizeSensitivity(true);
    // The sensor now asks for normalisation itself, so no forcing bit is needed, and toFloat stays
    // off because the sensor doesn't ask for it. The gain of 800 becomes 400. No reflectance
    // factor is stored here, so the halving doesn't come from one.
    Vignetting halved = s.camera->radiometricCorrection(radiometric_flags::Exposure | radiometric_flags::Reflectance);
    EXPECT_NEAR(halved.bands[0].c0, -std::log(400.0), 1e-6);
    EXPECT_FALSE(halved.toFloat);
    s.sensor->setNormalizeSensitivity(false);

    // Thermal and multispectral values are already radiometric: not sRGB.
    {
        auto photo = s.camera->photo();
        MetaData meta = photo->meta();
        meta.setValue("FLIR/CentralWavelength", "10000");
        photo->setMeta(meta);
        // One wavelength key added to otherwise unchanged exposure metadata is enough to turn the
        // flag off.
        EXPECT_FALSE(s.camera->radiometricCorrection(4 | 256).exposureNormalized);
    }

    // No exposure keys, no per-band settings: one neutral band.
    s.camera->setPhoto(std::make_shared<Photo>("x.tif"));
    // The new photo carries no metadata. Float conversion is still forced, so one band with a gain
    // of 1 (c0 of 0) comes back, but it isn't marked as exposure-normalised.
    Vignetting neutral = s.camera->radiometricCorrection(4 | 256);
    ASSERT_EQ(neutral.bands.size(), 1u);
    EXPECT_EQ(neutral.bands[0].c0, 0);
    EXPECT_TRUE(neutral.toFloat);
    EXPECT_FALSE(neutral.exposureNormalized);

    // Sensor and camera polynomials add up; the longer list sets the band count.
    Vignetting sensorBands, cameraBands;
    // The lengths differ so that both cases show: bands 0 to 2 exist on both sides, bands 3 and 4
    // only on the camera's. Both coefficients are exact in binary, which lets the sums be compared
    // with plain equality.
    sensorBands.bands.resize(3);
    cameraBands.bands.resize(5);
    for (int i = 0; i < 3; ++i) sensorBands.bands[i].cxx = 0.5;
    for (int i = 0; i < 5; ++i) cameraBands.bands[i].cxx = 0.25;
    s.sensor->setVignetting(sensorBands);
    s.camera->setVignetting(cameraBands);
    s.sensor->setBlackLevel({10, 20});
    // Adding 2 to the flags brings the black levels into d0. The sensor lists two levels for five
    // bands: band 1 gets its 20, and band 4, past the end of the list, gets 0.
    const Vignetting added = s.camera->radiometricCorrection(radiometric_flags::Vignetting | 2);
    ASSERT_EQ(added.bands.size(), 5u);
    EXPECT_EQ(added.bands[2].cxx, 0.75);
    EXPECT_EQ(added.bands[3].cxx, 0.25);
    EXPECT_EQ(added.bands[1].d0, 20);
    EXPECT_EQ(added.bands[4].d0, 0);

    // Reflectance factors: written with 15 digits, a trailing separator reads as a zero.
    s.camera->setMetaValue("ReflectanceFactor", "0.5;0.25;");
    // Starts non-empty to show that the call replaces the old contents instead of appending to
    // them.
    std::vector<double> factors = {9};
    ASSERT_TRUE(s.camera->reflectanceFactors(factors));
    EXPECT_EQ(factors, (std::vector<double>{0.5, 0.25, 0}));
    s.camera->setReflectanceFactors(factors);
    // The trailing separator was read as a third factor, so writing the list back spells that zero
    // out: "0.5;0.25;" turns into "0.5;0.25;0".
    EXPECT_EQ(s.camera->meta().value("ReflectanceFactor"), "0.5;0.25;0");
    s.camera->resetReflectanceFactors();
    EXPECT_FALSE(s.camera->reflectanceFactors(factors));
}

// Garbage in the photo or camera metadata gives no factor and never a NaN.
TEST(Camera, GarbageFactorsAreNotApplied) {
    // A null reflectance means that the key isn't written and the Reflectance flag isn't asked
    // for. The two booleans are the expected outcome: a warning on standard output, and the
    // record's exposure mark.
    struct Case {
        const char* time;
        const char* reflectance;
        bool warned;
        bool exposureNormalized;
    };
    const Case cases[] = {
        {"abc", nullptr, false, false},  // unreadable: no exposure at all
        {"-1", nullptr, false, false},   // negative: no exposure at all
        {"1e999", nullptr, false, false},  // out of range: no exposure at all
        {"1/100", "-1", true, true},     // a negative reflectance
        {"1/100", "1e999", true, true},  // an overflowing reflectance
        {"1/100", "abc", false, true},   // unreadable reflectance counts as absent
    };
    for (const Case& c : cases) {
        // A new scene for each row, so metadata and sensor settings of one case can't leak into
        // the next.
        Scene s;
        s.setExif(c.time, "4", "200");
        s.sensor->setNormalizeSensitivity(true);
        s.sensor->setNormalizeToFloat(true);
        int flags = radiometric_flags::Exposure;
        if (c.reflectance) {
            s.camera->setMetaValue("ReflectanceFactor", c.reflectance);
            flags |= radiometric_flags::Reflectance;
        }
        // The warning goes to standard output, so only the one call under test is captured.
        // Whatever it prints must begin with the warning prefix, or not contain it at the start
        // when none is expected.
        testing::internal::CaptureStdout();
        const Vignetting record = s.camera->radiometricCorrection(flags);
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(record.bands.size(), 1u) << c.time;
        EXPECT_TRUE(std::isfinite(record.bands[0].c0)) << c.time << " " << (c.reflectance ? c.reflectance : "");
        EXPECT_EQ(output.find("Warning: ") == 0, c.warned) << output;
        EXPECT_EQ(record.exposureNormalized, c.exposureNormalized) << c.time;
        // A rejected reflectance also drops the valid exposure gain: c0 is exactly 0, not -ln 800.
        // The exposure mark nevertheless stays true in these rows.
        if (c.warned) { EXPECT_EQ(record.bands[0].c0, 0); }
    }
}

TEST(Camera, FrameDataEntries) {
    Scene s;
    EXPECT_FALSE(s.camera->hasMask());
    // A missing mask reads as an empty image that already has the 8-bit type, so the typed wrapper
    // can take it without a special case.
    const typed_image<uint8_t> none = s.camera->mask();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.type, DT_UINT8);

    // An empty mask on a frame without masks creates nothing and announces nothing.
    FrameFlags flags(s.camera.get());
    s.camera->setMask(shared_buffer());
    EXPECT_EQ(s.frame->masks(), nullptr);
    EXPECT_TRUE(flags.seen.empty());

    typed_image<uint8_t> pixels(4, 3, 1);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x) pixels.row(y)[x] = uint8_t(x * 60 + y);
    // PNG is lossless, so single pixels can be checked after decoding. The pixel at column 3, row
    // 2 is 3 * 60 + 2 = 182, within 8 bits.
    const shared_buffer encoded = compressImage(pixels, ImageFormatPNG);
    s.camera->setMask(encoded);
    ASSERT_NE(s.frame->masks(), nullptr);
    // The first mask creates the frame's mask asset and stores the entry, yet listeners hear a
    // single announcement.
    EXPECT_EQ(flags.seen, (std::vector<int>{camera_flags::Mask}));
    const typed_image<uint8_t> decoded = s.camera->mask();
    ASSERT_EQ(decoded.width, 4u);
    EXPECT_EQ(decoded.row(2)[3], 182);
    s.camera->removeMask();
    EXPECT_FALSE(s.camera->hasMask());
    EXPECT_EQ(flags.seen.back(), camera_flags::Mask);

    // Stored images and thumbnails; thumbnails announce nothing.
    s.camera->setStoredImage(encoded);
    EXPECT_TRUE(s.camera->hasStoredImage());
    EXPECT_EQ(flags.seen.back(), camera_flags::Photo);
    const size_t announced = flags.seen.size();
    s.camera->setThumbnailData(encoded);
    EXPECT_EQ(s.camera->thumbnailData().size(), encoded.size());
    EXPECT_EQ(flags.seen.size(), announced);
    s.camera->removeThumbnail();
    EXPECT_TRUE(s.camera->thumbnailData().empty());

    // A camera whose frame is gone reads empty and ignores writes.
    auto orphan = std::make_shared<Camera>(nullptr, s.base);
    orphan->setMask(encoded);
    EXPECT_TRUE(orphan->storedMask().empty());
    EXPECT_THROW(orphan->thumbnail(0), null_frame);
}

// Many cameras writing their first entries at once into a frame without the assets: none is lost.
TEST(Camera, FirstWritesOfOneFrameLoseNothing) {
    // A lost entry would depend on thread timing, so the race is run 20 times. Each round needs a
    // new frame, because only the first write into a frame finds its assets missing.
    for (int round = 0; round < 20; ++round) {
        auto chunk = Chunk::createDetached();
        auto frame = chunk->addFrame();
        std::vector<std::shared_ptr<Camera>> cameras;
        // The cameras are created before any thread starts, so the threads compete only over the
        // frame's assets and not over the chunk's camera list.
        for (int i = 0; i < 8; ++i) cameras.push_back(frame->camera(chunk->addCamera()->key()));
        // Not a decodable image. Nothing in this test decodes it, and the setters have to store
        // the bytes as given.
        const shared_buffer bytes(std::string("\x89PNG not really"));
        std::vector<std::thread> writers;
        for (const auto& camera : cameras)
            writers.emplace_back([camera, bytes] {
                camera->setMask(bytes);
                camera->setStoredImage(bytes);
                camera->setThumbnailData(bytes);
            });
        // The checks below read without locks of their own, so they have to wait until the last
        // writer has finished.
        for (auto& thread : writers) thread.join();
        for (const auto& camera : cameras) {
            EXPECT_TRUE(camera->hasMask());
            EXPECT_TRUE(camera->hasStoredImage());
            EXPECT_FALSE(camera->thumbnailData().empty());
        }
    }
}

// A film camera fits its fiducials with the transform that the sensor asks for and their number allows.
TEST(Camera, FilmTransformFitsByKindAndCount) {
    Scene s;
    s.sensor->setFilmCamera(true);
    // Film positions of the fiducials: the corners of a square with sides of 200, and a fifth
    // point inside it.
    const vector2<double> film[5] = {{-100, -100}, {100, -100}, {100, 100}, {-100, 100}, {0, 50}};
    matrix3x3<double> truth;
    // Row by row. The last row isn't (0, 0, 1), so the mapping is truly projective, and 10.5
    // against 10.2 and 0.8 against -0.6 keep its upper part from being conformal. Each simpler fit
    // can therefore be told from the next. Film point (-100, -100) gives (3870, 3040) over 1.001,
    // about (3866.13, 3036.96).
    const double t[9] = {10.5, 0.8, 5000, -0.6, 10.2, 4000, 1e-5, -2e-5, 1};
    std::copy(t, t + 9, truth.m);
    std::vector<std::shared_ptr<MarkerBase>> fiducials;
    for (const vector2<double>& p : film) {
        auto fiducial = s.chunk->addFiducial();
        fiducial->setSensor(s.sensor);
        MarkerBase::Reference position;
        position.location = {p.x, p.y, 0};
        position.hasLocation = true;
        fiducial->setReference(position);
        fiducials.push_back(fiducial);
    }
    // The fifth has a position but no measurement, and a sixth a measurement but no position.
    auto unplaced = s.chunk->addFiducial();
    unplaced->setSensor(s.sensor);
    // A marker keeps its projections by object, so this key makes them measurements in this one
    // camera.
    const ObjectKey self{object_type::Camera, s.camera->key()};
    // Sets or removes the measurement of one fiducial, with the true mapping as its exact
    // position. Removing has to work when there is nothing to remove, since the first call with
    // zero measurements does just that.
    auto measure = [&](const std::shared_ptr<MarkerBase>& fiducial, bool on) {
        auto marker = s.frame->marker(fiducial->key());
        if (!on) {
            marker->removeProjection(self);
            return;
        }
        const vector2<double> q = applyH(truth, {fiducial->reference().location.x, fiducial->reference().location.y});
        Marker::Projection p;
        // Projections hold single precision. Near 5000 neighbouring floats are about 0.0005 apart,
        // which is why the checks below allow errors around 0.001.
        p.x = float(q.x);
        p.y = float(q.y);
        p.valid = true;
        marker->setProjection(self, p);
    };
    // Stays measured for the rest of the test. If it were counted without a position, each count
    // below would be one too high and the first case wouldn't give the identity.
    measure(unplaced, true);

    // Measures exactly the first n corners and clears the others, so the count can go up or down
    // between checks. The fifth point is left out on purpose.
    auto measureFirst = [&](int n) {
        for (int i = 0; i < 4; ++i) measure(fiducials[i], i < n);
    };
    // Conformal means a rotation with one scale for both axes plus a shift: equal diagonal terms
    // and opposite off-diagonal ones. The last row must be exactly zero, as it isn't a fitted
    // value.
    auto isConformal = [](const matrix3x3<double>& H) {
        return std::fabs(H(0, 0) - H(1, 1)) < 1e-9 && std::fabs(H(0, 1) + H(1, 0)) < 1e-9 && H(2, 0) == 0 &&
               H(2, 1) == 0;
    };
    auto isAffine = [](const matrix3x3<double>& H) { return H(2, 0) == 0 && H(2, 1) == 0; };

    measureFirst(0);
    EXPECT_EQ(s.camera->filmTransform(), matrix3x3<double>::identity());
    measureFirst(1);
    const matrix3x3<double> shift = s.camera->filmTransform();
    const vector2<double> q0 = applyH(truth, film[0]);
    // One pair can fix only a shift: about 3866.13 + 100 = 3966.13 in x, with the diagonal left at
    // 1. The camera doesn't yet count this as having a film transform; two measurements are needed
    // for that.
    EXPECT_NEAR(shift(0, 2), float(q0.x) - film[0].x, 1e-3);
    EXPECT_EQ(shift(0, 0), 1);
    EXPECT_FALSE(s.camera->hasFilmTransform());

    // The requested kind is an upper limit. With projective asked for, two measurements still give
    // a conformal fit, three an affine one, and only four the projective one.
    s.sensor->setFilmTransformType(Sensor::Projective);
    measureFirst(2);
    EXPECT_TRUE(s.camera->hasFilmTransform());
    EXPECT_TRUE(isConformal(s.camera->filmTransform()));
    measureFirst(3);
    const matrix3x3<double> affine = s.camera->filmTransform();
    EXPECT_TRUE(isAffine(affine));
    EXPECT_FALSE(isConformal(affine));
    // Three pairs give six equations for the six affine unknowns, so the fit must pass through its
    // points even though the true mapping isn't affine.
    for (int i = 0; i < 3; ++i) {
        const vector2<double> got = applyH(affine, film[i]), want = applyH(truth, film[i]);
        EXPECT_NEAR(got.x, want.x, 1e-3);
        EXPECT_NEAR(got.y, want.y, 1e-3);
    }
    measureFirst(4);
    const matrix3x3<double> projective = normalised(s.camera->filmTransform());
    EXPECT_NEAR(projective(2, 0), truth(2, 0), 1e-8);
    // The loop includes the fifth point, which had no measurement and so took no part in the fit.
    // It shows that the transform also holds between the fiducials.
    for (const vector2<double>& p : film) {
        const vector2<double> got = applyH(projective, p), want = applyH(truth, p);
        EXPECT_NEAR(got.x, want.x, 2e-3);
        EXPECT_NEAR(got.y, want.y, 2e-3);
    }

    // The four measurements are still there, so from here on the requested kind alone decides the
    // fit.
    s.sensor->setFilmTransformType(Sensor::Affine);
    EXPECT_TRUE(isAffine(s.camera->filmTransform()));
    s.sensor->setFilmTransformType(Sensor::Conformal);
    EXPECT_TRUE(isConformal(s.camera->filmTransform()));

    // The model of a film camera maps through the fitted transform and has the scan's size.
    auto photo = std::make_shared<Photo>("scan.tif");
    MetaData meta;
    meta.setValue("File/ImageWidth", "12000");
    meta.setValue("File/ImageHeight", "11000");
    photo->setMeta(meta);
    s.camera->setPhoto(photo);
    const CameraTransform model = s.camera->cameraModel();
    EXPECT_EQ(model.width(), 12000u);
    EXPECT_EQ(model.height(), 11000u);
    // Compared exactly: the model takes over the fitted matrix as it is, here the conformal one
    // selected last.
    EXPECT_EQ(model.pixelTransform(), s.camera->filmTransform());

    // A digital camera never looks at fiducials.
    s.sensor->setFilmCamera(false);
    // It shares the camera base and thus the sensor, but has no frame to look up fiducials in.
    // With the film setting off, the model doesn't need them; asking for the film transform
    // directly still does.
    auto orphan = std::make_shared<Camera>(nullptr, s.base);
    EXPECT_NO_THROW(orphan->cameraModel());
    EXPECT_THROW(orphan->filmTransform(), null_frame);
}

TEST(Camera, RigLinksInFrameTerms) {
    Scene s;
    auto slaveSensor = s.chunk->addSensor();
    slaveSensor->setMaster(s.sensor);
    // The layer has to differ from the master's 0, since the primary channel check below tells the
    // two cameras apart by it.
    slaveSensor->setLayerIndex(1);
    s.sensor->setBands({"Red", "Green", "Blue"});
    slaveSensor->setBands({"NIR"});
    auto slaveBase = s.chunk->addCamera();
    slaveBase->setSensor(slaveSensor);
    auto slave = s.frame->camera(slaveBase->key());
    slave->setMaster(s.camera);
    EXPECT_EQ(slave->masterCamera(), s.camera);
    EXPECT_EQ(s.camera->masterCamera(), s.camera);
    EXPECT_EQ(slave->planes(), (std::vector<std::shared_ptr<Camera>>{s.camera, slave}));
    EXPECT_EQ(s.camera->rigLayerIndices(), (std::set<int>{0, 1}));
    // The slave's key alone is enough to bring in the whole rig, master included. The null frame
    // below throws even though there are no keys to look up.
    EXPECT_EQ(Camera::rigKeysOf(KeySet{slave->key()}, s.frame), (KeySet{s.camera->key(), slave->key()}));
    EXPECT_THROW(Camera::rigKeysOf(KeySet{}, nullptr), null_frame);

    // The primary channel picks the layer: channel 3 is the first band of layer 1.
    EXPECT_EQ(slave->primaryLayerPlanes(), (std::vector<std::shared_ptr<Camera>>{s.camera}));
    // Channels count through the layers in order: Red, Green and Blue are 0 to 2, so 3 is NIR on
    // the slave.
    s.chunk->setPrimaryChannel(3);
    EXPECT_EQ(slave->primaryLayerPlanes(), (std::vector<std::shared_ptr<Camera>>{slave}));
    EXPECT_TRUE(slaveBase->matchesFilter(camera_filter::PrimaryLayer));
    EXPECT_FALSE(s.base->matchesFilter(camera_filter::PrimaryLayer));

    // Without a sensor the primary layer is 0; the layer itself is an error.
    auto loose = s.frame->camera(s.chunk->addCamera()->key());
    EXPECT_EQ(loose->cameraBase()->primaryLayerIndex(), 0);
    EXPECT_THROW(loose->layerIndex(), null_sensor);
    EXPECT_EQ(loose->rigKeys(), (KeySet{loose->key()}));

    // The asset link follows the frame: none without an entry or once the asset is gone.
    EXPECT_EQ(s.camera->asset(), nullptr);
    auto scan = s.chunk->addPointCloud();
    s.base->setPointCloud(scan);
    // The base now links to the chunk's point cloud, but this frame has no data under that key, so
    // the camera still has no asset.
    EXPECT_EQ(s.camera->asset(), nullptr);
}

// A laser-scan station's images come from the renderer that the point cloud library registers.
TEST(Camera, StationImagesComeFromTheRenderer) {
    // Stands in for the real renderer. Each value is kind + x, so a pixel tells which layer was
    // asked for. The method is const, hence the mutable fields that record the calls.
    struct FakeRenderer : StationImageRenderer {
        typed_image<float> render(const Camera& camera, const ImageRegion& region, Calibration& calibration, int kind,
                                  const ProgressCallback&) const override {
            calls.push_back(kind);
            lastKey = camera.key();
            lastRegion = region;
            calibration = Calibration(4, 360, 180);
            typed_image<float> image(4, 2, 1);
            for (uint64_t y = 0; y < 2; ++y)
                for (uint64_t x = 0; x < 4; ++x) image.at(x, y, 0) = float(kind + x);
            return image;
        }
        mutable std::vector<int> calls;
        mutable Object::key_t lastKey = -1;
        mutable ImageRegion lastRegion;
    };
    Scene s;
    auto scan = s.chunk->addPointCloud();
    // The chunk's entry alone isn't enough: the frame needs its own point cloud under the same key
    // before the camera can resolve the link.
    s.frame->setPointCloudByKey(scan->key(), std::make_shared<PointCloud>());
    ASSERT_NE(s.frame->pointCloudByKey(scan->key()), nullptr);
    s.camera->setAsset(s.frame->pointCloudByKey(scan->key()));
    EXPECT_EQ(s.base->pointCloud(), scan);
    EXPECT_EQ(s.camera->asset(), s.frame->pointCloudByKey(scan->key()));
    // A station without a registered renderer is an error, unlike a camera without a scan, which
    // gives empty layers at the end of this test. It relies on no renderer being left over from an
    // earlier test.
    EXPECT_THROW(s.camera->fullIntensityImage(ProgressCallback()), std::logic_error);

    auto renderer = std::make_shared<FakeRenderer>();
    setStationImageRenderer(renderer);
    const typed_image<float> intensity = s.camera->intensityImage(ImageRegion{1, 0, 3, 2}, ProgressCallback());
    // Kind 1 plus column 3 makes 4. The region was only 2 wide, so reading column 3 also shows
    // that the renderer's image is handed on without cropping.
    EXPECT_EQ(intensity.at(3, 1, 0), 4.0f);
    EXPECT_EQ(renderer->lastKey, s.camera->key());
    EXPECT_EQ(renderer->lastRegion.x1, 3u);
    Calibration depthCalibration;
    const typed_image<float> depth = s.camera->depthImage(depthCalibration, ImageRegion(), ProgressCallback());
    EXPECT_EQ(depth.at(0, 0, 0), 0.0f);
    EXPECT_EQ(depthCalibration.type, 4);
    EXPECT_EQ(s.camera->depthCalibration().width, 360u);
    // Intensity asks for kind 1 and depth for kind 0. The second 0 comes from reading the depth
    // calibration, which runs the renderer again instead of remembering the last result.
    EXPECT_EQ(renderer->calls, (std::vector<int>{1, 0, 0}));
    // The registration outlives the scene, so it is undone here for the tests that follow.
    setStationImageRenderer(nullptr);

    // Without a scan link and without a photo file the layers are empty.
    s.base->setPointCloud(nullptr);
    EXPECT_TRUE(s.camera->fullIntensityImage(ProgressCallback()).empty());
    EXPECT_EQ(s.camera->fullDepthImage(ProgressCallback()).type, DT_FLOAT32);
    EXPECT_EQ(s.camera->depthCalibration(), Calibration());
}

TEST(Camera, ReferenceFromPhotoMetadata) {
    installCameraModelServices();
    // The first two booleans are inputs, whether to load rotation and accuracy; the other five are
    // the expected state of the reference.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> keys;
        bool rotation, accuracy;
        bool hasLocation, locationEnabled, hasRotation, rotationEnabled, hasLocationAccuracy;
    };
    const Case cases[] = {
        {"nothing", {}, true, true, false, true, false, false, false},
        {"gps", {{"Exif/GPSLatitude", "45,30,0N"}, {"Exif/GPSLongitude", "10,0,0E"}, {"Exif/GPSAltitude", "100"}},
         true, true, true, true, false, false, false},
        {"zero gps", {{"Exif/GPSLatitude", "0,0,0N"}, {"Exif/GPSLongitude", "0,0,0E"}, {"Exif/GPSAltitude", "80"}},
         true, true, true, false, false, false, false},
        {"ptx station", {{"PTX/position", "1 2 3"}}, true, true, true, false, false, false, false},
        {"e57 station", {{"E57/pose/translation/x", "5"}, {"E57/pose/translation/y", "6"}}, true, true, true, false,
         false, false, false},
        {"leica angles",
         {{"Exif/GPSLatitude", "45,0,0N"}, {"Exif/GPSLongitude", "9,0,0E"}, {"Leica/Azimuth", "90"},
          {"Leica/Pitch", "1"}, {"Leica/Roll", "2"}},
         true, false, true, true, true, true, false},
        {"leica angles not loaded",
         {{"Exif/GPSLatitude", "45,0,0N"}, {"Exif/GPSLongitude", "9,0,0E"}, {"Leica/Azimuth", "90"}}, false, false,
         true, true, false, false, false},
        {"gimbal angles are disabled",
         {{"Exif/GPSLatitude", "45,0,0N"}, {"Exif/GPSLongitude", "9,0,0E"}, {"DJI/FlightYawDegree", "30"}}, true,
         false, true, true, true, false, false},
        {"accuracy",
         {{"Exif/GPSLatitude", "45,0,0N"}, {"Exif/GPSLongitude", "9,0,0E"}, {"DJI/RtkStdLon", "0.02"},
          {"DJI/RtkStdLat", "0.03"}, {"DJI/RtkStdHgt", "0.05"}},
         false, true, true, true, false, false, true},
        {"accuracy with a zero",
         {{"Exif/GPSLatitude", "45,0,0N"}, {"Exif/GPSLongitude", "9,0,0E"}, {"DJI/RtkStdLon", "0.02"},
          {"DJI/RtkStdLat", "0"}, {"DJI/RtkStdHgt", "0.05"}},
         false, true, true, true, false, false, false},
        {"accuracy without a location", {{"DJI/RtkStdLon", "1"}, {"DJI/RtkStdLat", "1"}, {"DJI/RtkStdHgt", "1"}},
         false, true, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        MetaData meta;
        for (const auto& [key, value] : c.keys) meta.setValue(key, value);
        CameraBase::Reference r;
        // Deliberately stale values: a row without position or angles must come back with the
        // location zeroed and the rotation flag cleared, not with what was there before.
        r.location = {9, 9, 9};
        r.hasRotation = true;
        cameraReferenceFromMeta(r, meta, c.rotation, c.accuracy);
        EXPECT_EQ(r.hasLocation, c.hasLocation) << c.what;
        EXPECT_EQ(r.locationEnabled, c.locationEnabled) << c.what;
        EXPECT_EQ(r.hasRotation, c.hasRotation) << c.what;
        EXPECT_EQ(r.rotationEnabled, c.rotationEnabled) << c.what;
        EXPECT_EQ(r.hasLocationAccuracy, c.hasLocationAccuracy) << c.what;
        if (!c.hasLocation) { EXPECT_EQ(r.location, vector3<double>(0, 0, 0)) << c.what; }
    }
    setCameraModelServices(nullptr);
}

TEST(Antenna, OffsetMatrices) {
    Antenna antenna;
    const matrix3x3<double> I = matrix3x3<double>::identity();
    EXPECT_EQ(antenna.matrix(I), matrix4x4<double>::identity());
    EXPECT_EQ(antenna.referenceMatrix(I), matrix4x4<double>::identity());
    EXPECT_EQ(antenna.location.accuracy, vector3<double>(0.05, 0.05, 0.05));
    EXPECT_EQ(antenna.rotation.accuracy, vector3<double>(2, 2, 2));

    // A 90-degree turn about z as the frame: the offset column is S times the location.
    matrix3x3<double> S;
    // With the last entry below, these turn x into y and y into -x, so the offset (0.1, 0, 0.2)
    // becomes (0, 0.1, 0.2).
    S(0, 1) = -1;
    S(1, 0) = 1;
    S(2, 2) = 1;
    antenna.location.reference = {0.1, 0, 0.2};
    antenna.location.hasReference = true;
    const matrix4x4<double> m = antenna.matrix(S);
    EXPECT_NEAR(m(0, 3), 0, 1e-15);
    EXPECT_NEAR(m(1, 3), 0.1, 1e-15);
    EXPECT_NEAR(m(2, 3), 0.2, 1e-15);

    // An estimate is used only once the group is no longer fixed.
    matrix4x4<double> estimate = matrix4x4<double>::identity();
    const matrix3x3<double> R = ypr2mat(30, 5, -10);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) estimate(r, c) = 2 * R(r, c);
    // The estimate is given in homogeneous form with a scale of 2: rotation block doubled, shift
    // 4, corner 2. Dividing by the corner must restore the plain rotation and a shift of 4 / 2 =
    // 2.
    estimate(0, 3) = 4;
    estimate(3, 3) = 2;
    antenna.estimateFrom(estimate, I);
    EXPECT_NEAR(antenna.location.estimate.x, 2, 1e-15);
    EXPECT_NEAR(antenna.rotation.estimate.x, 30, 1e-9);
    EXPECT_NEAR(antenna.rotation.estimate.z, -10, 1e-9);
    // Storing an estimate changes nothing by itself; the location is still fixed, so the reference
    // of 0.1 remains in use.
    EXPECT_NEAR(antenna.matrix(I)(0, 3), 0.1, 1e-15);
    antenna.location.fixed = false;
    EXPECT_NEAR(antenna.matrix(I)(0, 3), 2, 1e-15);
    // Location and rotation are released separately. The rotation is still fixed and has no
    // reference, so its block stays the identity despite the 30-degree estimate.
    EXPECT_NEAR(antenna.matrix(I)(0, 0), 1, 1e-15);
    // The inverse undoes it.
    const matrix4x4<double> inverse = antenna.inverseMatrix(I);
    matrix4x4<double> product;
    multiplyMatrix4x4(antenna.matrix(I).m, inverse.m, product.m);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(product[i], matrix4x4<double>::identity()[i], 1e-12);
}
