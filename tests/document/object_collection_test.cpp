/*
 * Checks how ObjectCollection orders, keys and filters its items, using a small Item type as the
 * element. make() inserts items from a key list and keysOf() reads the keys back, so the
 * expectations compare plain lists of keys. The tests follow the next key and the active key
 * through inserts, a refused insert, removals and a retain.
 */
#include <gtest/gtest.h>

#include <memory>

#include "document/object_collection.h"

namespace {

struct Item : Object {
    explicit Item(key_t key, int kind = 1) : Object(object_type::Chunk, key), kind(kind) {}
    // Needs every bit of the mask to be set: kind 3 passes mask 2, kind 1 does not, and mask 0
    // lets any kind through.
    bool matchesFilter(int mask) const { return (kind & mask) == mask; }
    int kind;
};

using Collection = ObjectCollection<Item>;

KeyList keysOf(const Collection::List& items) {
    KeyList keys;
    for (const auto& item : items) keys.push_back(item->key());
    return keys;
}

Collection make(const KeyList& keys) {
    Collection c;
    for (auto key : keys) c.insert(std::make_shared<Item>(key));
    return c;
}

}  // namespace

TEST(ObjectCollection, InsertKeepsOrderAndRaisesNextKey) {
    Collection c = make({5, 2, 9});
    EXPECT_EQ(keysOf(c.items()), (KeyList{5, 2, 9}));
    EXPECT_EQ(c.nextKey(), 10u);
    EXPECT_EQ(c.activeKey(), 5);

    // All bits set wraps to 0 and leaves the next key alone.
    c.insert(std::make_shared<Item>(-1));
    EXPECT_EQ(c.nextKey(), 10u);

    // The inner catch checks the message and throws on, so that EXPECT_THROW can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                c.insert(std::make_shared<Item>(2));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Duplicate element keys not allowed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(keysOf(c.items()), (KeyList{5, 2, 9, -1}));
    EXPECT_EQ(c.nextKey(), 10u);
    EXPECT_EQ(c.activeKey(), 5);
}

TEST(ObjectCollection, RemovalKeepsOrderIndexAndNextKey) {
    Collection c = make({5, 2, 9, 7});
    // Key 40 is not in the collection and is ignored. The next key stays 10 although 9 is gone, so
    // the key of a removed item is not handed out again.
    c.removeKeys({2, 9, 40});
    EXPECT_EQ(keysOf(c.items()), (KeyList{5, 7}));
    EXPECT_EQ(c.indexOf(5), 0u);
    EXPECT_EQ(c.indexOf(7), 1u);
    EXPECT_EQ(c.nextKey(), 10u);

    // One key: the tail moves down and the active key goes with its object.
    c.removeKeys({5});
    EXPECT_EQ(c.indexOf(7), 0u);
    EXPECT_EQ(c.activeKey(), kNoKey);
    c.insert(std::make_shared<Item>(3));
    EXPECT_EQ(c.activeKey(), 3);

    c.removeKeys({100});
    EXPECT_EQ(keysOf(c.items()), (KeyList{7, 3}));
}

TEST(ObjectCollection, ListsAndKeySets) {
    Collection c;
    c.insert(std::make_shared<Item>(-1, 3));
    c.insert(std::make_shared<Item>(9, 1));
    c.insert(std::make_shared<Item>(5, 3));
    Item owner(0);

    // Key sets are in unsigned order: "no key" sorts last; lists are in collection order.
    const KeySet all = c.keySet(owner, 0);
    EXPECT_EQ(KeyList(all.begin(), all.end()), (KeyList{5, 9, -1}));
    EXPECT_EQ(keysOf(c.filteredList(owner, 2)), (KeyList{-1, 5}));
    EXPECT_EQ(keysOf(c.itemsByKeys({9, 5, 40})), (KeyList{9, 5}));

    // The result follows the order of the given keys, not the old collection order -1, 9, 5. The
    // repeated 5 counts once and the unknown 1 is ignored.
    c.retainKeys({5, 1, 5, 9});
    EXPECT_EQ(keysOf(c.items()), (KeyList{5, 9}));
    EXPECT_EQ(c.nextKey(), 10u);
}
