#pragma once

// A group (layer) of the shapes of a Shapes asset: a label, an enabled and a selected flag and its display
// style in its metadata. It is linked to the chunk of its asset's frame, so that it behaves as a chunk object,
// and a change of it marks its asset modified.

#include <memory>

#include "document/group.h"
#include "document/shape_style.h"

class Shapes;

class ShapeGroup : public Group {
public:
    ShapeGroup(const std::shared_ptr<Shapes>& owner, key_t key);

    std::shared_ptr<Shapes> shapes() const { return owner_.lock(); }
    // The owner is alive and this is its default group.
    bool isDefault() const;
    ShapeStyle style() const;

    // Marks the owning asset modified, then the chunk object behaviour.
    void setModified(bool modified, int flags) override;
    // Metadata, label, enabled and selected flags; the owner and chunk links stay.
    void assign(const ShapeGroup& other) { copyFrom(other); }

private:
    std::weak_ptr<Shapes> owner_;
};
