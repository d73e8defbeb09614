#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/exceptions.h"

#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"

namespace {

struct RemovalRecorder : sigslot::has_slots {
    RemovalRecorder() { Frame::assetRemoved.connect(this, &RemovalRecorder::onRemoved); }
    void onRemoved(Frame*, int type, Object::key_t key) { removed.emplace_back(type, key); }
    std::vector<std::pair<int, Object::key_t>> removed;
};

struct FrameRecorder : sigslot::has_slots {
    FrameRecorder() { ChunkObject::changed.connect(this, &FrameRecorder::onChanged); }
    void onChanged(ChunkObject* object, int flags) {
        if (object->kind() == object_type::Frame) flagsSeen.push_back(flags);
    }
    std::vector<int> flagsSeen;
};

}  // namespace

TEST(Frame, InstallingAssets) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto other = chunk->addFrame();
    RemovalRecorder removals;
    FrameRecorder flags;

    auto first = std::make_shared<PointCloud>();
    frame->setPointCloud(first);  // creates the default entry
    EXPECT_EQ(first->key(), 0);
    EXPECT_EQ(frame->pointCloud(), first);
    EXPECT_EQ(flags.flagsSeen, (std::vector<int>{0x402000}));

    // The same object again, and an asset that belongs to another living frame, change nothing.
    frame->setModified(false, 0);
    frame->setPointCloud(first);
    other->setPointCloud(first);
    EXPECT_FALSE(frame->isModified());
    EXPECT_EQ(other->pointCloud(), nullptr);

    // Removing a key that holds nothing changes nothing either.
    frame->setAssetByKey(object_type::PointCloud, 5, nullptr);
    EXPECT_FALSE(frame->isModified());

    EXPECT_THROW(frame->setPointCloudByKey(5, std::make_shared<PointCloud>()), null_asset);

    auto second = std::make_shared<PointCloud>();
    frame->setPointCloud(second);
    EXPECT_EQ(removals.removed, (std::vector<std::pair<int, Object::key_t>>{{22, 0}}));
    EXPECT_EQ(first->frame(), nullptr);
    EXPECT_EQ(second->frame(), frame);

    // An asset whose entry went is dropped at the next installation of its type.
    chunk->addPointCloud();
    auto third = std::make_shared<PointCloud>();
    frame->setPointCloudByKey(1, third);
    EXPECT_EQ(frame->pointClouds().size(), 2u);
    {
        // Entries removed behind the frames' back (a reader replacing the list) leave assets to prune.
        auto base = chunk->assetBase(object_type::PointCloud, 0);
        chunk->reorderAssets(object_type::PointCloud, {1});
        EXPECT_EQ(frame->pointClouds().size(), 1u);
    }
    EXPECT_EQ(frame->assetKeys(object_type::PointCloud), (KeySet{1}));
}

TEST(Frame, FailedLoadLeavesTheFrameUnloaded) {
    auto chunk = Chunk::createDetached();
    auto frame = std::make_shared<Frame>(chunk, 4);
    frame->setPath("/nonexistent/4/frame.zip");
    frame->setLoaded(false);
    chunk->insertFrame(frame);
    EXPECT_THROW(chunk->frameByKey(4), std::exception);
    EXPECT_FALSE(frame->isLoaded());
    EXPECT_THROW(chunk->frameByKey(4), std::exception);
}
