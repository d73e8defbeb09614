/*
 * Keeps one process-wide engine behind a mutex and builds band transform readers from the engine a
 * caller passes in. An engine has to be set before the first lookup, which throws otherwise.
 */
#include "document/raster_readers.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "document/chunk.h"

RasterReader::~RasterReader() = default;
RasterReaderEngine::~RasterReaderEngine() = default;
OrthophotoSource::~OrthophotoSource() = default;

namespace {

std::mutex& engineMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<RasterReaderEngine>& engineSlot() {
    static std::shared_ptr<RasterReaderEngine> engine;
    return engine;
}

}  // namespace

void setRasterReaderEngine(std::shared_ptr<RasterReaderEngine> engine) {
    std::lock_guard<std::mutex> lock(engineMutex());
    engineSlot() = std::move(engine);
}

std::shared_ptr<RasterReaderEngine> rasterReaderEngine() {
    std::lock_guard<std::mutex> lock(engineMutex());
    if (!engineSlot()) throw std::runtime_error("No raster reader engine is registered");
    // The shared pointer is copied under the lock, so the caller's engine stays alive even if
    // another one is set meanwhile.
    return engineSlot();
}

std::shared_ptr<RasterReader> transformedReader(RasterReaderEngine& engine, const std::shared_ptr<RasterReader>& source,
                                                const std::shared_ptr<Chunk>& chunk) {
    const std::shared_ptr<RasterTransform> transform = engine.makeRasterTransform();
    if (!transform) throw std::runtime_error("No raster transform reader");
    transform->open(source);
    // Without a chunk the transform is still opened over the source, but receives no settings
    // call.
    if (chunk) transform->setColorTransform(chunk->rasterTransform());
    return transform;
}
