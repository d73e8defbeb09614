/*
 * Builds and parses the XML pieces that frame assets share in their zip containers, and manages
 * the folders and temporary files around them. For a store, storeContainer or copyIntoNewFolder
 * picks the container path and hands it to a callback; writeDocumentContainer writes a temporary
 * file and passes it to replaceFile once it is closed. readDocument goes the other way, from an
 * opened zip to a checked XML tree. Elements holding a default value are left out when writing,
 * and the readers leave the default in place when an element is missing. The band helpers
 * translate between channel roles and names through one table.
 */
#include "document/asset_container.h"

#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/zip_reader.h"
#include "geom/value_text.h"
#include "core/text_forms.h"
#include "crs/ortho_projection.h"
#include "crs/matrix_ops.h"
#include "core/variant.h"
#include "core/zip_writer.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/progress_callback.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/save_commit.h"
#include "image/metadata/object.h"

namespace asset_container {

void writeMeta(DocNode& parent, const MetaData& meta) {
    // Returning before addChild keeps an empty "meta" element out of the document.
    if (meta.size() == 0) return;
    DocNode* element = parent.addChild("meta");
    for (const auto& [name, value] : meta.data()) {
        DocNode* property = element->addChild("property");
        property->setAttribute("name", name);
        property->setAttribute("value", value);
    }
}

MetaData readMeta(const DocNode& meta) {
    MetaData result;
    for (const DocNode* property : meta.findChildren("property"))
        result.setValue(property->attribute("name"), property->attribute("value"));
    return result;
}

void writeBands(DocNode& bands, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // A nameless band still gets its element, because a band's position is its channel number:
        // "Red", "", "NIR" gives three children, the second without a label, and readBands returns
        // the same three entries.
        DocNode* band = bands.addChild("band");
        if (!name.empty()) band->setAttribute("label", name);
    }
}

std::vector<std::string> readBands(const DocNode& bands) {
    std::vector<std::string> names;
    for (const DocNode* band : bands.findChildren("band")) names.push_back(band->attribute("label"));
    return names;
}

void writeProjectionElement(DocNode& parent, const OrthoProjection& projection) {
    DocNode* node = parent.addChild("projection");
    // Each part is written only when it differs from the default, so a planar projection with an
    // identity matrix gives neither "transform", "surface" nor "radius". The radius goes with the
    // two curved surfaces only.
    if (projection.crs.isValid()) node->addChild("crs", Variant(projection.crs.wkt(true)));
    if (!crsmath::isIdentity(projection.matrix)) node->addChild("transform", Variant(formatDoubles(projection.matrix)));
    if (projection.type == OrthoProjection::Cylindrical || projection.type == OrthoProjection::Spherical) {
        node->addChild("surface",
                       Variant(std::string(projection.type == OrthoProjection::Cylindrical ? "cylinder" : "sphere")));
        node->addChild("radius", Variant(formatDoubles(projection.radius)));
    }
    if (projection.interior) node->addChild("interior", Variant(true));
}

OrthoProjection readProjectionElement(const DocNode& node) {
    OrthoProjection projection;
    if (const DocNode* crs = node.findChild("crs")) projection.setCrs(CoordinateSystem(crs->text()));
    if (const DocNode* transform = node.findChild("transform")) {
        matrix4x4<double> m;
        // A transform text that does not parse is ignored, leaving the projection with the matrix
        // it was constructed with.
        if (parseDoubles(transform->text(), m)) projection.setMatrix(m);
    }
    // Any surface text other than the two written by writeProjectionElement is read as planar.
    if (const DocNode* surface = node.findChild("surface"))
        projection.setType(surface->text() == "cylinder" ? OrthoProjection::Cylindrical
                           : surface->text() == "sphere" ? OrthoProjection::Spherical
                                                         : OrthoProjection::Planar);
    if (const DocNode* radius = node.findChild("radius")) projection.setRadius(Variant(radius->text()).toDouble());
    if (const DocNode* interior = node.findChild("interior"))
        projection.setInterior(Variant(interior->text()).toBool());
    return projection;
}

