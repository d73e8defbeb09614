/*
 * Checks transforms with optional parts, sensor calibration, rigs of master and slave sensors,
 * plane transforms and scale bars. Flags records the change signals of sensors and scale bars;
 * each take returns those raised since the last one and empties the list. Rig supplies a document
 * with one chunk and makes sensors in it. Within a test the steps build on the state left by
 * earlier ones, so moving a step can change what later checks see.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "document/chunk.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/transform.h"
#include "document/workspace.h"
#include "support/test_support.h"

namespace {

// The signal is shared by all chunk objects, so a recorder hears every object in the process and
// keeps only flags from sensors and scale bars. The has_slots base disconnects it when it is
// destroyed.
struct Flags : sigslot::has_slots {
    Flags() { ChunkObject::changed.connect(this, &Flags::seen); }
    void seen(ChunkObject* object, int flags) {
        if (dynamic_cast<Sensor*>(object) || dynamic_cast<ScalebarBase*>(object)) raised.push_back(flags);
    }
    std::vector<int> take() {
        std::vector<int> result;
        // Swapping with an empty list returns the flags and clears the member in one step, so no
        // flag is reported twice.
        result.swap(raised);
        return result;
    }
    std::vector<int> raised;
};

struct Rig {
    Rig() {
        document = Workspace::create();
        chunk = document->addChunk();
    }
    std::shared_ptr<Sensor> sensor(int layer, std::vector<std::string> bands) {
        auto s = chunk->addSensor();
        s->setLayerIndex(layer);
        s->setBands(bands);
        return s;
    }
    std::shared_ptr<Workspace> document;
    std::shared_ptr<Chunk> chunk;
};

}  // namespace

TEST(Transform, ComposesAndDecomposesWithOptionalParts) {
    Transform t;
    EXPECT_EQ(t.matrix().m[0], 1.0);
    EXPECT_TRUE(t.isFinite());
    t.setScale(2);
    t.scaleLocked = true;
    EXPECT_EQ(t.matrix()(1, 1), 2.0);
    // Resetting a part also releases its lock, and an absent scale acts as 1 in the matrix.
    t.resetScale();
    EXPECT_FALSE(t.scaleLocked);
    EXPECT_EQ(t.matrix()(1, 1), 1.0);

    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 0) = 2;
    m(1, 1) = 3;
    m(2, 2) = 6;
    m(0, 3) = 4;
    m(3, 3) = 2;
    t.setMatrix(m);
    EXPECT_TRUE(t.rotation() == matrix3x3<double>::identity());
    // The scale is the root mean square of the diagonal 2, 3, 6: sqrt((4 + 9 + 36) / 3), about
    // 4.04. The translation, in contrast, is divided by the last element: 4 / 2 = 2.
    EXPECT_DOUBLE_EQ(t.scale(), std::sqrt(49.0 / 3.0));
    EXPECT_EQ(t.translation().x, 2.0);
    t.setLocked(true);
    t.resetRotation();
    EXPECT_FALSE(t.rotationLocked);
    EXPECT_TRUE(t.translationLocked && t.scaleLocked);

    matrix4x4<double> flat = matrix4x4<double>::identity();
    flat(0, 1) = 0.0;
    // The second column now has length zero and cannot be normalised; the rotation must hold 0
    // there rather than NaN.
    flat(1, 1) = 0.0;
    t.setMatrix(flat);
    EXPECT_EQ(t.rotation()(1, 1), 0.0);
    // A last element of 0 is no similarity transform.
    matrix4x4<double> projective = matrix4x4<double>::identity();
    projective(3, 3) = 0;
    // A refused matrix must leave the transform as it was, so the copy is compared after the
    // throw.
    const Transform before = t;
    EXPECT_THROW(t.setMatrix(projective), std::runtime_error);
    EXPECT_TRUE(t == before);

    Transform absent;
    absent.scaleValue = NAN;
    EXPECT_FALSE(absent.isFinite());
}

TEST(Sensor, CalibrationFollowsFocalDataUserValuesAndFixedParameters) {
    Rig rig;
    auto sensor = rig.sensor(0, {"Red", "Green", "Blue", "Alpha"});
    // The alpha band is dropped when the bands are set.
    EXPECT_EQ(sensor->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    EXPECT_EQ(sensor->type(), 1);
    EXPECT_EQ(sensor->axes(), 11);
    EXPECT_TRUE(sensor->hasPlaneOffset());
    EXPECT_FALSE(sensor->reference().locationInUse());

    struct Case {
        double pixelWidth;
        double f;
        double b1;
    };
    // f comes from the pixel height and b1 takes the difference in width. With 35 mm and 0.004, f
    // is 35 / 0.004 = 8750; a width of 0.005 gives 7000 across, so b1 is 7000 - 8750 = -1750.
    for (const Case& c : {Case{0.004, 8750, 0}, Case{0.005, 8750, -1750}}) {
        sensor->setSize(6000, 4000);
        sensor->setFocalLength(35);
        sensor->setPixelSize(c.pixelWidth, 0.004);
        const Calibration calibration = sensor->calibration();
        EXPECT_DOUBLE_EQ(calibration.f, c.f);
        EXPECT_NEAR(calibration.b1, c.b1, 1e-9);
    }
    // For a film camera f is the focal length itself, with no division by the pixel size.
    sensor->setFilmCamera(true);
    sensor->setFocalLength(152.4);
    EXPECT_EQ(sensor->calibration().f, 152.4);
    sensor->setFilmCamera(false);

    Flags flags;
    Calibration user = sensor->defaultCalibration();
    user.f = 4000;
    sensor->setUserCalibration(user);
    Calibration adjusted = user;
    adjusted.f = 4100;
    adjusted.cx = 3;
    sensor->setCalibration(adjusted);
    sensor->setFixedParams(1 << Calibration::F);
    // A fixed parameter is read from the user's calibration, so f returns to 4000, while the free
    // cx keeps its adjusted value of 3.
    EXPECT_EQ(sensor->calibration().f, 4000);
    EXPECT_EQ(sensor->calibration().cx, 3);
    sensor->setPhotoParams(1 << Calibration::Cx);
    // A parameter that is estimated per photo reads as 0 on the sensor.
    EXPECT_EQ(sensor->calibration().cx, 0);
    sensor->setType(1);
    // Only a real change of type discards the user's calibration; the sensor was already of type
    // 1, so the call above changes nothing.
    sensor->setType(2);
    EXPECT_FALSE(sensor->hasUserCalibration());
    EXPECT_NE(sensor->initialCalibration().f, 4000);
    sensor->resetVignetting();
    sensor->resetCalibration();
    sensor->resetCalibration();
    // Nine calls since the recorder was made yield four signals, so at least five of them must
    // stay silent. An extra signal for an unchanged value would break this list.
    EXPECT_EQ(flags.take(), (std::vector<int>{512, 256, 512, 256}));

    sensor->setCalibrationFixed(true);
    EXPECT_TRUE(sensor->isCalibrationFixed());
    // Fixed means exactly the standard set of parameters: adding P3 to it makes the answer false.
    sensor->setFixedParams(sensor->fixedParams() | (1 << Calibration::P3));
    EXPECT_FALSE(sensor->isCalibrationFixed());

    auto spherical = rig.sensor(0, {});
    spherical->setType(4);
    EXPECT_EQ(spherical->calibration().f, 50);
    // Switching depth off leaves no key behind instead of storing a negative word. When read back,
    // "yes" counts as true but "on" does not.
    spherical->setHasDepth(false);
    EXPECT_FALSE(spherical->meta().contains("has_depth"));
    spherical->setMetaValue("has_depth", "yes");
    EXPECT_TRUE(spherical->hasDepth());
    spherical->setMetaValue("has_depth", "on");
    EXPECT_FALSE(spherical->hasDepth());
}

TEST(Sensor, RigsKeepOneLevelAndMoveTheOffsetToTheOldMaster) {
    Rig rig;
    auto a = rig.sensor(1, {"NIR"});
    auto b = rig.sensor(0, {"Blue"});
    auto d = rig.sensor(0, {});
    Flags flags;
    // Making a sensor its own master changes nothing and raises no signal.
    a->setMaster(a);
    EXPECT_TRUE(flags.take().empty());
    a->setMaster(b);
    EXPECT_EQ(flags.take(), (std::vector<int>{8192}));
    EXPECT_EQ(b->planes(), (std::vector<std::shared_ptr<Sensor>>{b, a}));
    EXPECT_EQ(a->planeIndex(), 1);
    EXPECT_EQ(b->planeIndex(), 0);
    EXPECT_EQ(b->rigBands(), (std::vector<std::string>{"Blue", "NIR"}));
    // A slave cannot become a master of others, and a sensor with slaves cannot become a slave.
    // Both refusals must leave the existing link in place.
    EXPECT_THROW(d->setMaster(a), std::runtime_error);
    EXPECT_THROW(b->setMaster(d), std::runtime_error);
    EXPECT_EQ(a->masterKey(), b->key());

    b->setBands({"Red", "Green", "Blue"});
    a->setBands({"NIR", "RedEdge"});
    struct Case {
        int channel;
        std::pair<int, int> plane;
    };
    // Channels run through the planes in order: 0 to 2 belong to b, 3 and 4 to a, so channel 4 is
    // plane 1, band 1. Channel 5 lies past the end and gives the first band of a's own plane; -1
    // gives plane 0 and stays -1.
    for (const Case& c : {Case{4, {1, 1}}, Case{5, {1, 0}}, Case{-1, {0, -1}}, Case{1, {0, 1}}})
        EXPECT_EQ(a->primaryChannelPlane(c.channel), c.plane) << c.channel;

    a->setLayerIndex(0);
    // Both sensors now have layer 0, and a's bands replace those of b in the list instead of
    // following them.
    EXPECT_EQ(b->rigBands(), (std::vector<std::string>{"NIR", "RedEdge"}));

    a->setMaster(d);
    // Moving a slave to another master must also remove it from the list of the old one.
    EXPECT_TRUE(b->slaveKeys().empty());
    EXPECT_EQ(d->slaveKeys(), (KeySet{a->key()}));

    a->setPlaneLocation({0.1, 0, 0}, matrix3x3<double>());
    a->setFixedLocation(false);
    a->makeMaster();
    EXPECT_TRUE(a->isMaster());
    EXPECT_EQ(d->masterKey(), a->key());
    EXPECT_EQ(a->planeLocation(), (vector3<double>(0, 0, 0)));
    // The offset passes to the old master with its sign unchanged, and its free location goes
    // along. The new master sits at zero with location and rotation fixed.
    EXPECT_EQ(d->planeLocation(), (vector3<double>(0.1, 0, 0)));
    EXPECT_TRUE(a->fixedLocation() && a->fixedRotation());
    EXPECT_FALSE(d->fixedLocation());
}

TEST(Sensor, PlaneTransformTakesTheReferenceInTheMastersAxes) {
    Rig rig;
    Transform scaled;
    scaled.setScale(2);
    rig.chunk->setTransform(scaled);
    auto master = rig.sensor(0, {});
    master->resetPlaneLocation();
    Sensor::Reference reference;
    reference.location = {1, 2, 3};
    reference.hasLocation = true;
    master->setReference(reference);
    const matrix4x4<double> m = master->planeTransform();
    // The same by numpy: the transpose of the axes matrix of code 11 applied to the reference, over the scale.
    const auto expected = testing_support::runPython(
        "import numpy as np\n"
        "axes = np.diag([1.0, -1.0, -1.0])\n"
        "out.extend(axes.T @ np.array(data) / 2.0)\n",
        {1, 2, 3});
    ASSERT_EQ(expected.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(m(i, 3), expected[i]);
    // Pins the Python result to numbers worked out by hand: (1, 2, 3) becomes (1, -2, -3) in the
    // master's axes, and the chunk's scale of 2 halves it.
    EXPECT_EQ(expected, (std::vector<double>{0.5, -1, -1.5}));

    auto frame = rig.sensor(0, {});
    frame->setSize(6000, 4000);
    EXPECT_EQ(frame->imageExtent(), bbox2<double>(0, 0, 6000, 4000));
    frame->setFilmCamera(true);
    EXPECT_TRUE(frame->imageExtent().isEmpty());
}

TEST(Scalebar, ReferenceGroupAndFilters) {
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    auto first = chunk->addMarker();
    auto second = chunk->addMarker();
    auto bar = chunk->addScalebar(first, second);
    EXPECT_FALSE(bar->group());
    // A new reference is enabled but not in use until it has a distance.
    EXPECT_FALSE(bar->reference().inUse());
    EXPECT_TRUE(bar->reference().enabled);
    Flags flags;
    ScalebarBase::Reference reference;
    reference.distance = 1.5;
    reference.distancePresent = true;
    bar->setReference(reference);
    EXPECT_EQ(flags.take(), (std::vector<int>{1}));
    EXPECT_TRUE(bar->reference().inUse());
    {
        // This block holds the only lasting handle to the group. The bar must not keep it alive,
        // so after the block its group is empty again.
        auto group = std::make_shared<ScalebarGroup>(chunk, 4);
        bar->setGroup(group);
        EXPECT_EQ(bar->group(), group);
        EXPECT_EQ(flags.take(), (std::vector<int>{2}));
        EXPECT_FALSE(group->matchesFilter(3));
        group->setSelected(true);
        // The bar itself was not touched: selecting its group is enough to make it match.
        EXPECT_TRUE(group->matchesFilter(3));
    }
    EXPECT_FALSE(bar->group());
    EXPECT_TRUE(bar->matchesFilter(0));
    EXPECT_FALSE(bar->matchesFilter(1));
}
