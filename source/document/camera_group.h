#pragma once

// A group of chunk-level cameras: a folder, or the station of a camera that turned about one point.

#include "document/group.h"

class CameraGroup : public Group {
public:
    enum Type { Folder = 0, Station = 1 };

    CameraGroup(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~CameraGroup() override;

    int type() const;
    // Announces 0x100.
    void setType(int type);
    // 1 enabled, 2 selected, 4 folders, 8 stations.
    bool matchesFilter(int mask) const;
    void copyFrom(const CameraGroup& other);

private:
    int type_ = Folder;
};
