#pragma once

// A chunk-level marker: its type (regular, shape vertex or fiducial), group, the sensor of a fiducial and
// its reference data. The per-frame Marker of each frame holds the measurements.

#include <cstdint>
#include <memory>

#include "document/chunk_object.h"
#include "geom/vector.h"

class MarkerGroup;
class Sensor;

namespace marker_flags {
constexpr int Type = 0x100;
constexpr int Sensor = 0x400;
constexpr int Reference = 2048;
}  // namespace marker_flags

class MarkerBase : public ChunkObject {
public:
    enum Type { Regular = 0, Vertex = 1, Fiducial = 2 };

    struct Reference {
        vector3<double> location{};
        vector3<double> accuracy{};
        std::uint8_t locationPresent = 0;
        std::uint8_t locationEnabled = 0;
        std::uint8_t accuracyPresent = 0;
    };

    MarkerBase(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~MarkerBase() override;

    int type() const;
    // Announces 0x100 when the type changes.
    void setType(int type);
    std::shared_ptr<Sensor> sensor() const;
    void setSensor(const std::shared_ptr<Sensor>& sensor);
    // Empty when the marker has none or the group no longer exists.
    std::shared_ptr<MarkerGroup> group() const;
    void setGroup(const std::shared_ptr<MarkerGroup>& group);
    Reference reference() const;
    void setReference(const Reference& reference);

    // 1 regular, 2 vertex, 4 fiducial (two of them let nothing pass), 8 enabled, 0x10 selected.
    bool matchesFilter(int mask) const;
    // Attributes and marker fields (type, reference); no announcement.
    void copyFrom(const MarkerBase& other);

private:
    int type_ = Regular;
    std::weak_ptr<Sensor> sensor_;
    std::weak_ptr<MarkerGroup> group_;
    Reference reference_;
};
