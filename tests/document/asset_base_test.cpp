/*
 * Checks how point clouds and groups in a chunk are placed, filtered, coloured and copied.
 * Placement is a chain of matrices: an asset's own transform, then that of its group if the group
 * is fixed, then the chunk's; an asset with a valid coordinate system of its own skips the middle
 * link and goes straight to world. The tests build a detached chunk, change one link at a time and
 * compare toChunk and toWorld with hand-made products, so statement order matters within a test.
 * Keys follow creation order, and some expectations rely on them.
 */
#include <gtest/gtest.h>

#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/point_cloud.h"

namespace {

matrix4x4<double> translation(double x, double y, double z) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

// Translations sit in the last column, so b acts first and a second: the outer placement (chunk or
// group) goes on the left.
matrix4x4<double> product(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

// The tolerance is absolute, which suits the small values used here; a failure prints the index of
// the element that differs.
void expectNear(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
}

// Counts copies and transform applications of a test asset.
struct CopyableAsset : Asset {
    CopyableAsset() : Asset(object_type::PointCloud) {}
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>&, key_t, const ProgressCallback&) override {
        // The copy starts with both counters at zero, so what they show later was done to the copy
        // alone and not inherited from the source.
        return std::make_shared<CopyableAsset>();
    }
    void applyTransform(const matrix4x4<double>&) override { ++transforms; }
    void remapCameras(const KeyMap&) override { ++remaps; }
    int transforms = 0;
    int remaps = 0;
};

}  // namespace

TEST(AssetBase, PlacementFollowsTheChunkTheGroupOrItsOwnSystem) {
    auto chunk = Chunk::createDetached();
    Transform chunkTransform;
    chunkTransform.setScale(2.0);
    chunkTransform.setTranslation({1, 2, 3});
    chunkTransform.setRotation(matrix3x3<double>::identity());
    chunk->setTransform(chunkTransform);
    const matrix4x4<double> m = chunkTransform.matrix();

    // With no system of its own, the cloud's fresh identity transform leads to chunk space, and
    // the chunk matrix alone takes it to world.
    auto base = chunk->addPointCloud();
    EXPECT_TRUE(base->hasTransform());
    expectNear(base->toChunk(), matrix4x4<double>::identity());
    expectNear(base->toWorld(), m);
    EXPECT_TRUE(base->isGeoreferenced());

    // Once the cloud has its own system, t is read as leading directly to world. toChunk then has
    // to be derived by undoing the chunk matrix, which is why multiplying it by m must give t
    // back.
    const matrix4x4<double> t = translation(5, 0, 0);
    base->setTransform(t);
    base->setCrs(CoordinateSystem("LOCAL"));
    expectNear(base->toWorld(), t);
    expectNear(product(m, base->toChunk()), base->toWorld());

    // An unlocked member of a fixed group is placed by the group.
    auto group = chunk->addAssetGroup(object_type::PointCloud, nullptr);
    EXPECT_FALSE(group->hasTransform());
    expectNear(group->transform(), matrix4x4<double>::identity());
    auto member = chunk->addPointCloud();
    member->setTransform(t);
    member->setGroup(group);
    // A group transform has no effect until the group is fixed, so the member still sits at (5, 0,
    // 0) here. Fixing the group adds (0, 7, 0) and moves it to (5, 7, 0).
    group->setTransform(translation(0, 7, 0));
    expectNear(member->toChunk(), t);
    group->setFixed(true);
    expectNear(member->toChunk(), product(translation(0, 7, 0), t));
    group->setFixed(false);
    // Clearing the flag removes the metadata entry instead of storing a false value.
    EXPECT_FALSE(group->meta().contains("is_transformation_pivot"));
    expectNear(member->toChunk(), t);

    // Resetting the transform also detaches the component. The member then has no placement, so it
    // is not georeferenced even though the chunk has a transform.
    member->setComponent(chunk->addComponent());
    member->resetTransform();
    EXPECT_EQ(member->component(), nullptr);
    EXPECT_FALSE(member->isGeoreferenced());

    // With no chunk to go through, both toWorld and toChunk fall back to the asset's own matrix.
    OrphanAssetBase orphan(0, object_type::PointCloud);
    orphan.setTransform(t);
    expectNear(orphan.toWorld(), t);
    expectNear(orphan.toChunk(), t);
    EXPECT_FALSE(orphan.isDefault());
    EXPECT_FALSE(orphan.hasCompatibleReference(false));
}

