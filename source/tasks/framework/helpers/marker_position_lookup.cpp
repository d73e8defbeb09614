/*
 * Answers marker position requests from a cache keyed by frame, marker and the two request flags,
 * computing and storing on a miss; installing it registers the lookup for markers to call.
 */
#include "tasks/framework/helpers/marker_position_lookup.h"

#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_position_cache.h"

std::array<double, 4> cachedMarkerPosition(MarkerPositionCache& cache, const std::shared_ptr<const Marker>& marker,
                                           bool pinnedOnly, bool projectionsOnly) {
    PositionCacheKey key;
    if (const auto frame = marker->frame()) key.frame = frame->key();
    key.object = marker->key();
    key.flag0 = pinnedOnly ? 1 : 0;
    key.flag1 = projectionsOnly ? 1 : 0;

    PositionCacheValue value;
    if (cache.lookup(key, value)) return {value.values[0], value.values[1], value.values[2], value.values[3]};

    // Must be read before computing: a clear during the computation then changes the generation
    // and the outdated point is not stored, though the caller still receives it.
    const std::uint64_t generation = cache.generation();
    const std::array<double, 4> point = marker->computePosition(pinnedOnly, projectionsOnly);
    for (int i = 0; i < 4; ++i) value.values[i] = point[i];
    value.valid = point[3] != 0;
    cache.storeIfGeneration(key, value, generation);
    return point;
}

void clearMarkerPositionCache(MarkerPositionCache& cache) {
    cache.clear();
}

void installMarkerPositionCache() {
    setMarkerPositionLookup(&cachedMarkerPosition);
}
