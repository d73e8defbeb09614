/*
 * Guards each object's metadata with a mutex that objects of the same kind share by default. Edits
 * change a snapshot with the mutex free and pass it to setMeta, which stores it and then calls
 * onChanged. copyMetaFrom stores metadata without that call.
 */
#include "image/metadata/object.h"

#include <array>
#include <stdexcept>
#include <string>

namespace {

std::array<std::mutex, Object::kKindMutexCount>& kindMutexes() {
    static std::array<std::mutex, Object::kKindMutexCount> mutexes;
    return mutexes;
}

// Created during static initialisation so that no object ever races the table's construction.
[[maybe_unused]] const auto& kMutexesAtStartup = kindMutexes();

}  // namespace

Object::Object(int kind, int key) : kind_(kind), key_(key) {}

std::mutex& Object::mutex() const {
    // Kinds 0 to 99 pass; a negative kind cast to size_t would index far outside the array.
    if (kind_ < 0 || kind_ >= kKindMutexCount)
        throw std::runtime_error("Object::mutex(): Default static mutexes are supported for " +
                                 std::to_string(kKindMutexCount) + " types only");
    return kindMutexes()[static_cast<size_t>(kind_)];
}

MetaData Object::meta() const {
    std::lock_guard<std::mutex> lock(mutex());
    return meta_;
}

void Object::setMeta(const MetaData& meta) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        meta_ = meta;
    }
    // The lock's scope has ended, so an override can call meta() without locking the same
    // non-recursive mutex twice.
    onChanged();
}

void Object::mergeMeta(const MetaData& meta) {
    MetaData snapshot = this->meta();
    snapshot.merge(meta);
    setMeta(snapshot);
}

void Object::setMetaValue(const std::string& key, const std::string& value) {
    MetaData snapshot = meta();
    snapshot.setValue(key, value);
    setMeta(snapshot);
}

void Object::removeMetaValue(const std::string& key) {
    MetaData snapshot = meta();
    snapshot.remove(key);
    setMeta(snapshot);
}

void Object::copyMetaFrom(const Object& other) {
    // The snapshot is taken before locking here: objects of one kind share a mutex, and nesting
    // the two locks would deadlock.
    const MetaData taken = other.meta();
    std::lock_guard<std::mutex> lock(mutex());
    meta_ = taken;
}

bool Object::setFlag(bool flag) {
    const bool previous = flag_;
    flag_ = flag;
    return previous;
}
