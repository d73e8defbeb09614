#pragma once

// Where loaded geoid and shift grids live and how conversions find them. A lookup context is an ordered
// list of grids, shared between the slots it is installed in and every thread that copied it. Three slots
// hold contexts: the calling thread's override, the process's primary context (the open document's grids)
// and its default context (the grids of the start-up folder); lookups that are given no context use the
// first of them that is set.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CoordinateSystem;
class CrsDefinition;
class GeodeticGrid;

class CoordinateOperationContext {
public:
    std::vector<std::shared_ptr<GeodeticGrid>> grids;

    // The first grid whose source system equals `source` and whose target matches `target` (two vertical
    // systems match on their datums alone). With `fallback` the default context is searched next when this
    // is not it.
    std::shared_ptr<GeodeticGrid> findGrid(const CrsDefinition& source, const CrsDefinition& target,
                                           bool fallback) const;
    // The first grid loaded from exactly this path.
    std::shared_ptr<GeodeticGrid> findGridByName(const std::string& name, bool fallback) const;

    // Loads and adds the grid; null (nothing added) when the file cannot be read or is not a usable grid.
    std::shared_ptr<GeodeticGrid> loadGrid(const std::string& path);
    // The same object added twice stays one entry; a new grid gets its id here.
    std::shared_ptr<GeodeticGrid> addGrid(const std::shared_ptr<GeodeticGrid>& grid);
    // A grid relating the two systems by a constant height.
    std::shared_ptr<GeodeticGrid> addConstantGeoid(const CrsDefinition& horizontal, const CrsDefinition& vertical,
                                                   double height);
    // The constant geoid of a compound system, over the system its grids are indexed by.
    std::shared_ptr<GeodeticGrid> addConstantGeoidFor(const CoordinateSystem& compound, double height);
    void removeGrid(const std::shared_ptr<GeodeticGrid>& grid);
    // The position the removed entry had, or nothing.
    std::optional<std::size_t> removeGridByName(const std::string& name);
};

using GeoidContextPtr = std::shared_ptr<CoordinateOperationContext>;

// The calling thread's override (null when none) and its replacement, which returns the previous one.
GeoidContextPtr getGeoidContext();
GeoidContextPtr setGeoidContext(const GeoidContextPtr& context);
GeoidContextPtr primaryGeoidContext();
GeoidContextPtr setPrimaryGeoidContext(const GeoidContextPtr& context);
GeoidContextPtr defaultGeoidContext();
GeoidContextPtr setDefaultGeoidContext(const GeoidContextPtr& context);
// The thread override, else the primary context, else the default one (possibly null).
GeoidContextPtr effectiveGeoidContext();

// Installs a context as the thread's override for its lifetime; the previous override comes back after it.
class ScopedGeoidContext {
public:
    explicit ScopedGeoidContext(const GeoidContextPtr& context);
    ~ScopedGeoidContext();
    ScopedGeoidContext(const ScopedGeoidContext&) = delete;
    ScopedGeoidContext& operator=(const ScopedGeoidContext&) = delete;

private:
    GeoidContextPtr previous_;
};

// Publishes a new default context holding the old default's grids followed by the grid of the file; the
// installed default is never changed in place. Null (default unchanged) when the file is not a usable grid.
std::shared_ptr<GeodeticGrid> addGeoid(const std::string& path);
