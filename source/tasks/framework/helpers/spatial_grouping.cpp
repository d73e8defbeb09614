/*
 * Splits cameras into spatial groups by recursive bisection. groupCamerasSpatially picks the group
 * count and copies keys and centres into items. bisectByPrincipalAxis then reorders those items in
 * place, with splitAlongAxis partitioning each range, and writes one label per final position. The
 * labels finally sort the keys into the sets.
 */
#include "tasks/framework/helpers/spatial_grouping.h"

#include "document/camera.h"
#include "document/camera_base.h"
#include "geom/index_select.h"
#include "geom/principal_axes.h"

#include <array>
#include <stdexcept>

namespace {

// Puts the d items nearest the low end of the range's principal axis first; a range whose axis cannot be
// fitted (fewer than three points, or all on one spot) keeps its order.
void splitAlongAxis(SpatialGroupingItem* items, std::uint64_t count, std::uint64_t d) {
    std::vector<vector3<double>> centers(count);
    for (std::uint64_t k = 0; k < count; ++k) centers[k] = items[k].center;
    vector3<double> centroid;
    std::array<vector3<double>, 3> axes;
    std::array<double, 3> values;
    if (!geom::principalAxes(centers, centroid, axes, values)) return;
    std::vector<float> keys(count);
    std::vector<std::uint32_t> index(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        // The centroid is not subtracted: it would shift every key by the same amount and leave
        // the order unchanged.
        keys[k] = static_cast<float>(centers[k].dot(axes[0]));
        index[k] = static_cast<std::uint32_t>(k);
    }
    geom::selectSmallestIndices(keys.data(), index.data(), count, d);
    std::vector<SpatialGroupingItem> old(items, items + count);
    for (std::uint64_t k = 0; k < count; ++k) items[k] = old[index[k]];
}

}  // namespace

// Recurses into the low part and loops on the rest, so `position` counts the labels already
// written. Ten items in three groups: d = 10*1/3 = 3, then 7*1/2 = 3, leaving 4.
std::uint64_t bisectByPrincipalAxis(SpatialGroupingItem* items, std::uint64_t count, std::uint64_t groupCount,
                                    std::uint64_t firstLabel, std::uint64_t* labels) {
    std::uint64_t position = 0;
    while (groupCount > 1) {
        const std::uint64_t half = groupCount / 2;
        const std::uint64_t d = count * half / groupCount;
        // No split when one side would be empty, that is d = 0 or d = count.
        if (count * half >= groupCount && d != count) splitAlongAxis(items, count, d);
        position += bisectByPrincipalAxis(items, d, half, firstLabel, labels + position);
        items += d;
        count -= d;
        groupCount -= half;
        firstLabel += half;
    }
    for (std::uint64_t k = 0; k < count; ++k) labels[position + k] = firstLabel;
    return position + count;
}

void groupCamerasSpatially(const std::vector<std::shared_ptr<Camera>>& cameras, std::vector<KeySet>& groups,
                           std::uint64_t maxGroupSize, std::uint64_t maxGroups) {
    if (maxGroupSize == 0) throw std::invalid_argument("Group size must be at least 1");
    const std::uint64_t n = cameras.size();
    // Where maxGroups is the smaller, groups outgrow maxGroupSize: 10 cameras, size 4, maxGroups 2
    // gives 5 and 5.
    const std::uint64_t d = std::min<std::uint64_t>(maxGroups, (n + maxGroupSize - 1) / maxGroupSize);
    groups.assign(d, KeySet());
    if (d == 0) return;
    std::vector<SpatialGroupingItem> items(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        items[i].key = cameras[i]->key();
        items[i].center = cameras[i]->cameraBase()->center();
    }
    std::vector<std::uint64_t> labels(n);
    bisectByPrincipalAxis(items.data(), n, d, 0, labels.data());
    // Labels follow the reordered items, so the key must come from items[i], not cameras[i].
    for (std::uint64_t i = 0; i < n; ++i) groups[labels[i]].insert(items[i].key);
}
