/*
 * Implements an asset that owns shapes and groups in keyed lists, and the shapes themselves, which
 * point back to their group and asset by weak links. A setter changes its field under the shape's
 * lock, releases it, then calls notifyChanged(), which finds the asset and passes the change on.
 * Queries over the asset copy a list under its lock and walk the copy unlocked. Changes to the
 * lists end in markAndNotify(). The locks are plain mutexes, so a method must let go of its lock
 * before it calls another one that takes it.
 */
#include "document/shapes.h"

#include <algorithm>
#include <stdexcept>

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/frame.h"

// Both signals are static, shared by all shapes and assets, so a listener tells the sender by the
// pointer it receives.
sigslot::signal<Shape*, int> Shape::changed;
sigslot::signal<Shapes*> Shapes::selectionChanged;

namespace {

// Built on first use, which avoids depending on the order in which static objects of different
// source files are initialised.
const CoordinateSystem& localSystem() {
    static const CoordinateSystem local("LOCAL");
    return local;
}

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

// Access it with hookMutex() held, as the setter and getter at the end do.
Shapes::ProductShapeQuery& productQuery() {
    static Shapes::ProductShapeQuery query;
    return query;
}

}  // namespace

// ---- Shape objects.

Geometry ShapeBase::geometry() const {
    std::lock_guard<std::mutex> lock(mutex());
    return geometry_;
}

void ShapeBase::setGeometry(const Geometry& geometry) {
    std::lock_guard<std::mutex> lock(mutex());
    geometry_ = geometry;
}

Shape::Shape(key_t key) : ShapeBase(object_type::Shape, key) {}

// Plain and attached geometry exclude each other: setting one clears the other and switches
// attached_ under the same lock, so that a reader holding the lock sees a matching pair.
void Shape::setGeometry(const Geometry& geometry) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        geometry_ = geometry;
        attachedGeometry_ = AttachedGeometry();
        attached_.store(false);
    }
    // Must stay outside the block above, because notifyChanged() looks up the group and asset,
    // which takes this shape's lock again.
    notifyChanged(true, shape_flags::Geometry);
}

AttachedGeometry Shape::attachedGeometry() const {
    std::lock_guard<std::mutex> lock(mutex());
    return attachedGeometry_;
}

void Shape::setAttachedGeometry(const AttachedGeometry& geometry) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        geometry_ = Geometry();
        attachedGeometry_ = geometry;
        attached_.store(true);
    }
    notifyChanged(true, shape_flags::Geometry);
}

int Shape::geometryType() const {
    std::lock_guard<std::mutex> lock(mutex());
    // The flag is read under the lock that guards both geometries, so the type comes from the one
    // in use.
    return attached_ ? attachedGeometry_.type() : geometry_.type();
}

std::size_t Shape::coordinateCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    return attached_ ? attachedGeometry_.countPoints() : geometry_.countPoints();
}

std::size_t Shape::vertexCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    return attached_ ? attachedGeometry_.countVertices() : geometry_.countVertices();
}

// An attached shape counts as three-dimensional whatever its geometry holds.
bool Shape::hasZ() const {
    std::lock_guard<std::mutex> lock(mutex());
    return attached_ || geometry_.is3d();
}

std::string Shape::label() const {
    std::lock_guard<std::mutex> lock(mutex());
    return label_;
}

void Shape::setLabel(const std::string& label) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        label_ = label;
    }
    notifyChanged(true, shape_flags::Label);
}

Shape::BoundaryType Shape::boundaryType() const {
    std::lock_guard<std::mutex> lock(mutex());
    return boundaryType_;
}

void Shape::setBoundaryType(BoundaryType type) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        boundaryType_ = type;
    }
    notifyChanged(true, shape_flags::Boundary);
}

std::shared_ptr<ShapeGroup> Shape::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    return group_.lock();
}

