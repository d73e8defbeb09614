/*
 * Derives two facts from the frame's photos: the span of their capture times and whether its two
 * cameras form a stereo pair.
 */
#include <algorithm>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/frame.h"
#include "document/photo.h"
#include "image/metadata/meta_data.h"

void Frame::captureTimeRange(std::int64_t& min, std::int64_t& max) {
    min = max = 0;
    bool first = true;
    for (const auto& camera : cameras(camera_filter::Master)) {
        const auto photo = camera->photo();
        if (!photo) continue;
        const MetaData meta = photo->meta();
        std::int64_t seconds = parseDateTime(meta.value("Exif/DateTimeOriginal"));
        if (seconds == 0) seconds = parseDateTime(meta.value("Exif/DateTime"));
        // The first photo replaces the initial zeros; otherwise min would stay at 0 for later
        // dates.
        min = first ? seconds : std::min(min, seconds);
        max = first ? seconds : std::max(max, seconds);
        first = false;
    }
}

bool Frame::isStereoPair() {
    const auto all = cameras(0);
    if (all.size() != 2) return false;
    const auto a = all[0]->photo(), b = all[1]->photo();
    // Order matters: layer 0 must come first, then layer 1.
    return a && b && a->layer() == 0 && b->layer() == 1;
}
