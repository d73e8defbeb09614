#pragma once

// The base of everything that lives in a document: a kind (the number of the concrete class, also the
// index of the mutex all objects of that kind share), a key inside its collection, the object's metadata
// and a flag that suppresses change notifications during bulk edits. Objects are owned through shared
// pointers.

#include <cstdint>
#include <memory>
#include <mutex>

#include "image/metadata/meta_data.h"

class Object : public std::enable_shared_from_this<Object> {
public:
    static constexpr int kKindMutexCount = 100;
    // A key within its collection; collections compare keys as unsigned, and -1 (all bits set) means none.
    using key_t = int;

    Object(int kind, int key);
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    int kind() const { return kind_; }
    int key() const { return key_; }
    void setKey(int key) { key_ = key; }

    // The mutex shared by all objects of this kind; throws std::runtime_error for a kind outside the table.
    virtual std::mutex& mutex() const;

    // A snapshot of the metadata (shares the payload).
    MetaData meta() const;
    // Replaces the metadata, then calls onChanged once the mutex is released.
    void setMeta(const MetaData& meta);
    void mergeMeta(const MetaData& meta);
    void setMetaValue(const std::string& key, const std::string& value);
    void removeMetaValue(const std::string& key);
    // Takes the other object's metadata (sharing the payload) without notifying; for fresh copies.
    void copyMetaFrom(const Object& other);

    // Stores the notification-suppression flag and returns its previous value.
    bool setFlag(bool flag);
    bool flag() const { return flag_; }

    // Called after the metadata was replaced, with the kind mutex free. Subclasses mark themselves
    // modified and notify their listeners here.
    virtual void onChanged() {}

private:
    int kind_;
    int key_;
    MetaData meta_;
    bool flag_ = false;
};
