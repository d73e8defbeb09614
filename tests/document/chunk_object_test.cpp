/*
 * Checks how chunk objects report changes, how they copy, and how components pass their transform
 * to the chunk. Changes are watched in two ways: through the chunk's modified state and through a
 * listener on the class-wide signals. Those signals carry changes of every object, so the tests
 * reset the listener right before the step they look at. Expected announcements are pairs of
 * object kind and flags, compared in order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/sensor.h"

namespace {

// Records what the three class-wide signals announce.
struct Listener : sigslot::has_slots {
    // The has_slots base disconnects on destruction, so a listener hears nothing beyond the test
    // that made it.
    Listener() {
        ChunkObject::changed.connect(this, &Listener::onChanged);
        ChunkObject::enabledChanged.connect(this, &Listener::onEnabled);
        ChunkObject::selectionChanged.connect(this, &Listener::onSelected);
    }
    void onChanged(ChunkObject* object, int flags) { changes.emplace_back(object->kind(), flags); }
    void onEnabled(ChunkObject*) { ++enabled; }
    void onSelected(ChunkObject*) { ++selected; }
    void reset() {
        changes.clear();
        enabled = selected = 0;
    }
    std::vector<std::pair<int, int>> changes;
    int enabled = 0;
    int selected = 0;
};

}  // namespace

TEST(ChunkObject, StateChangesMarkTheChunkAndAnnounce) {
    auto chunk = Chunk::createDetached();
    auto camera = chunk->addCamera();
    Listener listener;

    // One change together with all it should cause: the chunk's modified state, the announcements,
    // and the two signal counts.
    struct Case {
        const char* name;
        std::function<void()> change;
        bool chunkModified;
        std::vector<std::pair<int, int>> changes;
        int enabled, selected;
    };
    // The cases share one camera and run in order: "enable again" is a no-op because the camera
    // starts enabled, and "disable" then really flips it. Setting an equal label is not filtered
    // out in this way; it still marks the chunk and announces.
    const std::vector<Case> cases = {
        {"enable again", [&] { camera->setEnabled(true); }, false, {}, 0, 0},
        {"disable", [&] { camera->setEnabled(false); }, true, {}, 1, 0},
        {"select", [&] { camera->setSelected(true); }, false, {}, 0, 1},
        {"same label", [&] { camera->setLabel(camera->label()); }, true, {{7, 1}}, 0, 0},
        {"mark", [&] { camera->markModified(); }, true, {{7, 2}}, 0, 0},
        {"modified without flags", [&] { camera->setModified(true, 0); }, true, {}, 0, 0},
        {"metadata", [&] { camera->setMetaValue("a/b", "c"); }, true, {{7, 2}}, 0, 0},
        {"notify if active with 0", [&] { camera->notifyIfActive(0); }, false, {{7, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunk is cleared before the listener, so whatever the clearing might announce is not
        // counted for the case.
        chunk->setModified(false, 0);
        listener.reset();
        c.change();
        EXPECT_EQ(chunk->isModified(false), c.chunkModified);
        EXPECT_EQ(listener.changes, c.changes);
        EXPECT_EQ(listener.enabled, c.enabled);
        EXPECT_EQ(listener.selected, c.selected);
    }

    // Blocked notifications: state and chunk change, nothing is announced but notifyChanged.
    chunk->setModified(false, 0);
    listener.reset();
    // The earlier value is kept and put back below. The table left the camera disabled and
    // selected, so the next calls are real changes whose signals are held back.
    const bool previous = camera->setFlag(true);
    camera->setEnabled(true);
    camera->setSelected(false);
    camera->setLabel("x");
    camera->notifyIfActive(4);
    EXPECT_TRUE(listener.changes.empty());
    // This call gets through the block, which is why the pair {7, 8} is the sole entry expected.
    camera->notifyChanged(8);
    camera->setFlag(previous);
    EXPECT_TRUE(camera->enabled());
    EXPECT_FALSE(camera->selected());
    EXPECT_EQ(camera->label(), "x");
    EXPECT_TRUE(chunk->isModified(false));
    EXPECT_EQ(listener.changes, (std::vector<std::pair<int, int>>{{7, 8}}));
    EXPECT_EQ(listener.enabled + listener.selected, 0);
}

TEST(ChunkObject, CopyKeepsIdentityAndSharesMetadata) {
    auto chunk = Chunk::createDetached();
    auto source = chunk->addSensor();
    source->setLabel("source");
    source->setMetaValue("k/v", "1");
    source->setEnabled(false);
    auto target = chunk->addSensor();
    target->copyFrom(*source);
    EXPECT_EQ(target->key(), 1);
    EXPECT_EQ(target->label(), "source");
    EXPECT_FALSE(target->enabled());
    // Copying shares the metadata; the write that follows must split it off first, or the source
    // would read "2" as well.
    EXPECT_TRUE(target->meta().sharesDataWith(source->meta()));
    target->setMetaValue("k/v", "2");
    EXPECT_EQ(source->meta().value("k/v"), "1");

    // An object whose chunk is gone still changes.
    std::weak_ptr<Chunk> weak = chunk;
    // An expired weak pointer shows that the sensors do not keep their chunk alive.
    chunk.reset();
    EXPECT_TRUE(weak.expired());
    target->setLabel("orphan");
    EXPECT_EQ(target->label(), "orphan");
    EXPECT_EQ(target->chunk(), nullptr);
}

TEST(Component, TransformAndRegionMirrorTheChunk) {
    auto chunk = Chunk::createDetached();
    auto first = chunk->addComponent();
    auto second = chunk->addComponent();
    // The first component added becomes the active one, and the active one is what the chunk
    // mirrors.
    ASSERT_EQ(chunk->activeComponentKey(), first->key());
    Listener listener;

    Transform t;
    t.setScale(2.0);
    first->setTransform(t);
    EXPECT_EQ(chunk->transform(), t);
    // One call gives two announcements, and their order is part of the check.
    EXPECT_EQ(listener.changes, (std::vector<std::pair<int, int>>{{10, 0x100}, {3, 0x100000}}));

    listener.reset();
    // An equal transform is dropped whether it is set on the component or on the chunk.
    first->setTransform(t);
    chunk->setTransform(t);
    EXPECT_TRUE(listener.changes.empty());

    Transform other;
    other.setScale(3.0);
    // The second component is not active, so its scale of 3 stays out of the chunk.
    second->setTransform(other);
    EXPECT_EQ(chunk->transform().scale(), 2.0);

    Transform bad;
    bad.setScale(std::numeric_limits<double>::infinity());
    EXPECT_THROW(first->setTransform(bad), std::runtime_error);
    EXPECT_THROW(chunk->setTransform(bad), std::runtime_error);
    oriented_bbox3<double> region;
    // NaN is caught by the same check as infinity, although the message speaks of infinite values
    // alone.
    region.size.x = std::nan("");
    // The exception is caught by hand because its text is checked, not just its type.
    try {
        chunk->setRegion(region);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Infinite values in region are not allowed");
    }

    // Activating a component takes its values over; a key that names none keeps the chunk's own.
    chunk->setActiveComponent(second->key());
    EXPECT_EQ(chunk->transform().scale(), 3.0);
    chunk->setActiveComponent(77);
    EXPECT_EQ(chunk->component(), nullptr);
    EXPECT_EQ(chunk->transform().scale(), 3.0);
    EXPECT_TRUE(chunk->components(1).empty());

    Component::Partition partition;
    partition.items = {{6, 1}, {22, 0}};
    partition.children.push_back(Component::Partition{{{6, 5}}, {}});
    // The partition is stored with its nested children, but setting it announces nothing.
    listener.reset();
    first->setPartition(partition);
    EXPECT_EQ(first->partition(), partition);
    EXPECT_TRUE(listener.changes.empty());
}
