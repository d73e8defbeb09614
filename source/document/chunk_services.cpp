/*
 * Keeps one replaceable provider function per engine task, so that chunk code can use engines it
 * does not link to. Registration and lookup share a single mutex. A call copies the provider under
 * the lock and runs the copy after releasing it, so a provider may call back into these functions
 * or be replaced while it runs. Without a provider, detaching throws, clearing or removing patches
 * does nothing, and the two queries return a default.
 */
#include "document/chunk_services.h"

#include <mutex>
#include <stdexcept>

namespace chunk_services {

namespace {

// Static inside a function, like the provider slots below, so it is constructed on first use.
// Registration therefore works even from another source file's static initialisers.
std::mutex& servicesMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the slot itself, so the caller must hold servicesMutex() while using
// it. The same holds for the other slots.
PointCloudDetacher& detacher() {
    static PointCloudDetacher value;
    return value;
}

PatchClearer& clearer() {
    static PatchClearer value;
    return value;
}

PatchRemover& patchRemover() {
    static PatchRemover value;
    return value;
}

PointVisibility& visibility() {
    static PointVisibility value;
    return value;
}

TiePointResolution& tieResolution() {
    static TiePointResolution value;
    return value;
}

}  // namespace

// Replaces any earlier provider; an empty function unregisters it. The other setters behave alike.
void setOrthomosaicPatchRemover(PatchRemover value) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    patchRemover() = std::move(value);
}

void removeOrthomosaicPatches(Asset& orthomosaic, const KeySet& shapeKeys) {
    PatchRemover run;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        run = patchRemover();
    }
    if (run) run(orthomosaic, shapeKeys);
}

void setPointVisibility(PointVisibility value) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    visibility() = std::move(value);
}

std::vector<bool> pointVisibility(Frame& frame, const std::vector<vector3<double>>& origins,
                                  const vector3<double>& point) {
    PointVisibility run;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        run = visibility();
    }
    // One entry per origin, so the caller can index the answer by origin whether or not a provider
    // exists.
    if (!run) return std::vector<bool>(origins.size(), true);
    return run(frame, origins, point);
}

void setTiePointResolution(TiePointResolution value) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    tieResolution() = std::move(value);
}

double tiePointResolution(Frame& frame, const ProgressCallback& progress) {
    TiePointResolution run;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        run = tieResolution();
    }
    return run ? run(frame, progress) : 0.0;
}

void setPointCloudDetacher(PointCloudDetacher value) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    detacher() = std::move(value);
}

// The answer holds for this moment only, since a provider can be replaced afterwards;
// detachPointClouds therefore checks again.
bool hasPointCloudDetacher() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return static_cast<bool>(detacher());
}

void detachPointClouds(const std::shared_ptr<Chunk>& chunk, const KeySet& pointCloudKeys,
                       const ProgressCallback& progress) {
    // Tested before the provider is looked up, so an empty set never throws.
    if (pointCloudKeys.empty() || !chunk) return;
    PointCloudDetacher run;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        run = detacher();
    }
    if (!run) throw std::runtime_error("No point cloud detaching available");
    run(chunk, pointCloudKeys, progress);
}

void setOrthomosaicPatchClearer(PatchClearer value) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    clearer() = std::move(value);
}

void clearOrthomosaicPatches(Asset& orthomosaic) {
    PatchClearer run;
    {
        std::lock_guard<std::mutex> lock(servicesMutex());
        run = clearer();
    }
    if (run) run(orthomosaic);
}

}  // namespace chunk_services
