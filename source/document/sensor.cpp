#include "document/sensor.h"

#include <stdexcept>

#include "core/variant.h"
#include "document/chunk.h"

Sensor::Sensor(const std::weak_ptr<Chunk>& chunk, key_t key) : ChunkObject(object_type::Sensor, key, chunk) {}

Sensor::~Sensor() = default;

bool Sensor::matchesFilter(int mask) const {
    const bool isMaster = masterKey() == key();
    if ((mask & sensor_filter::Master) && !isMaster) return false;
    if ((mask & sensor_filter::Slave) && isMaster) return false;
    if ((mask & sensor_filter::FilmCamera) && !isFilmCamera()) return false;
    return true;
}

std::shared_ptr<Sensor> Sensor::master() const {
    std::lock_guard<std::mutex> lock(mutex());
    return master_.lock();
}

Object::key_t Sensor::masterKey() const {
    const std::shared_ptr<Sensor> own = master();
    return own ? own->key() : key();
}

KeySet Sensor::slaveKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    return slaveKeys_;
}

std::vector<std::shared_ptr<Sensor>> Sensor::rig() const {
    std::vector<std::shared_ptr<Sensor>> result;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return result;
    const std::shared_ptr<Sensor> head = master() ? master() : owner->sensor(key());
    if (!head) return result;
    result.push_back(head);
    for (const auto& slave : owner->sensorsByKeys(head->slaveKeys())) result.push_back(slave);
    return result;
}

void Sensor::setMaster(const std::shared_ptr<Sensor>& master) {
    const std::shared_ptr<Sensor> target = master.get() == this ? nullptr : master;
    if (target && target->master()) throw std::runtime_error("Can't set slave sensor as master");
    if (target && !slaveKeys().empty()) throw std::runtime_error("Can't set master sensor as slave");
    const std::shared_ptr<Sensor> old = this->master();
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (old) old->slaveKeys_.erase(key());
        master_ = target;
        if (target) target->slaveKeys_.insert(key());
    }
    setModified(true, sensor_flags::Master);
}

int Sensor::layerIndex() const {
    std::lock_guard<std::mutex> lock(mutex());
    return layerIndex_;
}

void Sensor::setLayerIndex(int index) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        layerIndex_ = index;
    }
    markModified();
}

bool Sensor::isFilmCamera() const {
    std::lock_guard<std::mutex> lock(mutex());
    return filmCamera_;
}

void Sensor::setFilmCamera(bool film) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        filmCamera_ = film;
    }
    markModified();
}

bool Sensor::hasDepth() const {
    return isTrueString(meta().value("has_depth"));
}

void Sensor::copyFrom(const Sensor& other) {
    ChunkObject::copyFrom(other);
    std::lock_guard<std::mutex> lock(mutex());
    layerIndex_ = other.layerIndex_;
    filmCamera_ = other.filmCamera_;
}
