#pragma once

// A chunk-level marker: its type (regular, internal or fiducial), group, the sensor of a fiducial and its
// reference data. The per-frame Marker of each frame holds the measurements.

#include <cstdint>
#include <memory>

#include "document/chunk_object.h"
#include "geom/vector.h"

class MarkerGroup;
class Sensor;

namespace marker_flags {
constexpr int Type = 256;
constexpr int Group = 512;
constexpr int Sensor = 1024;
constexpr int Reference = 2048;
}  // namespace marker_flags

namespace marker_filter {
constexpr int Regular = 0x1;
constexpr int Internal = 0x2;
constexpr int Fiducial = 0x4;
constexpr int Enabled = 0x8;
constexpr int Selected = 0x10;
}  // namespace marker_filter

class MarkerBase : public ChunkObject {
public:
    // "internal" and "fiducial" in the project document.
    enum Type { Regular = 0, Internal = 1, Fiducial = 2 };

    struct Reference {
        vector3<double> location{};
        vector3<double> accuracy{};
        bool hasLocation = false;
        bool hasAccuracy = false;
        // Takes part in referencing the chunk.
        bool enabled = true;
    };

    MarkerBase(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~MarkerBase() override;

    int type() const;
    // Announces 256 when the type changes; an equal type does nothing.
    void setType(int type);
    // The sensor of a fiducial mark.
    std::shared_ptr<Sensor> sensor() const;
    // Announces 1024, also when unchanged.
    void setSensor(const std::shared_ptr<Sensor>& sensor);
    // Null when the marker has none or the group no longer exists.
    std::shared_ptr<MarkerGroup> group() const;
    // Announces 512, also when unchanged.
    void setGroup(const std::shared_ptr<MarkerGroup>& group);
    Reference reference() const;
    // Announces 2048, also when unchanged.
    void setReference(const Reference& reference);

    // See marker_filter: at most one of the three type bits may be set (two of them let nothing pass).
    bool matchesFilter(int mask) const;
    // Attributes and marker fields (type, reference), not the sensor or the group; no announcement.
    void copyFrom(const MarkerBase& other);

private:
    int type_ = Regular;
    std::shared_ptr<Sensor> sensor_;
    std::weak_ptr<MarkerGroup> group_;
    Reference reference_;
};
