#pragma once

// What the Images and Masks assets share: the per-camera entry (encoded image bytes held in memory and/or
// stored as a member of a container), the read of a stored entry at its recorded member position, and the
// per-camera image container: one stored member "c<key><ext>" per camera in ascending key order, then a
// deflated doc.xml naming them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "core/shared_buffer.h"
#include "document/object_key.h"
#include "image/metadata/meta_data.h"

class ZipReader;

struct ImageEntry {
    enum State : std::int32_t { Stored = 0, Loaded = 1, Unsaved = 2 };

    // The encoded bytes when held (states 1 and 2).
    shared_buffer data;
    // The member in the container (states 0 and 1); size 0 when never stored.
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::int32_t state = Unsaved;

    // The same held bytes (not merely equal ones) and the same member.
    bool sameAs(const ImageEntry& other) const {
        return state == other.state && data.data() == other.data.data() && size == other.size &&
               offset == other.offset;
    }

    // The bytes the entry stands for: held bytes, else the stored size. Progress weights use it.
    std::int64_t weight() const {
        return state == Stored ? static_cast<std::int64_t>(size) : static_cast<std::int64_t>(data.size());
    }
};

using ImageEntries = std::map<Object::key_t, ImageEntry, KeyLess>;

namespace image_container {

// The stored bytes of an entry from the container at `path`: empty for size 0 (the file is not opened),
// else the member at the entry's position. `reader` may be an open reader to reuse (it is opened on the
// path when it is not).
shared_buffer readStored(const std::string& path, const ImageEntry& entry, ZipReader* reader = nullptr);

// "c" + key + the extension of the bytes' format (none for bytes of no known format).
std::string memberName(Object::key_t key, const shared_buffer& bytes);

struct WrittenMember {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

struct WriteRequest {
    std::string rootName;
    std::string childName;
    // Asked once the members are written (the version may depend on what was written).
    std::function<std::string()> version;
    // The keys to write; empty bytes write nothing.
    KeySet keys;
    std::function<shared_buffer(Object::key_t)> bytes;
    // With a map, keys it does not hold are skipped and the others written under their new keys.
    const KeyMap* keyMap = nullptr;
    // Written as a "meta" element after the image elements when not empty.
    MetaData meta;
};

// Writes the container at `path` and returns the written members by (new) key.
std::map<Object::key_t, WrittenMember, KeyLess> write(const std::string& path, const WriteRequest& request,
                                                      const ProgressCallback& progress);

struct Document {
    ImageEntries entries;
    // The "meta" element, empty when absent.
    MetaData meta;
};

// Reads the container's doc.xml: root name checked ("Invalid document"), version checked, one stored entry
// per child with a key and a member. `keyOf` turns an element's camera key and "plane" (-1 when absent)
// into the entry's key; the identity when not given.
Document read(const std::string& path, const std::string& rootName, const std::string& childName,
              const std::function<Object::key_t(Object::key_t, std::int32_t)>& keyOf = {});

}  // namespace image_container
