/*
 * Copies, queries and orders the tree that describes a coordinate system. Each node owns its
 * children through unique pointers, so a copy duplicates the whole tree and no two definitions
 * share a node. The queries descend from a compound system to its horizontal part and from a
 * projected or fitted local system to its base. An absent child reads as one shared empty
 * definition, whose kind ends such a walk without null tests. Ordering looks at identity first and
 * at the contents only when identity leaves the matter open.
 */
#include "crs/crs_definition.h"

#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Recursive, because make_unique calls the copy constructor, which calls this again for the
// child's own children.
std::unique_ptr<CrsDefinition> copyOf(const std::unique_ptr<CrsDefinition>& child) {
    return child ? std::make_unique<CrsDefinition>(*child) : nullptr;
}

}  // namespace

CrsDefinition::CrsDefinition(const CrsDefinition& other)
    : CrsObject(other),
      kind(other.kind),
      datum(other.datum),
      conversion(other.conversion),
      unit(other.unit),
      base_(copyOf(other.base_)),
      horizontal_(copyOf(other.horizontal_)),
      vertical_(copyOf(other.vertical_)) {}

CrsDefinition& CrsDefinition::operator=(const CrsDefinition& other) {
    if (this == &other) return *this;
    // The source may be one of our own children: copy it completely before anything of ours goes.
    std::unique_ptr<CrsDefinition> newBase = copyOf(other.base_);
    std::unique_ptr<CrsDefinition> newHorizontal = copyOf(other.horizontal_);
    std::unique_ptr<CrsDefinition> newVertical = copyOf(other.vertical_);
    CrsObject::operator=(other);
    kind = other.kind;
    datum = other.datum;
    conversion = other.conversion;
    unit = other.unit;
    // After the swaps the locals hold the old children and destroy them on return, when nothing
    // more is read from the source. Freeing them earlier could destroy the source itself.
    base_.swap(newBase);
    horizontal_.swap(newHorizontal);
    vertical_.swap(newVertical);
    return *this;
}

CrsDefinition::~CrsDefinition() = default;

// The instance is built on the first call and lives until the program ends, so references to it
// may be kept. Its own children are absent and lead back to it.
const CrsDefinition& CrsDefinition::empty() {
    static const CrsDefinition instance;
    return instance;
}

const CrsDefinition& CrsDefinition::baseOrEmpty() const {
    return base_ ? *base_ : empty();
}

const CrsDefinition& CrsDefinition::horizontalOrEmpty() const {
    return horizontal_ ? *horizontal_ : empty();
}

const CrsDefinition& CrsDefinition::verticalOrEmpty() const {
    return vertical_ ? *vertical_ : empty();
}

void CrsDefinition::setBase(const CrsDefinition& definition) {
    auto copy = std::make_unique<CrsDefinition>(definition);
    // The old child is released with the local at the end of the function, after the copy is
    // complete.
    base_.swap(copy);
}

void CrsDefinition::setHorizontal(const CrsDefinition& definition) {
    auto copy = std::make_unique<CrsDefinition>(definition);
    horizontal_.swap(copy);
}

void CrsDefinition::setVertical(const CrsDefinition& definition) {
    auto copy = std::make_unique<CrsDefinition>(definition);
    vertical_.swap(copy);
}

void CrsDefinition::clearChildren() {
    base_.reset();
    horizontal_.reset();
    vertical_.reset();
}

// A geographic 3D system does not count here, nor does a compound one whose horizontal part is of
// that kind.
bool CrsDefinition::isGeographic() const {
    if (kind == CrsGeographic) return true;
    return kind == CrsCompound && horizontalOrEmpty().kind == CrsGeographic;
}

bool CrsDefinition::hasHorizontalKind() const {
    return kind == CrsGeographic || kind == CrsGeographic3D || kind == CrsGeocentric || kind == CrsProjected ||
           kind == CrsLocal;
}

