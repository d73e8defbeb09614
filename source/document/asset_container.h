#pragma once

// What the containers of frame assets share: the metadata and band elements of their doc.xml, the
// resolution of the paths their documents name (always inside the asset's folder), and the hand-over of a
// finished temporary container to the save commit.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/channel_layout.h"
#include "image/metadata/meta_data.h"

class DocNode;
class OrthoProjection;
class Frame;
class ZipReader;
class Object;
class ProgressCallback;

namespace asset_container {

// A "meta" child with one "property" (name, value) per entry; nothing for empty metadata.
void writeMeta(DocNode& parent, const MetaData& meta);
// The "property" children of a "meta" element.
MetaData readMeta(const DocNode& meta);

// One "band" child per name, with "label" only for a non-empty name.
void writeBands(DocNode& bands, const std::vector<std::string>& names);
// The "label" of each "band" child, in order (empty for a band without one).
std::vector<std::string> readBands(const DocNode& bands);

// Opens the container (for reads anywhere in it) and parses its doc.xml: runtime error `error` for a root of
// another name, the version check's error for a version this program cannot read.
std::unique_ptr<DocNode> readDocument(ZipReader& reader, const std::string& container, const std::string& rootName,
                                      const std::string& error);

// The projection element of the documents ("projection"): its system, matrix, unrolling surface and
// interior flag.
void writeProjectionElement(DocNode& parent, const OrthoProjection& projection);
OrthoProjection readProjectionElement(const DocNode& node);

// "a.b.c".
std::string versionText(int major, int minor, int patch);

// A path named by an asset's document, resolved against the folder of the container and required to stay
// inside it: std::runtime_error "Path outside of the asset folder: " + the path otherwise.
std::string resolveInFolder(const std::string& path, const std::string& containerPath);

// Moves a finished temporary file over its target: through the running save's commit, or at once.
void replaceFile(const std::string& target, const std::string& temporary);

// A container whose only member is "doc.xml" (deflated or stored), written to "<target>.tmp" and handed to
// replaceFile; the temporary file is removed when the write fails.
void writeDocumentContainer(const std::string& target, const DocNode& root, bool compress);
// The path relative to the folder, with "/" separators, as asset documents name their files.
std::string relativeTo(const std::string& path, const std::string& folder);

// The store of an asset: `write` gets the container path, the current one or, for an asset never stored,
// "<name>.zip" in a new asset folder of that name (file_io_error `error` for a frame without a folder).
// A new folder that a failed write leaves is removed. Outside a save the frame records the folder as
// created, so that discarding the frame removes it; inside one the commit makes it part of the project.
void storeContainer(Frame& frame, const std::string& current, const std::string& name, const std::string& error,
                    const std::function<void(const std::string&)>& write);

// The copy of an asset into another frame: `make` gets "<name>.zip" in a new asset folder of the frame (an
// empty path when the frame has no folder) and makes the copy there. A failure removes the folder again;
// outside a save the frame records it as created.
void copyIntoNewFolder(Frame& frame, const std::string& name, const std::function<void(const std::string&)>& make);

}  // namespace asset_container

// One name per channel of a layout: "Red", "Green", "Blue", "Alpha", "NIR", "Gray" for the channels of
// those roles, empty for a channel without one.
std::vector<std::string> bandNamesOfLayout(const ChannelLayout& layout);
// The layout of band names: their count, and the roles of the names above matched in any letter case.
ChannelLayout layoutOfBandNames(const std::vector<std::string>& names);

// The names without those equal to "alpha" in any letter case, in order.
std::vector<std::string> removeAlphaBands(const std::vector<std::string>& names);

// A progress sink that reports nowhere, for the internal loads and stores of assets.
const ProgressCallback& quietProgress();

// Suspends an object's change notifications (its flag) for a scope, restoring them on every way out.
class SuspendedNotifications {
public:
    explicit SuspendedNotifications(Object& object);
    ~SuspendedNotifications();
    SuspendedNotifications(const SuspendedNotifications&) = delete;
    SuspendedNotifications& operator=(const SuspendedNotifications&) = delete;

private:
    Object& object_;
    bool previous_;
};
