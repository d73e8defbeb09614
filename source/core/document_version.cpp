/*
 * Refuses documents newer than 2.3.2: the version text is parsed and compared with that limit, and
 * a newer one ends in a console line and an exception.
 */
#include "core/document_version.h"

#include "core/exceptions.h"

#include <iostream>

VersionNumber supportedDocumentVersion() {
    VersionNumber v;
    v.major = 2;
    v.minor = 3;
    v.patch = 2;
    return v;
}

void requireSupportedVersion(const VersionNumber& version, const VersionNumber& newest) {
    // Equality passes: a document at 2.3.2 returns here, while one at 2.4.0 goes on to the throw.
    if (!version.isValid() || !(version > newest)) return;
    std::cout << "Software version " << formatVersion(version, 3) << " or later is required to open this file."
              << std::endl;
    throw permanent_error("Unsupported project version");
}

void requireSupportedVersion(const VersionNumber& version) { requireSupportedVersion(version, supportedDocumentVersion()); }

void checkDocumentVersion(const std::string& text) {
    VersionNumber version;
    if (!parseVersion(text, version)) return;
    requireSupportedVersion(version);
}
