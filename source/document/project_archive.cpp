/*
 * Checks the version text and the document, then hands the work to a state object that lives for
 * one call. The reader installs the staged chunks only after the whole archive was read, so an
 * exception from read() leaves before the document is replaced. The writer copies its options into
 * the state, so they must be set before write().
 */
#include "document/project_archive.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/chunk.h"
#include "document/project_archive_elements.h"
#include "document/workspace.h"

namespace {

// Kept in ascending order; the search below compares the text as a whole.
const std::vector<std::string> kSaveVersions = {"0.8.5", "0.9.0", "0.9.1", "1.0.0", "1.1.0",
                                                "1.2.0", "1.3.0", "1.4.0", "1.5.0", "1.6.0",
                                                "1.7.0", "1.8.0", "2.0.0", "2.1.0", "2.2.0"};

}  // namespace

const std::vector<std::string>& supportedSaveVersions() { return kSaveVersions; }

bool isSupportedSaveVersion(const std::string& text) {
    return std::find(kSaveVersions.begin(), kSaveVersions.end(), text) != kSaveVersions.end();
}

std::string entryExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A name without a dot is an error because callers choose the decoder or the compression by
    // the extension.
    if (dot == std::string::npos) throw std::runtime_error("Invalid data entry name: " + name);
    return name.substr(dot);
}

// ---- Reader.

ProjectArchiveReader::ProjectArchiveReader(std::shared_ptr<Workspace> document) : document_(std::move(document)) {}

ProjectArchiveReader::~ProjectArchiveReader() = default;

void ProjectArchiveReader::read(const std::string& path, const ProgressCallback& progress) {
    if (!document_) throw null_document();
    archive::ReadState state(document_, path);
    state.read(progress);
    // Set before install(), so the version is known as soon as reading has succeeded.
    version_ = state.version;
    state.install();
}

// ---- Writer.

ProjectArchiveWriter::ProjectArchiveWriter() = default;

ProjectArchiveWriter::~ProjectArchiveWriter() = default;

bool ProjectArchiveWriter::setVersion(const std::string& text) {
    // Checked first, so a refused text never reaches parseVersion and version_ keeps its value.
    if (!isSupportedSaveVersion(text)) return false;
    return parseVersion(text, version_);
}

bool ProjectArchiveWriter::write(const std::shared_ptr<Workspace>& document, const std::string& path,
                                 const ProgressCallback& progress) {
    if (!document) throw null_document();
    archive::WriteState state(document, path);
    state.version = version_;
    state.absolutePaths = absolutePaths_;
    state.compressionLevel = compressionLevel_;
    state.markers = markers_;
    state.chunkKeys = chunkKeys_;
    return state.write(progress);
}
