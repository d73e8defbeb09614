#pragma once

// The version check of documents in the project format. Project files, asset containers and the files that
// share their element forms (calibration files among them) carry a "version" on their root; a document
// written by a newer program is refused rather than read half-understood.

#include "core/version_number.h"

#include <string>

// The newest document version this program reads.
VersionNumber supportedDocumentVersion();

// Returns when `version` is invalid or not newer than `newest`; otherwise prints "Software version " + the
// version + " or later is required to open this file." on the standard output and throws permanent_error
// "Unsupported project version".
void requireSupportedVersion(const VersionNumber& version, const VersionNumber& newest);
void requireSupportedVersion(const VersionNumber& version);

// requireSupportedVersion of the parsed text; an empty or unparsable text is accepted.
void checkDocumentVersion(const std::string& text);
