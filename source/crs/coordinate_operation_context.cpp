/*
 * Keeps ordered lists of grids and decides which list a conversion searches. Searches walk a list
 * from the front and can go on to the default context. Two process-wide slots hold a context
 * behind a mutex, while the override is thread-local and needs no lock. The mutex covers only the
 * slot's pointer, not the grid list behind it, so addGeoid fills a fresh context before swapping
 * it in.
 */
#include "crs/coordinate_operation_context.h"

#include <algorithm>
#include <mutex>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"

namespace {

struct Slot {
    // Grids left in a slot at exit purge their tiles from the shared cache, so the cache must outlive the
    // slot: it is completed first and therefore destroyed last.
    Slot() { GeodeticGridCache::instance(); }

    std::mutex mutex;
    GeoidContextPtr context;

    // Returns a copy of the pointer, so a caller can go on using the context after another thread
    // has swapped it out.
    GeoidContextPtr get() {
        std::lock_guard<std::mutex> lock(mutex);
        return context;
    }
    // Handing the old pointer to the caller means its last reference is not dropped under the
    // lock, so no grid is destroyed while the mutex is held.
    GeoidContextPtr swap(const GeoidContextPtr& replacement) {
        std::lock_guard<std::mutex> lock(mutex);
        GeoidContextPtr previous = context;
        context = replacement;
        return previous;
    }
};

Slot& primarySlot() {
    static Slot slot;
    return slot;
}

Slot& defaultSlot() {
    static Slot slot;
    return slot;
}

// Released when the thread ends.
GeoidContextPtr& threadOverride() {
    thread_local GeoidContextPtr context;
    return context;
}

// A vertical system paired with a non-vertical one still needs full equality; only the
// vertical-vertical case is relaxed to the datum.
bool targetMatches(const CrsDefinition& gridTarget, const CrsDefinition& target) {
    if (gridTarget.kind == CrsVertical && target.kind == CrsVertical)
        return Datum::compare(gridTarget.datum, target.datum) == 0;
    return CrsDefinition::compare(gridTarget, target) == 0;
}

}  // namespace

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::findGrid(const CrsDefinition& source,
                                                                   const CrsDefinition& target, bool fallback) const {
    // The first match wins, so of two grids for the same pair the one added earlier hides the
    // later one.
    for (const auto& grid : grids) {
        if (grid && CrsDefinition::compare(grid->crs, source) == 0 && targetMatches(grid->targetCrs, target))
            return grid;
    }
    if (fallback) {
        const GeoidContextPtr defaults = defaultGeoidContext();
        // The test against this ends the recursion: the nested call runs on the default context
        // itself and stops there with null. The local pointer keeps that context alive during the
        // search.
        if (defaults && defaults.get() != this) return defaults->findGrid(source, target, true);
    }
    return nullptr;
}

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::findGridByName(const std::string& name, bool fallback) const {
    for (const auto& grid : grids) {
        if (grid && grid->path == name) return grid;
    }
    if (fallback) {
        const GeoidContextPtr defaults = defaultGeoidContext();
        if (defaults && defaults.get() != this) return defaults->findGridByName(name, true);
    }
    return nullptr;
}

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::loadGrid(const std::string& path) {
    auto grid = std::make_shared<GeodeticGrid>();
    // A standard exception from the loader and a plain false give the same null result, and the
    // list is left untouched.
    try {
        if (!grid->load(path)) return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    return addGrid(grid);
}

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::addGrid(const std::shared_ptr<GeodeticGrid>& grid) {
    if (!grid) return nullptr;
    // Identity is the object, not the path: loading one file twice makes two entries, and
    // findGridByName returns the earlier.
    if (std::find(grids.begin(), grids.end(), grid) != grids.end()) return grid;
    // A grid that already has an id keeps it when it is added to a second context.
    if (grid->id == -1) registerGrid(*grid);
    grids.push_back(grid);
    return grid;
}

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::addConstantGeoid(const CrsDefinition& horizontal,
                                                                           const CrsDefinition& vertical,
                                                                           double height) {
    auto grid = std::make_shared<GeodeticGrid>();
    if (!grid->initConstant(CoordinateSystem(horizontal), CoordinateSystem(vertical), height)) return nullptr;
    return addGrid(grid);
}

std::shared_ptr<GeodeticGrid> CoordinateOperationContext::addConstantGeoidFor(const CoordinateSystem& compound,
                                                                              double height) {
    // For these two systems the geoid is indexed over ETRS89 instead of their own base system.
    // findGrid compares the source in full, so a grid stored under the other system would not be
    // found.
    const bool etrs = compound.isBritishNationalGridOdn() || compound.isAmersfoortRdNap();
    const CrsDefinition horizontal = etrs ? crsdb::etrs89().definition() : compound.baseGeodetic();
    return addConstantGeoid(horizontal, compound.verticalOrEmpty(), height);
}

// Drops only this list's reference; other holders keep the grid alive. An absent grid is ignored.
void CoordinateOperationContext::removeGrid(const std::shared_ptr<GeodeticGrid>& grid) {
    auto it = std::find(grids.begin(), grids.end(), grid);
    if (it != grids.end()) grids.erase(it);
}

std::optional<std::size_t> CoordinateOperationContext::removeGridByName(const std::string& name) {
    for (std::size_t i = 0; i < grids.size(); ++i) {
        if (grids[i] && grids[i]->path == name) {
            grids.erase(grids.begin() + static_cast<std::ptrdiff_t>(i));
            // Returning here leaves later entries with the same path in place. Removing index 1 of
            // three returns 1, and the former third entry moves to index 1.
            return i;
        }
    }
    return std::nullopt;
}

GeoidContextPtr getGeoidContext() {
    return threadOverride();
}

GeoidContextPtr setGeoidContext(const GeoidContextPtr& context) {
    GeoidContextPtr previous = threadOverride();
    threadOverride() = context;
    return previous;
}

GeoidContextPtr primaryGeoidContext() {
    return primarySlot().get();
}

GeoidContextPtr setPrimaryGeoidContext(const GeoidContextPtr& context) {
    return primarySlot().swap(context);
}

GeoidContextPtr defaultGeoidContext() {
    return defaultSlot().get();
}

GeoidContextPtr setDefaultGeoidContext(const GeoidContextPtr& context) {
    return defaultSlot().swap(context);
}

GeoidContextPtr effectiveGeoidContext() {
    // The first set context is returned alone, without merging the others' grids.
    if (GeoidContextPtr own = threadOverride()) return own;
    if (GeoidContextPtr primary = primaryGeoidContext()) return primary;
    return defaultGeoidContext();
}

ScopedGeoidContext::ScopedGeoidContext(const GeoidContextPtr& context) : previous_(setGeoidContext(context)) {}

// Nested scopes must end in reverse order on the thread that created them, since the override
// restored is the current thread's.
ScopedGeoidContext::~ScopedGeoidContext() {
    setGeoidContext(previous_);
}

std::shared_ptr<GeodeticGrid> addGeoid(const std::string& path) {
    const GeoidContextPtr current = defaultGeoidContext();
    auto context = std::make_shared<CoordinateOperationContext>();
    // Copies the pointers, so both contexts share the same grid objects, and readers of the old
    // default see no change to its list.
    if (current) context->grids = current->grids;
    std::shared_ptr<GeodeticGrid> grid = context->loadGrid(path);
    if (grid) setDefaultGeoidContext(context);
    return grid;
}
