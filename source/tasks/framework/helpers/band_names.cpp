/*
 * Collects the names found at each band position of a chunk, and packs the chunk's colour settings
 * with a transform type. The survey first asks the sensors in use for their declared names. If one
 * of them declares none, it also reads photo headers, but only for cameras without a sensor or
 * whose sensor lists no bands. Both sources pass through merge into one table, so several names
 * can stand at one position.
 */
#include "tasks/framework/helpers/band_names.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "image/channel_layout.h"
#include "image/formats/image_info.h"

namespace {

constexpr std::size_t kMaxAnalysedCameras = 101;

// The table grows to the longest list met and never shrinks. An empty name adds nothing but still
// takes up its position, so the names after it stay at their own band.
void merge(BandNameTable& table, const std::vector<std::string>& names) {
    if (table.size() < names.size()) table.resize(names.size());
    for (std::size_t j = 0; j < names.size(); ++j)
        if (!names[j].empty()) table[j].insert(names[j]);
}

// Mirrors the 32 bits: 0, 1, 2, 3 become 0, 2^31, 2^30 and 2^31 + 2^30, so a list of four is
// visited as 0, 2, 1, 3. Distinct indices give distinct keys, so the sorted order is fully
// determined.
std::uint32_t bitReversed(std::uint32_t v) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

// The names of the photo headers of the camera's rig planes, up to the first plane without a readable photo.
std::vector<std::string> photoBandNames(const Camera& camera) {
    std::vector<std::string> names;
    for (const auto& plane : camera.planes()) {
        const auto photo = plane ? plane->photo() : nullptr;
        // Stopping, not skipping, keeps names and positions together: a skipped plane would move
        // the names of the later planes forward. Names gathered so far are still returned.
        if (!photo) break;
        ImageInfo info;
        try {
            info = photo->imageInfo();
        } catch (const std::exception&) {
            break;
        }
        if (info.width == 0 || info.height == 0 || info.channels == 0) break;
        ChannelLayout layout = info.layout();
        layout.removeAlpha();
        const std::vector<std::string> planeNames = bandNamesOfLayout(layout);
        names.insert(names.end(), planeNames.begin(), planeNames.end());
    }
    return names;
}

}  // namespace

BandNameTable surveyBandNames(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    if (!chunk) throw null_chunk();
    progress.status("Analyzing photos...");
    BandNameTable table;
    const KeySet idle = chunk->unusedSensorKeys();
    bool needPhotos = false;
    for (const auto& sensor : chunk->sensorList(1)) {
        if (!sensor || idle.count(sensor->key())) continue;
        const std::vector<std::string> names = sensor->rigBands();
        if (names.empty())
            needPhotos = true;
        else
            merge(table, names);
    }
    if (!needPhotos) return table;

    KeySet keys;
    for (const auto& camera : chunk->cameras(64)) {
        const auto sensor = camera ? camera->sensor() : nullptr;
        if (camera && (!sensor || sensor->bands().empty())) keys.insert(camera->key());
    }
    std::vector<std::shared_ptr<Camera>> list;
    for (const auto& frame : chunk->frames()) {
        const auto cameras = frame->camerasByKeys(keys);
        list.insert(list.end(), cameras.begin(), cameras.end());
    }
    // Bit-reversed order spreads the sample over the whole list (flights, frames, sensors), not its start.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) order[i] = {bitReversed(std::uint32_t(i)), std::uint32_t(i)};
    std::sort(order.begin(), order.end());
    std::size_t analysed = 0;
    for (std::size_t visit = 0; visit < order.size(); ++visit) {
        progress.progress(100.0 * double(visit) / double(list.size()));
        const auto& camera = list[order[visit].second];
        if (camera) merge(table, photoBandNames(*camera));
        // Null entries count as well, so the limit bounds the visits. On a longer list the
        // progress ends below 100.
        if (++analysed >= kMaxAnalysedCameras) break;
    }
    return table;
}

RasterTransformSettings makeRasterTransform(const std::shared_ptr<Chunk>& chunk, RasterTransformType type) {
    RasterTransformSettings settings;
    settings.type = type;
    if (chunk) {
        settings.colour = chunk->cirTransform();
        settings.formulas = chunk->rasterTransform();
    }
    return settings;
}
