#pragma once

// The single-file project archive: one ZIP whose first member "doc.xml" describes the whole document and
// whose other members hold the products' data (stored images, masks, thumbnails, depth maps copied as they
// are; tie points, clouds, trajectories and meshes encoded again). Fifteen versions can be written, from
// "0.8.5" to "2.2.0", so that older releases open the file; every version up to the supported document
// version is read, the oldest one-file layouts included.
//
// Member names taken from "doc.xml" are used only as names inside the archive; they are never turned into
// paths on disk.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "core/version_number.h"
#include "document/object_key.h"

class Workspace;

using ArchiveVersion = VersionNumber;

// The fifteen writable version texts, compared as whole strings ("2.2" and "2.2.0.0" are not among them).
bool isSupportedSaveVersion(const std::string& text);
const std::vector<std::string>& supportedSaveVersions();
// The member name from its last "." on ("mask0.contour" -> ".contour"); throws for a name without one.
std::string entryExtension(const std::string& name);

class ProjectArchiveReader {
public:
    explicit ProjectArchiveReader(std::shared_ptr<Workspace> document);
    ~ProjectArchiveReader();

    // Reads the archive into the document. Everything is read into staged chunks first; the document's
    // chunks and metadata are replaced only when the whole archive was read. Failures throw and leave the
    // document as it was.
    void read(const std::string& path, const ProgressCallback& progress);

    const ArchiveVersion& version() const { return version_; }

private:
    std::shared_ptr<Workspace> document_;
    ArchiveVersion version_;
};

class ProjectArchiveWriter {
public:
    ProjectArchiveWriter();
    ~ProjectArchiveWriter();

    // Takes the version when isSupportedSaveVersion accepts the text; false and unchanged otherwise.
    bool setVersion(const std::string& text);
    const ArchiveVersion& version() const { return version_; }
    void setAbsolutePaths(bool absolute) { absolutePaths_ = absolute; }
    void setCompressionLevel(int level) { compressionLevel_ = level; }
    void setMarkerFlag(bool markers) { markers_ = markers; }
    // Empty: every chunk.
    void setChunkKeys(const KeySet& keys) { chunkKeys_ = keys; }
    // True when the version written is before `version`.
    bool versionBefore(const ArchiveVersion& version) const { return version_ < version; }

    // Writes the archive at `path` (the caller passes its temporary name). False when a member that is
    // encoded while writing could not be written; other failures throw. The caller removes the file after
    // any failure.
    bool write(const std::shared_ptr<Workspace>& document, const std::string& path,
               const ProgressCallback& progress);

private:
    ArchiveVersion version_{2, 2, 0, -1};
    bool absolutePaths_ = false;
    int compressionLevel_ = 6;
    bool markers_ = true;
    KeySet chunkKeys_;
};
