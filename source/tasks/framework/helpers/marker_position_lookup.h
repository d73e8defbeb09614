#pragma once

// Marker positions served from the chunk's cache. The estimate is computed outside the cache's lock, so
// position requests of different chunks (and of different markers of one chunk) run side by side; the
// result is stored only when no change cleared the cache while it was computed.

#include <array>
#include <memory>

class Marker;
class MarkerPositionCache;

// (x, y, z, w) in chunk coordinates; w = 0 when no position could be estimated (that answer is cached too).
// The estimator must not ask the cache for the same marker again.
std::array<double, 4> cachedMarkerPosition(MarkerPositionCache& cache, const std::shared_ptr<const Marker>& marker,
                                           bool pinnedOnly, bool projectionsOnly);
void clearMarkerPositionCache(MarkerPositionCache& cache);

// Makes every marker of a chunk answer position requests through its chunk's cache. Idempotent; called at
// start-up with the task registry.
void installMarkerPositionCache();