std::string versionText(int major, int minor, int patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string resolveInFolder(const std::string& path, const std::string& containerPath) {
    const std::string folder = filesystem::parentPath(containerPath);
    const std::string resolved = filesystem::isRelative(path) ? filesystem::absolutePath(path, folder, true) : path;
    // An empty path, a container without a parent folder and a path that resolves to the folder
    // itself are refused along with paths outside it. The last test compares canonical forms, so a
    // path such as "sub/.." that leads back to the folder is caught too.
    if (path.empty() || folder.empty() || !isInsideFolder(resolved, folder) ||
        filesystem::canonicalPath(resolved) == filesystem::canonicalPath(folder))
        throw std::runtime_error("Path outside of the asset folder: " + path);
    return resolved;
}

std::unique_ptr<DocNode> readDocument(ZipReader& reader, const std::string& container, const std::string& rootName,
                                      const std::string& error) {
    // The reader belongs to the caller and is left open, so further members can be read from the
    // same container afterwards.
    reader.open(container, true);
    std::string text;
    reader.readMember("doc.xml", text);
    std::unique_ptr<DocNode> root = parseXml(text);
    // The root name is checked before the version, so a document of another kind gives the
    // caller's error and not a version error.
    if (root->name() != rootName) throw std::runtime_error(error);
    checkDocumentVersion(root->attribute("version"));
    return root;
}

void replaceFile(const std::string& target, const std::string& temporary) {
    SaveCommit::replace(target, temporary);
}

void writeDocumentContainer(const std::string& target, const DocNode& root, bool compress) {
    filesystem::createDirectories(filesystem::parentPath(target));
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList cleanup;
    // Registered before the writer opens the file, so an exception from any later step, the
    // replacement included, removes the temporary file.
    cleanup.addFile(temporary);
    {
        // The inner scope ends the writer's life before the file is moved, so no handle is still
        // open on it when replaceFile runs.
        ZipWriter writer;
        writer.open(temporary);
        if (!writer.addFile("doc.xml", writeXml(root), compress)) throw file_io_error("Can't create file: doc.xml");
        writer.close();
    }
    replaceFile(target, temporary);
    // After the hand-over the temporary file is no longer this function's to delete; inside a save
    // it may still be waiting for the commit.
    cleanup.clear();
}

std::string relativeTo(const std::string& path, const std::string& folder) {
    std::string relative = filesystem::relativePath(path, folder, true);
    for (char& ch : relative)
        if (ch == '\\') ch = '/';
    return relative;
}

namespace {

// Folders made during a save belong to the frame's saved state once the commit lands; one recorded as
// created would be deleted with the frame.
void recordCreated(Frame& frame, const std::string& folder) {
    if (!SaveCommit::current()) frame.addCreatedFolder(folder);
}

}  // namespace

void storeContainer(Frame& frame, const std::string& current, const std::string& name, const std::string& error,
                    const std::function<void(const std::string&)>& write) {
    // An asset that already has a container is written to that path: no folder is made, so a
    // failure has none to remove and nothing is recorded.
    if (!current.empty()) {
        write(current);
        return;
    }
    const std::string folder = frame.createFolder(name);
    if (folder.empty()) throw file_io_error(error);
    frame.setModifiedSilently(true);
    try {
        // For the name "model" the callback gets "<folder>/model.zip".
        write(folder + "/" + name + ".zip");
    } catch (...) {
        const std::shared_ptr<Chunk> chunk = frame.chunk();
        removeDocumentFolder(folder, frame.parentFolder(), chunk ? chunk->projectFolder() : std::string());
        throw;
    }
    // Reached only after a successful write, so a folder removed in the handler is never recorded
    // with the frame.
    recordCreated(frame, folder);
}

void copyIntoNewFolder(Frame& frame, const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string folder = frame.createFolder(name);
    try {
        // Unlike storeContainer, a frame without a folder is no error here: the callback still
        // runs, with an empty path, and the steps after it are skipped.
        make(folder.empty() ? std::string() : folder + "/" + name + ".zip");
    } catch (...) {
        if (!folder.empty()) filesystem::removeEmptyFolder(folder);
        throw;
    }
    if (!folder.empty()) recordCreated(frame, folder);
}

}  // namespace asset_container

std::vector<std::string> removeAlphaBands(const std::vector<std::string>& names) {
    std::vector<std::string> result;
    for (const std::string& name : names)
        if (toLower(name) != "alpha") result.push_back(name);
    return result;
}

namespace {

struct RoleName {
    ChannelRole role;
    const char* name;
};

const RoleName kRoleNames[] = {{ChannelRole::R, "Red"},   {ChannelRole::G, "Green"}, {ChannelRole::B, "Blue"},
                               {ChannelRole::A, "Alpha"}, {ChannelRole::N, "NIR"},   {ChannelRole::I, "Gray"}};

}  // namespace

std::vector<std::string> bandNamesOfLayout(const ChannelLayout& layout) {
    std::vector<std::string> names(static_cast<std::size_t>(layout.count));
    // Channels whose role is not in the table keep the empty string the vector was filled with.
    for (const RoleName& entry : kRoleNames)
        if (layout.has(entry.role)) names[static_cast<std::size_t>(layout.role(entry.role))] = entry.name;
    return names;
}

ChannelLayout layoutOfBandNames(const std::vector<std::string>& names) {
    ChannelLayout layout;
    layout.count = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string lower = toLower(names[i]);
        // The first band of a name takes the role and later duplicates are ignored. For "red",
        // "GREEN", "nir", "Red" the count is 4, with R at 0, G at 1 and N at 2; the fourth channel
        // has no role.
        for (const RoleName& entry : kRoleNames)
            if (lower == toLower(entry.name) && layout.role(entry.role) < 0)
                layout.role(entry.role) = static_cast<std::int64_t>(i);
    }
    return layout;
}

const ProgressCallback& quietProgress() {
    // Constructed once on first use and kept until the program ends, so callers may hold the
    // reference.
    static const ProgressCallback quiet;
    return quiet;
}

// The value returned by setFlag is kept and put back later, so scopes nest: an inner one restores
// the suspended state and only the outermost restores the original.
SuspendedNotifications::SuspendedNotifications(Object& object) : object_(object), previous_(object.setFlag(true)) {}

SuspendedNotifications::~SuspendedNotifications() {
    object_.setFlag(previous_);
}