void Shape::setGroup(const std::shared_ptr<ShapeGroup>& group) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        group_ = group;
    }
    notifyChanged(true, shape_flags::Group);
}

// The group's asset comes first; owner_ serves a shape that has no group, or whose group or
// group's asset is gone. The lock is taken only after group() has returned, since group() locks
// too.
std::shared_ptr<Shapes> Shape::shapes() const {
    if (const std::shared_ptr<ShapeGroup> owner = group())
        if (std::shared_ptr<Shapes> asset = owner->shapes()) return asset;
    std::lock_guard<std::mutex> lock(mutex());
    return owner_.lock();
}

// The chunk is reached through the group alone, so a shape without a group has none even when its
// asset is known.
std::shared_ptr<Chunk> Shape::chunk() const {
    const std::shared_ptr<ShapeGroup> owner = group();
    return owner ? owner->chunk() : nullptr;
}

// Selecting a shape does not go through notifyChanged(), so it doesn't mark the asset modified
// here. The signal is held back while the asset's flag() is set.
void Shape::setSelected(bool selected) {
    selected_.store(selected);
    if (const std::shared_ptr<Shapes> owner = shapes(); owner && !owner->flag())
        Shapes::selectionChanged.emit(owner.get());
}

bool Shape::isReferencedByProducts() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return false;
    const std::shared_ptr<Frame> frame = owner->frame();
    if (!frame) return false;
    // The query is copied out first and runs after the hook lock is released, so it may itself use
    // the hook functions. With no query set the answer is false.
    const Shapes::ProductShapeQuery query = Shapes::productShapeQuery();
    return query && query(*frame, key());
}

// Fields are written directly, since each setter would call notifyChanged() on its own. owner_ is
// left alone: the shape stays with its asset, although it takes over the other's group link.
void Shape::assign(const Shape& other) {
    copyMetaFrom(other);
    geometry_ = other.geometry();
    attachedGeometry_ = other.attachedGeometry();
    attached_.store(other.attached());
    label_ = other.label();
    selected_.store(other.selected());
    boundaryType_ = other.boundaryType();
    group_ = other.group();
}

// Without an asset the change stays silent, even for listeners of Shape::changed. With modified
// false the asset's state is updated but nothing is announced. A set flag() on the shape mutes its
// own signal, while the asset still notifies.
void Shape::notifyChanged(bool modified, int flags) {
    const std::shared_ptr<Shapes> owner = shapes();
    if (!owner) return;
    owner->setModified(modified, 0);
    if (modified) {
        if (!flag()) changed.emit(this, flags);
        owner->notifyChanged(0);
    }
}

// ---- The asset.

Shapes::Shapes() : Asset(object_type::Shapes), projection_(localSystem(), matrix4x4<double>::identity()) {
    // An asset created in memory has nothing to read, so it starts as loaded, and as modified.
    setLoaded(true);
    setModified(true, 0);
}

Shapes::Shapes(const std::string& path, const std::string& contoursPath) : Shapes() {
    setPath(path);
    contoursPath_ = contoursPath;
    // The delegated constructor has set both states, so they are turned back here, after the paths
    // are in place.
    setLoaded(false);
    setModified(false, 0);
}

Shapes::~Shapes() = default;

// The asset must be owned by a shared_ptr: on a stack object, or inside a constructor,
// shared_from_this() throws std::bad_weak_ptr. This affects the methods that add shapes or groups,
// as they call self().
std::shared_ptr<Shapes> Shapes::self() const {
    return std::const_pointer_cast<Shapes>(std::static_pointer_cast<const Shapes>(shared_from_this()));
}

void Shapes::markAndNotify() {
    setModified(true, 0);
    notifyChanged(0);
}

// Returns a copy of the list, so callers can loop over it and call methods that lock or change the
// asset.
std::vector<Shapes::ShapePtr> Shapes::shapes() const {
    std::lock_guard<std::mutex> lock(mutex());
    return shapes_.items();
}

