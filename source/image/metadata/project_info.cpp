/*
 * Stamps the program version and the current UTC time into an object's "Info" keys and reads them
 * back. Both stamp functions change a local copy of the metadata, so nothing takes effect until
 * setMeta hands it back.
 */
#include "image/metadata/project_info.h"

#include <ctime>

#include "core/number_text.h"
#include "core/version_number.h"
#include "image/metadata/object.h"

#ifndef CORVANTIS_VERSION_MAJOR
// Each part falls back to 0 separately: a build that defines only the major version as 3 reports
// 3.0.0.0.
#define CORVANTIS_VERSION_MAJOR 0
#endif
#ifndef CORVANTIS_VERSION_MINOR
#define CORVANTIS_VERSION_MINOR 0
#endif
#ifndef CORVANTIS_VERSION_PATCH
#define CORVANTIS_VERSION_PATCH 0
#endif
#ifndef CORVANTIS_VERSION_BUILD
#define CORVANTIS_VERSION_BUILD 0
#endif

namespace {

std::string utcNow() {
    return formatUtcTime(std::time(nullptr), "%Y:%m:%d %H:%M:%S");
}

}  // namespace

std::string programVersionText() {
    VersionNumber version;
    version.major = CORVANTIS_VERSION_MAJOR;
    version.minor = CORVANTIS_VERSION_MINOR;
    version.patch = CORVANTIS_VERSION_PATCH;
    version.build = CORVANTIS_VERSION_BUILD;
    return formatVersion(version, 4);
}

void stampCreationInfo(Object& object) {
    MetaData meta = object.meta();
    // The version key alone decides for both keys. Calling this again, even from a newer program,
    // therefore keeps the first version and date.
    if (meta.contains("Info/OriginalSoftwareVersion"))
        return;
    meta.setValue("Info/OriginalSoftwareVersion", programVersionText());
    meta.setValue("Info/OriginalDateTime", utcNow());
    object.setMeta(meta);
}

void stampSaveInfo(Object& object) {
    MetaData meta = object.meta();
    meta.setValue("Info/LastSavedSoftwareVersion", programVersionText());
    meta.setValue("Info/LastSavedDateTime", utcNow());
    object.setMeta(meta);
}

std::string originalSoftwareVersion(const Object& object) {
    return object.meta().value("Info/OriginalSoftwareVersion");
}

std::string originalDateTime(const Object& object) { return object.meta().value("Info/OriginalDateTime"); }

std::string lastSavedSoftwareVersion(const Object& object) {
    return object.meta().value("Info/LastSavedSoftwareVersion");
}

std::string lastSavedDateTime(const Object& object) { return object.meta().value("Info/LastSavedDateTime"); }