// A compound system whose horizontal part is an affine local system on a projected base gives true
// after two steps down. A missing child ends the loop with false, since the empty definition has
// kind CrsNone.
bool CrsDefinition::isProjected() const {
    const CrsDefinition* d = this;
    for (;;) {
        if (d->kind == CrsCompound) {
            d = &d->horizontalOrEmpty();
        } else if (d->kind == CrsLocal) {
            if (d->conversion.method != MethodAffine) return false;
            d = &d->baseOrEmpty();
        } else {
            return d->kind == CrsProjected;
        }
    }
}

bool CrsDefinition::isTopocentric() const {
    return kind == CrsProjected && conversion.method == MethodTopocentric;
}

bool CrsDefinition::hasWestingSouthing() const {
    if (!isProjected()) return false;
    int method = kind == CrsCompound ? horizontalProjectionMethod() : projectionMethod();
    return method == MethodTransverseMercatorSouth || method == MethodKrovak;
}

bool CrsDefinition::hasLocalDatum() const {
    return baseGeodetic().datum.type == DatumLocal;
}

// The reference points into this tree or at the shared empty definition, so it must not be used
// after the tree is changed or destroyed. Geocentric and vertical systems, and local ones without
// the affine method, return themselves.
const CrsDefinition& CrsDefinition::baseGeodetic() const {
    const CrsDefinition* d = this;
    for (;;) {
        if (d->kind == CrsCompound) {
            d = &d->horizontalOrEmpty();
        } else if (d->kind == CrsProjected || (d->kind == CrsLocal && d->conversion.method == MethodAffine)) {
            d = &d->baseOrEmpty();
        } else {
            return *d;
        }
    }
}

const Datum& CrsDefinition::baseDatum() const {
    return baseGeodetic().datum;
}

// Unlike isProjected, this does not follow a fitted local system to its base but gives 0 for it.
int CrsDefinition::projectionMethod() const {
    if (kind == CrsProjected) return conversion.method;
    if (kind == CrsCompound) return horizontalProjectionMethod();
    return 0;
}

int CrsDefinition::horizontalProjectionMethod() const {
    const CrsDefinition& h = horizontalOrEmpty();
    return h.kind == CrsProjected ? h.conversion.method : 0;
}

Unit CrsDefinition::horizontalUnit() const {
    if (kind == CrsCompound) return horizontalOrEmpty().horizontalUnit();
    // A fixed unit is returned here, whatever the definition's own unit says.
    if (kind == CrsGeographic) return Unit::fromCode(9102);
    return unit;
}

Unit CrsDefinition::heightUnit() const {
    if (kind == CrsCompound) return verticalOrEmpty().heightUnit();
    // The unit of a geographic system is angular and can't measure heights, so a fixed linear one
    // stands in.
    if (kind == CrsGeographic) return Unit::fromCode(9001);
    return unit;
}

bool CrsDefinition::initFromCode(int code) {
    if (code <= 0) return false;
    int row = crsdb::findCrs(code);
    if (row < 0) return false;
    *this = crsdb::crsDefinition(row);
    return true;
}

// Two records that identity can't separate are compared by kind, then unit, then datum or
// children. The kinds must be equal before the switch, because it picks the fields to compare from
// the first record alone.
int CrsDefinition::compare(const CrsDefinition& first, const CrsDefinition& second) {
    const CrsDefinition* a = &first;
    const CrsDefinition* b = &second;
    for (;;) {
        int result = 0;
        if (identityDecides(*a, *b, result)) return result;
        if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
        result = Unit::compare(a->unit, b->unit);
        if (result != 0) return result;
        switch (a->kind) {
            case CrsGeographic:
            case CrsGeographic3D:
            case CrsGeocentric:
            case CrsVertical:
            case CrsLocal:
                return Datum::compare(a->datum, b->datum);
            case CrsProjected:
                result = compare(a->baseOrEmpty(), b->baseOrEmpty());
                if (result != 0) return result;
                return Conversion::compare(a->conversion, b->conversion);
            case CrsCompound:
                result = compare(a->horizontalOrEmpty(), b->horizontalOrEmpty());
                if (result != 0) return result;
                // The vertical parts become the next pair; break leaves only the switch, and the
                // loop starts again with their identity.
                a = &a->verticalOrEmpty();
                b = &b->verticalOrEmpty();
                break;
            default:
                return 0;
        }
    }
}