std::size_t Shapes::shapeCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    return shapes_.size();
}

Shapes::ShapePtr Shapes::shapeAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return shapes_.at(index);
}

Shapes::ShapePtr Shapes::shape(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return shapes_.find(key);
}

std::vector<Shapes::ShapePtr> Shapes::shapesByKeys(const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    return shapes_.itemsByKeys(keys);
}

KeySet Shapes::shapeKeys() const {
    KeySet keys;
    for (const ShapePtr& s : shapes()) keys.insert(s->key());
    return keys;
}

KeySet Shapes::selectedShapeKeys() const {
    KeySet keys;
    for (const ShapePtr& s : shapes())
        if (s->selected()) keys.insert(s->key());
    return keys;
}

KeySet Shapes::attachedShapeKeys() const {
    KeySet keys;
    for (const ShapePtr& s : shapes())
        if (s->attached()) keys.insert(s->key());
    return keys;
}

KeySet Shapes::shapeKeysInGroups(const KeySet& groupKeys) const {
    KeySet keys;
    if (groupKeys.empty()) return keys;
    // Shapes without a group match no key and are left out.
    for (const ShapePtr& s : shapes())
        if (const GroupPtr g = s->group(); g && groupKeys.count(g->key())) keys.insert(s->key());
    return keys;
}

std::vector<Shapes::GroupPtr> Shapes::groups() const {
    std::lock_guard<std::mutex> lock(mutex());
    return groups_.items();
}

std::size_t Shapes::groupCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    return groups_.size();
}

Shapes::GroupPtr Shapes::groupAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return groups_.at(index);
}

Shapes::GroupPtr Shapes::group(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return groups_.find(key);
}

std::vector<Shapes::GroupPtr> Shapes::groupsByKeys(const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    return groups_.itemsByKeys(keys);
}

KeySet Shapes::groupKeys() const {
    KeySet keys;
    for (const GroupPtr& g : groups()) keys.insert(g->key());
    return keys;
}

KeySet Shapes::selectedGroupKeys() const {
    KeySet keys;
    for (const GroupPtr& g : groups())
        if (g->selected()) keys.insert(g->key());
    return keys;
}

// Labels need not be unique; the first match in list order wins.
Shapes::GroupPtr Shapes::groupByLabel(const std::string& label) const {
    for (const GroupPtr& g : groups())
        if (g->label() == label) return g;
    return nullptr;
}

// With no active group the first one in the list stands in, so a group may be the default without
// having been chosen.
Shapes::GroupPtr Shapes::defaultGroup() const {
    std::lock_guard<std::mutex> lock(mutex());
    if (GroupPtr active = groups_.active()) return active;
    return groups_.at(0);
}

OrthoProjection Shapes::projection() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projection_;
}

bbox3<double> Shapes::boundingBox() const {
    bbox3<double> box;
    for (const ShapePtr& s : shapes()) {
        const bbox3<double> inner = s->geometry().boundingBox();
        // A maximum below its minimum marks an empty box; adding its corners would stretch the
        // result to meaningless limits.
        if (inner.max.x < inner.min.x || inner.max.y < inner.min.y || inner.max.z < inner.min.z) continue;
        box.add(inner.min);
        box.add(inner.max);
    }
    return box;
}

std::map<Object::key_t, Shapes::TypeCounts, KeyLess> Shapes::typeCountsByGroup() const {
    std::map<key_t, TypeCounts, KeyLess> counts;
    for (const ShapePtr& s : shapes()) {
        const GroupPtr g = s->group();
        if (!g) continue;
        // try_emplace keeps an existing entry and otherwise starts one with zero counts.
        TypeCounts& entry = counts.try_emplace(g->key(), TypeCounts{}).first->second;
        const int type = s->geometryType();
        // The type is the index into the counts, so one outside 0 to 7 is not counted, though its
        // group still gets an entry.
        if (type >= 0 && type <= 7) ++entry[static_cast<std::size_t>(type)];
    }
    return counts;
}

