/*
 * Carries out the small state changes of a read or write pass: deferred callbacks, sign flips,
 * clearing the shared tables, raising the required version and converting the camera axes of old
 * documents.
 */
#include "document/project_dump.h"

#include "document/camera_base.h"
#include "document/chunk.h"

void DeferredCall::run() {
    if (callback) callback(object, argument);
    done = true;
}

double SignFlip::flip() {
    *value = -*value;
    done = true;
    return *value;
}

void SignFlip::undo() {
    if (done) *value = -*value;
}

void ProjectDump::reset() {
    tables.clear();
    textTables.clear();
    keyFilter.clear();
    targetVersion = VersionNumber{2, 3, 2, -1};
    usedVersion = VersionNumber{};
}

void ProjectDump::requireVersion(const VersionNumber& version) {
    if (usedVersion.major < 0 || usedVersion < version) usedVersion = version;
}

void convertLegacyCameraAxes(const VersionNumber& version, Chunk& chunk) {
    // An invalid version counts as old, so its cameras are converted; 1.5.9 converts too, while
    // 1.6.0 returns here.
    if (version.isValid() && (version.major > 1 || (version.major == 1 && version.minor > 5))) return;
    for (const auto& camera : chunk.cameras(camera_filter::Keyframe)) {
        if (!camera->isAligned(true)) continue;
        matrix4x4<double> m = camera->transform();
        // Negating columns 1 and 2 leaves column 3, the position, as it is. A second call would
        // turn the axes back, so convert once per load.
        for (int row = 0; row < 4; ++row) {
            m(row, 1) = -m(row, 1);
            m(row, 2) = -m(row, 2);
        }
        camera->setTransform(m);
    }
}
