#pragma once

// The common base of the chunk's groups (camera, marker, scale bar, shape and asset groups): a chunk object
// with nothing of its own; the type id tells the group kind.

#include "document/chunk_object.h"

class Group : public ChunkObject {
public:
    Group(int typeId, key_t key, const std::weak_ptr<Chunk>& chunk) : ChunkObject(typeId, key, chunk) {}
    ~Group() override = default;
};