// Summed from the counts by group, so shapes without a group are missing here as well.
Shapes::TypeCounts Shapes::typeCounts() const {
    TypeCounts total{};
    for (const auto& [group, counts] : typeCountsByGroup())
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += counts[i];
    return total;
}

std::set<std::uint32_t> Shapes::attachedVertexKeys(const KeySet& shapeKeys) const {
    std::set<std::uint32_t> keys;
    for (const ShapePtr& s : shapesByKeys(shapeKeys))
        if (s->attached())
            for (std::uint32_t key : s->attachedGeometry().allCoordinates()) keys.insert(key);
    return keys;
}

// With marker keys 1, 2 and 3 and an attached shape that uses 2, the result is 1 and 3.
std::set<std::uint32_t> Shapes::unreferencedKeys(const std::set<std::uint32_t>& markerKeys) const {
    std::set<std::uint32_t> result = markerKeys;
    for (std::uint32_t used : attachedVertexKeys(attachedShapeKeys())) result.erase(used);
    return result;
}

Shapes::ShapePtr Shapes::addShape() {
    std::uint32_t next = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        next = shapes_.nextKey();
    }
    // The lock is released by now, since insertShape() takes it several times.
    return addShapeWithKey(static_cast<key_t>(next));
}

Shapes::ShapePtr Shapes::addShapeWithKey(key_t key) {
    auto created = std::make_shared<Shape>(key);
    insertShape(created, nullptr);
    return created;
}

// Throws for a null shape or a group that isn't in this asset, before anything is changed. With no
// group given the default one is used, or a new one is made.
void Shapes::insertShape(const ShapePtr& shape, const GroupPtr& requested) {
    if (!shape) throw null_shape();
    GroupPtr target = requested;
    if (target) {
        if (group(target->key()) == nullptr) throw std::runtime_error("Can't add shape: group does not exist");
    } else {
        target = defaultGroup();
        // A default group with this metadata key does not receive the shape: the active choice is
        // cleared and a new group is made for it.
        if (target && target->meta().contains("AssignModelImage/model_key")) {
            setDefaultGroup(nullptr);
            target = nullptr;
        }
        if (!target) target = addGroup();
    }
    // The group is set before the shape enters the list, so that nobody finds it there without
    // one. The setter already notifies through the group's asset, so a listener of Shape::changed
    // may hear of a shape that isn't listed yet.
    shape->setGroup(target);
    {
        std::lock_guard<std::mutex> lock(mutex());
        shapes_.insert(shape);
    }
    {
        std::lock_guard<std::mutex> lock(shape->mutex());
        // A direct link to the asset lets the shape find it after losing its group, as can happen
        // in removeGroups().
        shape->owner_ = self();
    }
    markAndNotify();
}

Shapes::GroupPtr Shapes::addGroup() {
    std::uint32_t next = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        next = groups_.nextKey();
    }
    const GroupPtr created = addGroupWithKey(static_cast<key_t>(next));
    const bool previous = created->setFlag(true);
    created->setLabel("Layer");
    // Restores the earlier value rather than false.
    created->setFlag(previous);
    markAndNotify();
    return created;
}

// A key already in use returns the existing group unchanged. A new group has no label yet and is
// not announced here; addGroup() does both.
Shapes::GroupPtr Shapes::addGroupWithKey(key_t key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (GroupPtr existing = groups_.find(key)) return existing;
    }
    // Created outside the lock, because the group's constructor calls back into this asset for its
    // frame.
    auto created = std::make_shared<ShapeGroup>(self(), key);
    std::lock_guard<std::mutex> lock(mutex());
    groups_.insert(created);
    return created;
}

// Null clears the active choice, after which defaultGroup() falls back to the first group.
void Shapes::setDefaultGroup(const GroupPtr& group) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        groups_.setActiveKey(group ? group->key() : kNoKey);
    }
    markAndNotify();
}

