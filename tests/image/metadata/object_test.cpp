/*
 * Exercises the metadata access of Object through a small subclass that records its change hook,
 * then the stamps that mark when and with which program version an asset was created and saved.
 * Reading metadata hands out a snapshot, and writing goes through the object, which then calls the
 * hook. Locks belong to the kind number, not to the single object, which is why out-of-range kinds
 * fail on access.
 */
#include "image/metadata/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "image/metadata/project_info.h"

namespace {

// Counts hook calls and keeps the value of "k" as read from inside the hook, which shows that the
// new value is in place before the hook runs.
class Probe : public Object {
public:
    explicit Probe(int kind, int key = -1) : Object(kind, key) {}
    void onChanged() override {
        ++changes;
        // The mutex is free again here: reading the metadata must not deadlock.
        seen = meta().value("k");
    }
    int changes = 0;
    std::string seen;
};

}  // namespace

TEST(Object, MetadataSnapshotsAndChangeHook) {
    // Has to be owned by a shared_ptr, because shared_from_this is called at the end.
    auto probe = std::make_shared<Probe>(6, 3);
    EXPECT_EQ(probe->key(), 3);
    EXPECT_FALSE(probe->flag());
    EXPECT_EQ(probe->meta().size(), 0u);
    // This copy must stay empty after the write that follows.
    const MetaData before = probe->meta();
    probe->setMetaValue("k", "v");
    EXPECT_EQ(probe->changes, 1);
    EXPECT_EQ(probe->seen, "v");
    EXPECT_EQ(before.size(), 0u);
    EXPECT_EQ(probe->meta().value("k"), "v");
    probe->removeMetaValue("k");
    EXPECT_EQ(probe->changes, 2);
    EXPECT_FALSE(probe->meta().contains("k"));
    // The result is false while the flag reads true right afterwards, so the call does not return
    // the new value.
    EXPECT_TRUE(probe->setFlag(true) == false);
    EXPECT_TRUE(probe->flag());
    EXPECT_EQ(probe->shared_from_this().get(), probe.get());
}

TEST(Object, KindMutexesAndCopies) {
    Probe a(6), b(6), c(20);
    EXPECT_EQ(&a.mutex(), &b.mutex());
    EXPECT_NE(&a.mutex(), &c.mutex());

    a.setMetaValue("k", "1");
    // Copying does not call the hook, unlike setMetaValue. Both objects are of kind 6, so source
    // and target also share one mutex here.
    b.copyMetaFrom(a);
    EXPECT_EQ(b.changes, 0);
    b.setMetaValue("k", "2");
    EXPECT_EQ(a.meta().value("k"), "1");

    // Valid kinds run from 0 to 99. Construction with 100 succeeds, and the error appears at the
    // first metadata access.
    Probe bad(100);
    try {
        bad.meta();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object::mutex(): Default static mutexes are supported for 100 types only");
    }
    EXPECT_THROW(Probe(-1).meta(), std::runtime_error);
}

TEST(ProjectInfo, CreationAndSaveStamps) {
    Probe asset(22);
    EXPECT_EQ(originalSoftwareVersion(asset), "");
    stampCreationInfo(asset);
    EXPECT_EQ(originalSoftwareVersion(asset), programVersionText());
    const std::string version = programVersionText();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3);
    const std::string created = originalDateTime(asset);
    EXPECT_EQ(created.size(), 19u);
    EXPECT_NE(parseDateTime(created), 0);
    // The stamp is read back as UTC and compared with the current time, so a stamp written in
    // local time would be off by the zone offset. Five seconds allow for a slow run.
    EXPECT_LE(std::abs(parseDateTime(created) - int64_t(std::time(nullptr))), 5);

    stampSaveInfo(asset);
    stampSaveInfo(asset);
    EXPECT_EQ(lastSavedSoftwareVersion(asset), programVersionText());
    EXPECT_EQ(lastSavedDateTime(asset).size(), 19u);
    EXPECT_EQ(originalDateTime(asset), created);

    Probe stored(22);
    // The key exists with an empty value, and that is enough to count as stamped: no date is added
    // and the hook stays silent.
    stored.setMetaValue("Info/OriginalSoftwareVersion", "");
    // Taken after the setup write, which has already raised the counter to 1.
    const int changes = stored.changes;
    stampCreationInfo(stored);
    EXPECT_EQ(stored.changes, changes);
    EXPECT_FALSE(stored.meta().contains("Info/OriginalDateTime"));
}
