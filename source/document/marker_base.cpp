/*
 * Stores a marker's type, sensor, group and reference behind the mutex from mutex(). Getters
 * return copies, or shared pointers locked from weak ones, so a marker keeps neither its sensor
 * nor its group alive. Setters write inside an inner block, and the modification call comes after
 * that block has released the mutex.
 */
#include "document/marker_base.h"

#include <mutex>

#include "document/marker_group.h"
#include "document/sensor.h"

MarkerBase::MarkerBase(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::MarkerBase, key, chunk) {}

MarkerBase::~MarkerBase() = default;

int MarkerBase::type() const {
    std::lock_guard<std::mutex> lock(mutex());
    return type_;
}

void MarkerBase::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // An unchanged type returns before setModified, so repeating a value announces nothing;
        // setSensor, setGroup and setReference make no such comparison.
        if (type_ == type) return;
        type_ = type;
    }
    setModified(true, marker_flags::Type);
}

std::shared_ptr<Sensor> MarkerBase::sensor() const {
    std::lock_guard<std::mutex> lock(mutex());
    return sensor_.lock();
}

void MarkerBase::setSensor(const std::shared_ptr<Sensor>& sensor) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        sensor_ = sensor;
    }
    setModified(true, marker_flags::Sensor);
}

std::shared_ptr<MarkerGroup> MarkerBase::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    return group_.lock();
}

void MarkerBase::setGroup(const std::shared_ptr<MarkerGroup>& group) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        group_ = group;
    }
    markModified();
}

MarkerBase::Reference MarkerBase::reference() const {
    std::lock_guard<std::mutex> lock(mutex());
    return reference_;
}

void MarkerBase::setReference(const Reference& reference) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        reference_ = reference;
    }
    setModified(true, marker_flags::Reference);
}

bool MarkerBase::matchesFilter(int mask) const {
    const int t = type();
    // The low three bits hold one type choice, and 0 accepts any type. Mask 0x0A passes only
    // enabled vertex markers, while mask 3 combines two types and passes none.
    const int kinds = mask & 7;
    if (kinds == 1 && t != Regular) return false;
    if (kinds == 2 && t != Vertex) return false;
    if (kinds == 4 && t != Fiducial) return false;
    if (kinds != 0 && kinds != 1 && kinds != 2 && kinds != 4) return false;
    if ((mask & 8) && !enabled()) return false;
    if ((mask & 0x10) && !selected()) return false;
    return true;
}

void MarkerBase::copyFrom(const MarkerBase& other) {
    ChunkObject::copyFrom(other);
    // Reads the other marker through its locking getters before taking this mutex, so these reads
    // never hold two marker mutexes at once.
    const int t = other.type();
    const Reference r = other.reference();
    std::lock_guard<std::mutex> lock(mutex());
    type_ = t;
    reference_ = r;
}