void Shapes::setProjection(const OrthoProjection& projection) {
    // An invalid projection is ignored and the current one stays.
    if (!projection.isValid()) return;
    std::lock_guard<std::mutex> lock(mutex());
    projection_ = projection;
}

void Shapes::reproject(const OrthoProjection& target) {
    const OrthoProjection source = projection();
    // Every geometry is converted before the first one is stored, so an exception from a transform
    // leaves the asset as it was. Attached shapes are skipped because they refer to vertices by
    // key and hold no coordinates of their own.
    std::vector<std::pair<ShapePtr, Geometry>> converted;
    for (const ShapePtr& s : shapes())
        if (!s->attached())
            converted.emplace_back(s, OrthoProjection::transformGeometry(s->geometry(), source, target));
    for (const auto& [s, geometry] : converted) s->setGeometry(geometry);
    setProjection(target);
    markAndNotify();
}

void Shapes::removeShapes(const KeySet& keys) {
    // Declared outside the lock, so that shapes whose last reference is held here are destroyed
    // after it is released.
    std::vector<ShapePtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = shapes_.removeKeys(keys);
        // Geometry still waiting to be read under a removed key goes too.
        for (key_t key : keys) unreadGeometries_.erase(key);
    }
    markAndNotify();
}

void Shapes::removeShape(key_t key) {
    removeShapes(KeySet{key});
}

// The default group is never removed, even when its key is listed. With groups 1 (the default), 2
// and 3 and keys 1 and 2, group 2 goes, its shapes move to group 1, and group 1 stays. If
// withShapes is set, the shapes of both 1 and 2 are removed.
void Shapes::removeGroups(const KeySet& keys, bool withShapes) {
    const GroupPtr fallback = defaultGroup();
    KeySet collected;
    for (const ShapePtr& s : shapes()) {
        const GroupPtr g = s->group();
        if (!g || !keys.count(g->key())) continue;
        // Without a default group the shape leaves every group rather than keep a link to a removed one.
        if (!fallback || !keys.count(fallback->key()) || g != fallback) s->setGroup(fallback);
        // Collected now, as after the move the shape's group no longer tells where it came from.
        if (withShapes) collected.insert(s->key());
    }
    std::vector<GroupPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : keys) {
            if (fallback && key == fallback->key()) continue;
            if (!groups_.contains(key)) continue;
            const auto removed = groups_.removeKeys(KeySet{key});
            dropped.insert(dropped.end(), removed.begin(), removed.end());
        }
    }
    if (withShapes) {
        const bool previous = setFlag(true);
        removeShapes(collected);
        // Puts back the value from before, so a caller that had already set the flag keeps it set.
        setFlag(previous);
    }
    markAndNotify();
}

void Shapes::removeGroup(key_t key) {
    removeGroups(KeySet{key}, false);
}

// Groups whose keys are missing from the list are dropped, so a caller that only wants a new order
// must pass the keys of all groups.
void Shapes::reorderGroups(const KeyList& keys) {
    std::vector<GroupPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = groups_.retainKeys(keys);
    }
    // Shapes of dropped groups move to the default group, so that none keeps a link to a removed group.
    if (!dropped.empty()) {
        // Looked up after the drop, unlike in removeGroups(), where the default group is fixed
        // first and kept.
        const GroupPtr fallback = defaultGroup();
        for (const ShapePtr& s : shapes())
            if (const GroupPtr g = s->group(); g && std::find(dropped.begin(), dropped.end(), g) != dropped.end())
                s->setGroup(fallback);
    }
    markAndNotify();
}

// Goes through each shape's own setter, so three shapes can send three selection signals unless
// the asset's flag() is set.
void Shapes::setSelected(const KeySet& keys, bool selected) {
    for (const ShapePtr& s : shapesByKeys(keys)) s->setSelected(selected);
}