TEST(AssetBase, FiltersFlagsAndColours) {
    auto chunk = Chunk::createDetached();
    auto scan = chunk->addPointCloud();
    scan->setLaserScan(true);
    auto cloud = chunk->addPointCloud();
    cloud->setGroup(chunk->addAssetGroup(object_type::PointCloud, nullptr));

    // The scan was added first and has key 0; the grouped cloud has key 1.
    EXPECT_EQ(chunk->assetBaseKeys(object_type::PointCloud, asset_filter::LaserScan), (KeySet{0}));
    // Filter bits narrow the result together, so two opposite bits match nothing instead of
    // everything.
    EXPECT_EQ(chunk->assetBaseKeys(object_type::PointCloud, asset_filter::LaserScan | asset_filter::NotLaserScan),
              KeySet());
    EXPECT_EQ(chunk->assetBaseKeys(object_type::PointCloud, asset_filter::Grouped), (KeySet{1}));
    EXPECT_EQ(chunk->assetBaseKeys(object_type::PointCloud, asset_filter::Default), (KeySet{0}));
    scan->setLaserScan(false);
    EXPECT_FALSE(scan->meta().contains("is_laser_scan"));
    scan->setScannerAtOrigin(false);
    EXPECT_TRUE(scan->hasScannerAtOrigin());

    // The default colour depends on the asset type: opaque for a point cloud, zero for an
    // elevation. An explicitly set colour replaces it.
    EXPECT_EQ(cloud->color(), 0xffb08080u);
    EXPECT_EQ(chunk->addElevation()->color(), 0u);
    cloud->setColor(0xff00ff00u);
    EXPECT_EQ(cloud->color(), 0xff00ff00u);

    // An asset passes the entry's test, then its own.
    auto frame = chunk->addFrame();
    auto asset = std::make_shared<CopyableAsset>();
    // Key 1 is the grouped cloud's key, so this asset passes the Grouped filter through that
    // entry.
    frame->setAssetByKey(object_type::PointCloud, 1, asset);
    EXPECT_TRUE(asset->matchesFilter(0));
    EXPECT_TRUE(asset->matchesFilter(asset_filter::Grouped));
    EXPECT_FALSE(asset->matchesFilter(asset_filter::HasSelection));
    EXPECT_TRUE(asset->meta().contains("Info/OriginalSoftwareVersion"));
    EXPECT_FALSE(asset->isModified());

    matrix4x4<double> identity = matrix4x4<double>::identity();
    // Negative zero equals zero in a numeric comparison but differs in its bytes. The matrix must
    // still count as identity, so that copyTransformed skips applyTransform.
    identity(0, 1) = -0.0;
    auto plain = std::static_pointer_cast<CopyableAsset>(
        asset->copyTransformed(frame, 1, nullptr, &identity, ProgressCallback()));
    EXPECT_EQ(plain->transforms, 0);
    const matrix4x4<double> moved = translation(1, 0, 0);
    // A non-null key map makes the copy remap its cameras once, and a real move transforms it
    // once; the source stays untouched.
    const KeyMap keys{{3, 7}};
    auto transformed =
        std::static_pointer_cast<CopyableAsset>(asset->copyTransformed(frame, 1, &keys, &moved, ProgressCallback()));
    EXPECT_EQ(transformed->transforms, 1);
    EXPECT_EQ(transformed->remaps, 1);
    EXPECT_EQ(asset->transforms, 0);
}

// A locked member of a fixed group keeps the placement of its own system while an unlocked one follows
// the group; a refused world system changes nothing and an invalid system unlocks.
TEST(AssetBase, LockedMembersOfFixedGroups) {
    auto chunk = Chunk::createDetached();
    Transform chunkTransform;
    chunkTransform.setScale(0.5);
    chunkTransform.setTranslation({40, 50, 60});
    chunkTransform.setRotation(matrix3x3<double>::identity());
    chunk->setTransform(chunkTransform);
    const matrix4x4<double> m = chunkTransform.matrix();

    auto group = chunk->addAssetGroup(object_type::PointCloud, nullptr);
    group->setTransform(translation(1, 2, 3));
    group->setFixed(true);
    auto scan = chunk->addPointCloud();
    // The scan's own system locks it, so the group's (1, 2, 3) must not appear in its world
    // placement, which stays exactly (10, 20, 30).
    const matrix4x4<double> t = translation(10, 20, 30);
    scan->setTransform(t);
    scan->setCrs(CoordinateSystem("LOCAL"));
    scan->setGroup(group);
    expectNear(scan->toWorld(), t);
    expectNear(product(m, scan->toChunk()), t);
    auto unlocked = chunk->addPointCloud();
    unlocked->setTransform(translation(5, 5, 5));
    unlocked->setGroup(group);
    // The unlocked cloud takes the group's offset: (5, 5, 5) becomes (6, 7, 8) in the chunk.
    expectNear(unlocked->toChunk(), product(translation(1, 2, 3), translation(5, 5, 5)));
    expectNear(unlocked->toWorld(), product(m, product(translation(1, 2, 3), translation(5, 5, 5))));

    EXPECT_THROW(scan->setCrs(CoordinateSystem("LOCAL"), CoordinateSystem(4326)), std::runtime_error);
    EXPECT_TRUE(scan->crs().isValid());
    // A default-constructed system is invalid and unlocks the scan. Its stored transform is kept
    // but now passes through the group, giving (11, 22, 33).
    scan->setCrs(CoordinateSystem());
    EXPECT_FALSE(scan->crs().isValid());
    EXPECT_FALSE(scan->globalCrs().isValid());
    expectNear(scan->toChunk(), product(translation(1, 2, 3), t));

    // Groups: no transform until one is set, filters see only enabled and selected, a copy keeps its type.
    auto models = chunk->addAssetGroup(object_type::MeshModel, nullptr);
    EXPECT_FALSE(models->isGeoreferenced());
    // Mask bit 0x100 is ignored by a group's filter, so it does not exclude the group.
    EXPECT_TRUE(models->matchesFilter(0x100));
    models->setSelected(true);
    auto copy = chunk->addAssetGroup(object_type::PointCloud, nullptr);
    copy->copyFrom(*models);
    EXPECT_EQ(copy->typeId(), object_type::PointCloud);
    EXPECT_TRUE(copy->selected());
}
