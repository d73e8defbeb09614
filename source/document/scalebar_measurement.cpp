#include <cmath>

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/marker.h"
#include "document/scalebar.h"
#include "document/scalebar_base.h"

namespace {

// A positioned marker wins over an aligned camera at the same end.
std::optional<vector3<double>> endPosition(const std::shared_ptr<Marker>& marker,
                                           const std::shared_ptr<Camera>& camera) {
    if (marker && marker->hasPosition(false)) {
        const std::array<double, 4> p = marker->position(false, false);
        // A point at infinity keeps its direction components as they are.
        const double w = p[3] != 0.0 ? p[3] : 1.0;
        return vector3<double>(p[0] / w, p[1] / w, p[2] / w);
    }
    if (camera) {
        const std::shared_ptr<CameraBase> base = camera->cameraBase();
        if (base && base->isAligned(false)) return base->center();
    }
    return std::nullopt;
}

}  // namespace

void Scalebar::measurement(ScalebarMeasurement& out, const std::shared_ptr<Scalebar>& scalebar) {
    const std::shared_ptr<Chunk> chunk = scalebar ? scalebar->chunk() : nullptr;
    if (!chunk) throw null_chunk();
    const Transform transform = chunk->transform();
    if (!transform.hasScale) return;
    const auto a = endPosition(scalebar->marker0(), scalebar->camera0());
    const auto b = endPosition(scalebar->marker1(), scalebar->camera1());
    if (!a || !b) return;
    const double dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
    out.distance = std::sqrt(dx * dx + dy * dy + dz * dz) * transform.scale();
    const std::shared_ptr<ScalebarBase> base = scalebar->scalebarBase();
    if (!base) return;
    const ScalebarBase::Reference reference = base->reference();
    // A reference without a distance has nothing to compare with.
    if (reference.inUse()) out.error = *out.distance - reference.distance;
}