// Adds copies of the other asset's shapes under new keys, so equal keys in the two assets don't
// collide. Source shapes without a group stay in the default group that addShape() gave them.
void Shapes::merge(const Shapes& other, bool matchGroupsByLabel) {
    const OrthoProjection p = other.projection();
    // An empty asset takes over the other's projection, so source and target are then the same.
    if (shapeCount() == 0) setProjection(p);
    const OrthoProjection q = projection();
    std::map<key_t, GroupPtr, KeyLess> mapped;
    for (const ShapePtr& s : other.shapes()) {
        const ShapePtr n = addShape();
        if (s->attached())
            n->setAttachedGeometry(s->attachedGeometry());
        else
            n->setGeometry(OrthoProjection::transformGeometry(s->geometry(), p, q));
        n->setBoundaryType(s->boundaryType());
        n->setLabel(s->label());
        n->setMeta(s->meta());
        const GroupPtr g = s->group();
        if (!g) continue;
        GroupPtr target;
        // By label, two source groups both named "Layer" end up in the first group here with that
        // name. Otherwise the map gives each source group one new group, created when its first
        // shape arrives.
        if (matchGroupsByLabel) {
            target = groupByLabel(g->label());
        } else if (const auto it = mapped.find(g->key()); it != mapped.end()) {
            target = it->second;
        }
        if (!target) {
            target = addGroup();
            target->setEnabled(g->enabled());
            target->setLabel(g->label());
            target->setMeta(g->meta());
            mapped[g->key()] = target;
        }
        n->setGroup(target);
    }
}

// Unlike merge(), this keeps all keys. Groups are made before shapes, because a shape's group is
// then found in the copy by key.
std::shared_ptr<Shapes> Shapes::clone() const {
    auto copied = std::make_shared<Shapes>();
    copied->copyMetaFrom(*this);
    for (const GroupPtr& g : groups()) {
        const GroupPtr n = copied->addGroupWithKey(g->key());
        n->setEnabled(g->enabled());
        n->setLabel(g->label());
        n->setMeta(g->meta());
        // A group that is the default just by being first becomes the chosen default in the copy.
        if (g->isDefault()) copied->setDefaultGroup(n);
    }
    for (const ShapePtr& s : shapes()) {
        const ShapePtr n = copied->addShapeWithKey(s->key());
        if (s->attached())
            n->setAttachedGeometry(s->attachedGeometry());
        else
            n->setGeometry(s->geometry());
        n->setLabel(s->label());
        n->setBoundaryType(s->boundaryType());
        n->setMeta(s->meta());
        // A source shape without a group stays in the group that insertShape() picked for it.
        if (const GroupPtr g = s->group()) n->setGroup(copied->group(g->key()));
    }
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Assigned directly, so the projection is carried over as it is, without the validity
        // check of setProjection().
        copied->projection_ = projection_;
        copied->unreadGeometries_ = unreadGeometries_;
    }
    return copied;
}

std::string Shapes::contoursPath() const {
    std::lock_guard<std::mutex> lock(mutex());
    return contoursPath_;
}

// Empty paths are left out, and a path used for both purposes appears once.
std::set<std::string> Shapes::files() const {
    std::set<std::string> result;
    if (const std::string container = path(); !container.empty()) result.insert(container);
    if (const std::string contours = contoursPath(); !contours.empty()) result.insert(contours);
    return result;
}

// Setting an empty query makes isReferencedByProducts() answer false.
void Shapes::setProductShapeQuery(ProductShapeQuery query) {
    std::lock_guard<std::mutex> lock(hookMutex());
    productQuery() = std::move(query);
}

// Returns a copy, so that a caller can run it without holding the hook lock.
Shapes::ProductShapeQuery Shapes::productShapeQuery() {
    std::lock_guard<std::mutex> lock(hookMutex());
    return productQuery();
}
