/*
 * Edits sensors and camera groups by gathering and checking first and changing the document last.
 * The film switch compares photo sizes before it touches the sensor, and the group cleanup works
 * out the unused keys before a single removal call.
 */
#include "tasks/framework/helpers/camera_document_edits.h"

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"

#include <stdexcept>

void setSensorFilmCamera(const std::shared_ptr<Sensor>& sensor, bool film) {
    if (!sensor) throw null_sensor();
    // A sensor already of the wanted type keeps its stored size; without this return it would be
    // rewritten.
    if (sensor->isFilmCamera() == film) return;
    std::uint64_t width = 0, height = 0;
    if (!film) {
        const std::shared_ptr<Chunk> chunk = sensor->chunk();
        const std::shared_ptr<Frame> frame =
            chunk && chunk->frameCount() > 0 ? chunk->frameByKey(chunk->activeFrameKey()) : nullptr;
        bool first = true;
        if (frame) {
            for (const auto& camera : frame->camerasOfSensor(sensor)) {
                const std::shared_ptr<Photo> photo = camera ? camera->photo() : nullptr;
                if (!photo) continue;
                if (first) {
                    width = photo->width();
                    height = photo->height();
                    first = false;
                } else if (photo->width() != width || photo->height() != height) {
                    // Thrown before either setter runs, so the sensor still has its old size and
                    // type.
                    throw std::runtime_error("Digital camera type requires equal image size");
                }
            }
        }
    }
    sensor->setSize(width, height);
    sensor->setFilmCamera(film);
}

void removeEmptyCameraGroups(const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    // Starts with the chunk's group keys and strikes out those in use; what remains has no camera.
    KeySet keys = chunk->cameraGroupKeys(0);
    for (const auto& camera : chunk->cameras(0))
        if (const std::shared_ptr<CameraGroup> group = camera->group()) keys.erase(group->key());
    if (!keys.empty()) chunk->removeCameraGroups(keys);
}
