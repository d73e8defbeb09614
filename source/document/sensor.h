#pragma once

// A camera sensor of a chunk: calibration, fixed parameters, layer of a multi-plane camera and the rig it
// forms with other sensors (a master and its slaves).

#include <memory>
#include <vector>

#include "document/antenna.h"
#include "document/chunk_object.h"

namespace sensor_filter {
constexpr int Master = 0x1;
constexpr int Slave = 0x2;
constexpr int FilmCamera = 0x4;
}  // namespace sensor_filter

namespace sensor_flags {
constexpr int Calibration = 0x200;
constexpr int Fixed = 0x800;
constexpr int Master = 0x2000;
}  // namespace sensor_flags

class Sensor : public ChunkObject {
public:
    Sensor(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~Sensor() override;

    bool matchesFilter(int mask) const;

    std::shared_ptr<Sensor> master() const;
    // The master's key, the own key for a master.
    key_t masterKey() const;
    KeySet slaveKeys() const;
    // The master followed by its slaves.
    std::vector<std::shared_ptr<Sensor>> rig() const;
    // Itself or null clears the master.
    void setMaster(const std::shared_ptr<Sensor>& master);

    // The layer of the sensor in a multi-plane camera.
    int layerIndex() const;
    void setLayerIndex(int index);
    bool isFilmCamera() const;
    void setFilmCamera(bool film);
    // Metadata "has_depth".
    bool hasDepth() const;

    // Attributes and sensor fields; no announcement.
    void copyFrom(const Sensor& other);

private:
    std::weak_ptr<Sensor> master_;
    KeySet slaveKeys_;
    int layerIndex_ = 0;
    bool filmCamera_ = false;
};
