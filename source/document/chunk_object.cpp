/*
 * Keeps an object's label under its mutex and its two states in atomics, and passes each change on
 * to the owning chunk and the listeners. A setter stores the value first and then calls the
 * virtual setModified, which marks the owner with flags 0, so this step carries no flag to
 * announce, and emits the object's own flags.
 */
#include "document/chunk_object.h"

#include <mutex>

#include "document/chunk.h"

sigslot::signal<ChunkObject*, int> ChunkObject::changed;
sigslot::signal<ChunkObject*> ChunkObject::enabledChanged;
sigslot::signal<ChunkObject*> ChunkObject::selectionChanged;

ChunkObject::ChunkObject(int typeId, key_t key, const std::weak_ptr<Chunk>& chunk)
    : Object(typeId, key), chunk_(chunk) {}

ChunkObject::~ChunkObject() = default;

std::string ChunkObject::label() const {
    std::lock_guard<std::mutex> lock(mutex());
    return label_;
}

void ChunkObject::setLabel(const std::string& label) {
    {
        // Released before setModified, because a listener may call label(), which locks the same
        // mutex.
        std::lock_guard<std::mutex> lock(mutex());
        label_ = label;
    }
    setModified(true, chunk_flags::Label);
}

void ChunkObject::copyFrom(const ChunkObject& other) {
    copyMetaFrom(other);
    // Read before locking, so the two mutexes are not held together.
    const std::string otherLabel = other.label();
    {
        std::lock_guard<std::mutex> lock(mutex());
        label_ = otherLabel;
    }
    enabled_.store(other.enabled());
    selected_.store(other.selected());
}

void ChunkObject::markModified() {
    setModified(true, chunk_flags::Changed);
}

void ChunkObject::setEnabled(bool enabled) {
    if (enabled_.exchange(enabled) == enabled) return;
    setModified(true, 0);
    if (!flag()) enabledChanged.emit(this);
}

void ChunkObject::setSelected(bool selected) {
    if (selected_.exchange(selected) == selected) return;
    if (!flag()) selectionChanged.emit(this);
}

void ChunkObject::setModified(bool, int flags) {
    const std::shared_ptr<Chunk> owner = chunk_.lock();
    // A chunk linked to itself would otherwise call itself.
    if (owner && owner.get() != this) owner->setModified(true, 0);
    if (flags != 0 && !flag()) notifyChanged(flags);
}

void ChunkObject::notifyChanged(int flags) {
    changed.emit(this, flags);
}

void ChunkObject::notifyIfActive(int flags) {
    if (!flag()) changed.emit(this, flags);
}
