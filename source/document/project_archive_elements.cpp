/*
 * Turns a document into the members of one ZIP and back, with "doc.xml" as the index of the rest.
 * Both directions take two passes. ReadState parses the XML into staged chunks while queueing
 * member names, then loads the queued members; install() moves the result into the document.
 * WriteState builds the XML while queueing data under numbered names, then writes "doc.xml" and
 * the queued members. References are resolved through id maps that belong to one chunk at a time,
 * so definitions are handled before the elements that name them. The archive version decides which
 * elements appear and in which form.
 */
#include "document/project_archive_elements.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "camera/calibration.h"
#include "camera/calibration_elements.h"
#include "camera/rolling_shutter.h"
#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/path_names.h"
#include "core/text_forms.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "geom/projection_matrix.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/camera_track.h"
#include "document/component.h"
#include "document/depth_maps.h"
#include "document/depth_maps_block.h"
#include "document/antenna.h"
#include "document/doc_xml_chunk.h"
#include "document/doc_xml_common.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/model_record.h"
#include "document/point_cloud.h"
#include "document/point_cloud_store.h"
#include "document/project_dump.h"
#include "document/texture.h"
#include "document/trajectory.h"
#include "document/trajectory_data.h"
#include "document/transform.h"
#include "document/frame.h"
#include "document/asset_ply.h"
#include "document/images.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/masks.h"
#include "document/photo.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/thumbnails.h"
#include "document/tie_points.h"
#include "document/project_archive.h"
#include "document/workspace.h"
#include "document/xml_elements.h"
#include "image/channel_layout.h"
#include "image/filters/polygon_masks.h"
#include "image/image_format.h"

namespace archive {

namespace {

const VersionNumber v0_8_5{0, 8, 5, -1};
const VersionNumber v0_9_0{0, 9, 0, -1};
const VersionNumber v0_9_1{0, 9, 1, -1};
const VersionNumber v1_0_0{1, 0, 0, -1};
const VersionNumber v1_1_0{1, 1, 0, -1};
const VersionNumber v1_2_0{1, 2, 0, -1};
const VersionNumber v1_3_0{1, 3, 0, -1};
const VersionNumber v1_4_0{1, 4, 0, -1};
const VersionNumber v1_5_0{1, 5, 0, -1};
const VersionNumber v1_6_0{1, 6, 0, -1};
const VersionNumber v1_7_0{1, 7, 0, -1};
const VersionNumber v2_0_0{2, 0, 0, -1};
const VersionNumber v2_2_0{2, 2, 0, -1};

// A 32-bit integer attribute; `fallback` when absent. Text that is not a number is an error naming the
// element and attribute, so that a damaged id never silently becomes 0.
int readInt(const DocNode& node, const std::string& name, int fallback) {
    // Absent and empty are different cases: a missing attribute gives the fallback, while a
    // present but empty one is refused below.
    if (!node.hasAttribute(name)) return fallback;
    const std::string text = node.attribute(name);
    // strtoll sets errno on overflow but never clears it, so an old value would make a good number
    // look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "12" passes, "12a" stops at the "a" and fails. Values
    // beyond the signed range get a second chance as unsigned 32-bit ids, so "4294967295" comes
    // back as -1 and "2147483648" as -2147483648, while "4294967296" is an error.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
        // Unsigned 32-bit ids written by some releases read back as their signed form.
        if (!text.empty() && errno == 0 && end && *end == '\0' && value > INT_MAX && value <= 0xFFFFFFFFll)
            return static_cast<int>(static_cast<std::uint32_t>(value));
        throw std::runtime_error("Invalid " + node.name() + "." + name + ": " + text);
    }
    return static_cast<int>(value);
}

// Several spellings count as true because the layouts differ: 0.8.5 writes "yes" for most flags
// and "1" in ground control, later versions write "true". Any other text that is present, the
// empty one included, means false and does not give the fallback.
bool readBool(const DocNode& node, const std::string& name, bool fallback) {
    if (!node.hasAttribute(name)) return fallback;
    const std::string text = node.attribute(name);
    return text == "yes" || text == "true" || text == "1";
}

// Unlike readInt, a text that does not parse gives the fallback and no error, so a damaged
// coordinate does not stop the reading of the archive.
double readDouble(const DocNode& node, const std::string& name, double fallback) {
    if (!node.hasAttribute(name)) return fallback;
    double value = fallback;
    if (!parseDoubles(node.attribute(name), &value, 1)) return fallback;
    return value;
}

std::string formatNumber(double value) { return formatDoubles(&value, 1); }

// The first "meta" child of an element.
MetaData readMeta(const DocNode& parent) { return doc_xml::readMeta(parent.findChild("meta")); }

// An empty `kind` leaves the "class" attribute out. The reader takes a calibration without a class
// as the camera's own one when the camera has a sensor, so the attribute must not be written as an
// empty placeholder for some other kind.
void writeCalibration(DocNode& parent, const Calibration& calibration, const VersionNumber& version,
                      const std::string& kind) {
    DocNode* element = parent.addChild("calibration");
    element->setAttribute("type", sensorTypeName(calibration.type));
    if (!kind.empty()) element->setAttribute("class", kind);
    DocNode* resolution = element->addChild("resolution");
    resolution->setAttribute("width", std::to_string(calibration.width));
    resolution->setAttribute("height", std::to_string(calibration.height));
    writeCalibrationParams(*element, calibration, version);
}

// False covers both a missing element and a text without the wanted count of numbers. Callers use
// the values only on true and otherwise leave the property unset, which is why the target is
// always a local variable.
bool readMatrix(const DocNode* node, double* values, std::size_t count) {
    return node && parseDoubles(node->text(), values, count);
}

// The chunk's and the components' "transform"; a transform without any part writes nothing.
void writeTransformElement(DocNode& parent, const Transform& transform) {
    if (!transform.hasRotation && !transform.hasTranslation && !transform.hasScale) return;
    doc_xml::writeTransformElement(parent, transform);
}

Transform readTransformElement(const DocNode& node) { return doc_xml::readTransformElement(&node); }

// One row of a table that is used in both directions. readLegacyPhotoMeta goes from `legacy` to
// `key` and applies `test` to the value; writePhotoSet goes from `key` to `legacy` and does not
// look at `test`. A new row therefore affects reading and the writing of 0.8.5 archives.
struct LegacyName {
    const char* legacy;
    const char* key;
    char test;  // 't' non-empty text, 'p' positive number, 'i' non-zero integer, 'n' non-zero number
};

const LegacyName kLegacyNames[] = {
    {"make", "Exif/Make", 't'},
    {"model", "Exif/Model", 't'},
    {"date", "Exif/DateTime", 't'},
    {"exposure", "Exif/ExposureTime", 'p'},
    {"shutter", "Exif/ShutterSpeedValue", 'p'},
    {"aperture", "Exif/ApertureValue", 'p'},
    {"fnumber", "Exif/FNumber", 'p'},
    {"flength", "Exif/FocalLength", 'p'},
    {"orientation", "Exif/Orientation", 'i'},
    {"iso", "Exif/ISOSpeedRatings", 'i'},
    {"flength35mm", "Exif/FocalLengthIn35mmFilm", 'p'},
    {"fplane_xres", "Exif/FocalPlaneXResolution", 'p'},
    {"fplane_yres", "Exif/FocalPlaneYResolution", 'p'},
    {"convergence_angle", "MPF/ConvergenceAngle", 'n'},
    {"baseline_length", "MPF/BaselineLength", 'n'},
    {"vertical_divergence", "MPF/VerticalDivergence", 'n'},
    {"axis_distance_x", "MPF/AxisDistanceX", 'n'},
    {"axis_distance_y", "MPF/AxisDistanceY", 'n'},
    {"axis_distance_z", "MPF/AxisDistanceZ", 'n'},
    {"yaw_angle", "MPF/YawAngle", 'n'},
    {"pitch_angle", "MPF/PitchAngle", 'n'},
    {"roll_angle", "MPF/RollAngle", 'n'},
    {"quality_sharpness", "Image/Quality", 't'},
};

// Photo properties under their short legacy names, translated to metadata keys; names outside the table
// (already keys, or "width" and "height") pass unchanged.
MetaData readLegacyPhotoMeta(const DocNode& node) {
    // The properties are gathered by name first, so when a name occurs twice the later value
    // replaces the earlier one before any test is made. Entries with an empty name or value are
    // left out here, which is why the 't' rows need no test of their own below.
    std::map<std::string, std::string> properties;
    for (const DocNode* child : node.children())
        if (child->name() == "meta" || child->name() == "param" || child->name() == "property") {
            const std::string name = child->attribute("name"), value = child->attribute("value");
            if (!name.empty() && !value.empty()) properties[name] = value;
        }
    MetaData meta;
    for (const auto& [name, value] : properties) {
        std::string key = name;
        bool keep = true;
        // A name that matches no row keeps itself as the key and is not tested.
        for (const LegacyName& entry : kLegacyNames)
            if (name == entry.legacy) {
                key = entry.key;
                // strtod gives 0 for text that is not a number, so the numeric tests also drop
                // unreadable values. An "exposure" of "0" or "n/a" is left out, "0.004" is kept; a
                // "yaw_angle" of "-2.5" passes because 'n' only excludes zero.
                const double number = std::strtod(value.c_str(), nullptr);
                if (entry.test == 'p') keep = number > 0;
                if (entry.test == 'n') keep = number != 0;
                if (entry.test == 'i') keep = std::strtol(value.c_str(), nullptr, 10) != 0;
            }
        if (keep && !key.empty()) meta.setValue(key, value);
    }
    return meta;
}

// The contour text of a mask: the outlines of its masked (non-255) pixels.
std::string contourText(const shared_buffer& bytes) {
    // The text starts with the number of outlines; each outline then gives its number of points
    // and one "x y" line per point. readContourFile reads the same form back. A mask of no size
    // produces the single line "0".
    typed_image<std::uint8_t> image = decodeMask(bytes);
    PolygonSet polygons;
    // An image without pixels has no first row to point at, so the extraction is skipped and the
    // set stays empty.
    if (image.width != 0 && image.height != 0)
        extractContours(image.row(0), image.stride, static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
                        polygons, 255);
    std::ostringstream out;
    // The classic locale keeps "." as the decimal mark and groups no digits, whatever locale the
    // application has set. The reader uses the same locale, so the text does not depend on the
    // machine.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1) << polygons.size() << "\n";
    for (const Polygon& polygon : polygons) {
        out << polygon.size() << "\n";
        for (const auto& point : polygon) out << point[0] << " " << point[1] << "\n";
    }
    return out.str();
}

// A region counts as set when at least one side has a size. A flat box of 10 by 10 by 0 is
// therefore written, while a box with three zero sides stands for "no region" even if its centre
// or rotation differ from the defaults.
bool regionSet(const oriented_bbox3<double>& region) {
    return region.size[0] != 0 || region.size[1] != 0 || region.size[2] != 0;
}

// The asset types whose chunk-level entries (labels, groups, components) travel beside the frames, with the
// version from which the archive carries each list.
struct ArchiveAssetList {
    int typeId;
    VersionNumber since;
};
// The order of the rows is the order in which the lists are read and written. `since` limits
// writing only: the reader takes a list wherever it finds one, whatever version the archive names.
const ArchiveAssetList kArchiveAssetLists[] = {
    {object_type::Masks, {2, 2, 0, -1}},
    {object_type::Trajectory, {2, 0, 0, -1}},
    {object_type::DepthMaps, {1, 4, 0, -1}},
    {object_type::PointCloud, {1, 4, 0, -1}},
    {object_type::MeshModel, {1, 4, 0, -1}},
};

// A product read from a frame element: negative ids make it the frame's default one, others are installed
// under their key (the chunk-level entry is made when the archive listed none).
void installFrameAsset(const std::shared_ptr<Frame>& frame, int typeId, int id, const std::shared_ptr<Asset>& asset) {
    if (id < 0) {
        frame->setAsset(typeId, asset);
        return;
    }
    // A frame that has lost its chunk has nowhere to register the key, so this is an error and not
    // a silent skip.
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    // The lists of the chunk are read before its frames, so the entry usually exists with its
    // label and group. Adding it only when it is missing keeps that information; adding it always
    // would ask for the same key twice.
    if (!chunk->assetBase(typeId, id)) chunk->addAssetWithKey(typeId, id, nullptr);
    frame->setAssetByKey(typeId, id, asset);
}

// Archives before frames number the frames of chunk-level products by position.
std::shared_ptr<Frame> ensureFrameAt(const std::shared_ptr<Chunk>& chunk, std::size_t index) {
    while (index >= chunk->frameCount()) chunk->addFrame();
    // The loop above has made the index valid. With one frame present and index 2 asked for, it
    // adds two frames, and the one in between stays empty, so later products still meet their
    // frame by position.
    return chunk->frameAt(index);
}

// The 16 numbers of a product's own transform; the identity when the text does not hold 16 numbers.
matrix4x4<double> readMatrixText(const std::string& text) {
    matrix4x4<double> m;
    if (!parseDoubles(text, m.m, 16)) return matrix4x4<double>::identity();
    return m;
}

void writeMatrixText(DocNode& parent, const matrix4x4<double>& m) { parent.addChild("transform", formatDoubles(m.m, 16)); }

// "bands" with one "band" per name, "label" the name; nothing without names.
void writeBands(DocNode& params, const std::vector<std::string>& bands) {
    if (bands.empty()) return;
    DocNode* list = params.addChild("bands");
    for (const std::string& band : bands) list->addChild("band")->setAttribute("label", band);
}

std::vector<std::string> readBands(const DocNode& bands) {
    std::vector<std::string> names;
    for (const DocNode* band : bands.findChildren("band")) names.push_back(band->attribute("label"));
    return names;
}

// The size is passed on because encoded data may contain zero bytes, at which a plain C string
// would end.
std::string bytesText(const shared_buffer& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string depthExtension(const std::string& data) {
    // At most the first 64 bytes go to the detector, since a format is recognised by its signature
    // at the start. Shorter data is passed whole.
    const std::size_t head = std::min<std::size_t>(data.size(), 64);
    const ImageFormat format = detectImageFormat(shared_buffer(data.data(), head));
    // The PNM family's own extension would be ".pnm"; depth is always its float member.
    if (format == ImageFormatPNM) return ".pfm";
    return imageFormatExtension(format);
}

std::string textureTypeText(int type) {
    // A type outside the named range gives an empty text. The reader turns a type text it cannot
    // parse into a diffuse texture, so the page data still has a place after a round trip.
    return type >= Texture::Diffuse && type <= Texture::Displacement ? Texture::typeName(type) : std::string();
}

}  // namespace

namespace {
// The hook sits in a function-local static without a lock. It has to be set before a save starts
// and left alone until the save has ended.
std::function<void(SaveStage)>& saveTestHook() {
    static std::function<void(SaveStage)> hook;
    return hook;
}
}  // namespace

void setSaveTestHook(std::function<void(SaveStage)> hook) { saveTestHook() = std::move(hook); }

void runSaveTestHook(SaveStage stage) {
    // Calling an empty std::function would throw, hence the test. An exception thrown by the hook
    // leaves write() like any other failure, with the partly written file for the caller to
    // remove.
    if (saveTestHook()) saveTestHook()(stage);
}

// Shared by cameras, depth maps and photo sets. A missing "resolution" leaves the size as the new
// Calibration has it, which readPhotoSet uses to tell calibrations that measure from the image
// corner.
Calibration readCalibrationElement(const DocNode& element, int fallbackType) {
    Calibration calibration;
    int type = fallbackType;
    // The fallback is placed in `type` first, so it remains in force when the attribute names no
    // known type.
    sensorTypeFromName(element.attribute("type"), type);
    calibration.type = type;
    if (const DocNode* resolution = element.findChild("resolution")) {
        // A negative size is raised to 0 before the cast; -5 converted directly to an unsigned
        // 64-bit number would become an enormous width.
        calibration.width = static_cast<std::uint64_t>(std::max(0, readInt(*resolution, "width", 0)));
        calibration.height = static_cast<std::uint64_t>(std::max(0, readInt(*resolution, "height", 0)));
    }
    readCalibrationParams(element, calibration);
    return calibration;
}

// Reads the text form that contourText writes. `name` serves the error message only. A count of
// zero or less is a valid file without outlines, while a missing count, a missing number or a
// negative outline size is an error.
PolygonSet readContourFile(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // The lambda has a return type although it always throws, so the parse steps can write "return
    // fail()" in a function that returns a set.
    const auto fail = [&]() -> PolygonSet { throw std::runtime_error("Invalid contour file: " + name); };
    long long count = 0;
    if (!(in >> count)) return fail();
    PolygonSet polygons;
    if (count <= 0) return polygons;
    // Every point takes at least four characters ("0 0 "): counts that the member cannot hold are refused
    // before anything is allocated.
    const long long limit = static_cast<long long>(text.size() / 2);
    // The limit comes from the text length: a member of 100 bytes may announce at most 50
    // outlines, as each needs a digit and a separator. Without the test, a damaged count would
    // make reserve() ask for memory the file could never fill.
    if (count > limit) return fail();
    polygons.reserve(static_cast<std::size_t>(count));
    long long points = 0;
    for (long long i = 0; i < count; ++i) {
        long long size = 0;
        if (!(in >> size) || size < 0) return fail();
        // The sum runs over all outlines and not just the current one. A member of 100 bytes may
        // announce 25 points in total, so many outlines that are each plausible cannot together
        // claim more than the text holds. The test stands before the reserve() for the same
        // reason.
        points += size;
        if (points * 4 > static_cast<long long>(text.size())) return fail();
        Polygon polygon;
        polygon.reserve(static_cast<std::size_t>(size));
        for (long long k = 0; k < size; ++k) {
            float x = 0, y = 0;
            if (!(in >> x >> y)) return fail();
            polygon.push_back(vector2<float>{x, y});
        }
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

// Turns outlines into an encoded mask of the camera's image size. The size is needed because the
// text holds pixel coordinates but no dimensions, so the camera's photo and sensor must have been
// set up before this is called.
shared_buffer contourMask(const PolygonSet& polygons, std::uint64_t width, std::uint64_t height,
                          const std::string& name) {
    // The shift binds tighter than the comparison, so each side is limited to 1048576 pixels. Zero
    // is refused as well: it means the size of the camera is unknown and the outlines cannot be
    // placed.
    if (width == 0 || height == 0 || width > 1u << 20 || height > 1u << 20)
        throw std::runtime_error("Invalid contour mask size: " + name);
    typed_image<std::uint8_t> image(width, height, 1);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    // Inside the outlines is masked (0), everything else kept (255).
    rasterizePolygons(polygons, image.row(0), image.stride, static_cast<int32_t>(width), static_cast<int32_t>(height),
                      255);
    return encodeMask(image);
}

// A usable name is relative, is written with forward slashes, has no drive letter and no ".."
// step. "masks/a.png" and "a..b.png" pass; "", "/a.png", "C:a.png", "a\b.png" and "x/../a.png"
// fail. Since the empty name fails, callers that treat a path as optional must test for it first.
void checkMemberName(const std::string& name) {
    bool bad = name.empty() || name.front() == '/' || name.front() == '\\' ||
               name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
               (name.size() > 1 && name[1] == ':');
    // The split is done only for names that passed the simple tests. A part must equal ".." as a
    // whole, so dots inside a name do no harm.
    if (!bad)
        for (const std::string& part : filesystem::splitPath(name))
            if (part == "..") bad = true;
    if (bad) throw std::runtime_error("Invalid data entry name: " + name);
}

// =====================================================================================================
// Reading.

ReadState::ReadState(std::shared_ptr<Workspace> document, std::string path)
    : document_(std::move(document)), path_(std::move(path)) {}

// The first pass builds the chunks and notes which member belongs to which object; the second
// opens the members. Objects in the queues are shared with the staged frames, so filling a queued
// object later also fills the product that is already installed there. The document keeps its own
// chunks until install().
void ReadState::read(const ProgressCallback& progress) {
    ZipReader zip;
    zip.open(path_);
    std::string text;
    zip.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    text.clear();
    readDocument(*root);
    // Parsing a large index can take a while, so a request to stop is honoured before the data is
    // loaded.
    progress.checkAbort();
    loadEntries(zip, progress);
}

// Creates a staged chunk. Any negative key asks for a free one, while a given key is used as it
// stands or refused when a staged chunk has it already. The chunk is not inserted into the
// document here; it waits in chunks_ for install().
std::shared_ptr<Chunk> ReadState::newChunk(Object::key_t key) {
    if (key == kNoKey || key < 0) {
        // The free key is the larger of the announced next key and one more than the largest key
        // in use. With a next key of 5 and chunks 0 and 7 the result is 8, so an archive whose
        // counter lags behind its chunks causes no clash.
        std::uint32_t next = std::max<std::uint32_t>(nextChunkKey_, 0);
        for (const auto& chunk : chunks_)
            next = std::max<std::uint32_t>(next, static_cast<std::uint32_t>(chunk->key()) + 1u);
        key = static_cast<Object::key_t>(next);
    }
    for (const auto& chunk : chunks_)
        if (chunk->key() == key) throw std::runtime_error("Duplicate element keys not allowed");
    auto chunk = Chunk::create(document_, key);
    chunks_.push_back(chunk);
    // The counter is kept above each key handed out, because install() passes it to the document
    // for chunks created later. After key 7 a counter of 5 becomes 8; a counter of 20 stays.
    if (nextChunkKey_ <= static_cast<std::uint32_t>(key)) nextChunkKey_ = static_cast<std::uint32_t>(key) + 1u;
    return chunk;
}

// Accepts several layouts and tells them apart by the names of the root's children: a "chunks"
// list, chunks directly under the root, a bare "photo_set", or the photos and alignment of one
// chunk spread under the root. Elements are taken in file order, and unknown names are passed
// over.
void ReadState::readDocument(const DocNode& root) {
    if (root.name() != "document") throw std::runtime_error("Invalid project file");
    version = VersionNumber();
    parseVersion(root.attribute("version"), version);
    // Checked before any other element is looked at, because the later steps choose their reading
    // by comparing `version`.
    requireSupportedVersion(version);
    int legacyCount = 0;
    legacyChunk_.reset();
    for (const DocNode* child : root.children()) {
        const std::string& name = child->name();
        if (name == "chunks") {
            if (child->hasAttribute("next_id")) {
                // Taken before the chunks are created, so that chunks without an id get keys from
                // the announced counter upwards. A negative value becomes 0 before the cast to
                // unsigned.
                nextChunkKey_ = static_cast<std::uint32_t>(std::max(0, readInt(*child, "next_id", 0)));
                hasNextChunkKey_ = true;
            }
            for (const DocNode* node : child->findChildren("chunk")) {
                // A missing id turns into a request for a free key, and such a chunk gets its
                // first frame at once.
                const int id = readInt(*node, "id", -1);
                const auto chunk = newChunk(id >= 0 ? id : kNoKey);
                if (id < 0) chunk->addFrame();
                readChunk(*node, chunk);
            }
            // The key is only remembered. Whether it, a chunk marked "active" or the first chunk
            // becomes the active one is settled in install().
            if (child->hasAttribute("active_id")) activeChunkKey_ = readInt(*child, "active_id", -1);
        } else if (name == "chunk" || name == "assembly") {
            // These chunks have no id of their own. The label set here is a default that readChunk
            // replaces when the element has a label. The counter also advances for "assembly", so
            // chunk, assembly, chunk become "Chunk 1", "Merged model" and "Chunk 3".
            const auto chunk = newChunk(kNoKey);
            ++legacyCount;
            chunk->setLabel(name == "chunk" ? "Chunk " + std::to_string(legacyCount) : "Merged model");
            readChunk(*child, chunk);
        } else if (name == "photo" || name == "structure" || name == "camera" || name == "model") {
            // The oldest one-file documents hold one chunk's photos and alignment directly under the root.
            if (!legacyChunk_) {
                // One chunk collects all loose elements and is created when the first of them
                // appears. The maps are emptied because ids from an earlier chunk in the same file
                // must not resolve in this one.
                legacyChunk_ = newChunk(kNoKey);
                sensors_.clear();
                cameras_.clear();
            }
            // Photos define the cameras that "structure" and "camera" elements refer to, so in
            // this layout a photo has to come before the element that names it; otherwise the
            // lookup fails with an error.
            if (name == "photo") {
                const auto camera = readCamera(*child, legacyChunk_);
                if (const DocNode* frames = child->findChild("frames")) readLegacyCameraFrames(*frames, camera, legacyChunk_);
            }
            if (name == "structure") {
                for (const DocNode* camera : child->findChildren("camera")) readStructureCamera(*camera);
                readChunkTiePoints(*child, legacyChunk_);
            }
            if (name == "camera") readStructureCamera(*child);
            if (name == "model") readChunkModel(*child, legacyChunk_);
        } else if (name == "photo_set") {
            const auto chunk = newChunk(kNoKey);
            ++legacyCount;
            chunk->setLabel("Chunk " + std::to_string(legacyCount));
            // setFlag returns the former value, which is put back both on success and on an
            // exception, so the chunk does not stay in the loading state.
            const bool previous = chunk->setFlag(true);
            try {
                sensors_.clear();
                cameras_.clear();
                readPhotoSet(*child, chunk);
            } catch (...) {
                chunk->setFlag(previous);
                throw;
            }
            chunk->setFlag(previous);
        } else if (name == "meta") {
            // readMeta is given the root and takes its first "meta" child, so repeated elements
            // just read the same one again.
            documentMeta_ = readMeta(root);
        }
    }
    if (legacyChunk_) {
        // The label is given after the loop, so the number follows those of the other chunks. A
        // document without camera frames still gets one frame, because the products and cameras of
        // a chunk are held per frame.
        legacyChunk_->setLabel("Chunk " + std::to_string(++legacyCount));
        if (legacyChunk_->frameCount() == 0) legacyChunk_->addFrame();
    }
}

// Reads one chunk in an order set by the references inside it: sensors, components, cameras,
// markers, scale bars, then the lists of products, the frames, and last the elements of older
// layouts that refer back to cameras and markers. Moving a step ahead of what it refers to makes
// its lookups fail.
void ReadState::readChunk(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    const bool previous = chunk->setFlag(true);
    try {
        // Ids are unique within a chunk and not across the archive: two chunks may both have a
        // camera 0. Emptying the maps keeps a reference from finding an object of the chunk
        // before.
        sensors_.clear();
        components_.clear();
        cameras_.clear();
        markers_.clear();
        scalebars_.clear();
        if (node.hasAttribute("label")) chunk->setLabel(node.attribute("label"));
        chunk->setEnabled(readBool(node, "enabled", true));
        // Older layouts mark the active chunk on the chunk itself. The object is remembered and
        // not the key, and install() prefers it to the "active_id" of the list.
        if (readBool(node, "active", false)) activeChunk_ = chunk;
        readSensors(node.findChild("sensors"), chunk);
        readComponents(node.findChild("components"), chunk);
        readCameras(node.findChild("cameras"), chunk);
        if (const DocNode* photos = node.findChild("photo_set")) readPhotoSet(*photos, chunk);
        readMarkers(node.findChild("markers"), chunk);
        readScalebars(node.findChild("scalebars"), chunk);
        // readSensors has collected the fiducials of the sensors. They become markers only after
        // the listed markers have been read, so the ids given in the file are taken first.
        doc_xml::createSensorFiducialMarkers(*chunk, fiducials_);
        fiducials_.clear();
        const MetaData meta = readMeta(node);
        if (meta.size() != 0) chunk->setMeta(meta);
        if (const DocNode* reference = node.findChild("reference"); reference && !reference->text().empty()) {
            CoordinateSystem crs;
            // A coordinate system that cannot be read stops the archive here, because the chunk's
            // transform and references would lose their meaning without it. A point cloud with the
            // same trouble just keeps no system.
            if (!crs.init(reference->text())) throw std::runtime_error("Invalid chunk.reference");
            chunk->setCrs(crs, CoordinateSystem());
        }
        if (const DocNode* transform = node.findChild("transform")) chunk->setTransform(readTransformElement(*transform));
        if (const DocNode* region = node.findChild("region")) chunk->setRegion(asset_xml::readRegionElement(*region));
        ProjectDump dump;
        dump.setTargetVersion(version);
        // The lists come before the frames so that installFrameAsset finds the entries with their
        // labels and does not make bare ones.
        for (const ArchiveAssetList& list : kArchiveAssetLists)
            if (const DocNode* element = node.findChild(doc_xml::assetGroupsElementName(list.typeId)))
                doc_xml::readAssetGroups(dump, element, *chunk, list.typeId);
        if (const DocNode* frames = node.findChild("frames")) readFrames(*frames, chunk);
        doc_xml::readChunkCameraTracks(dump, node.findChild("camera_tracks"), *chunk);
        // Archives before frames kept per-frame entries under each camera; their frames were made above.
        if (!node.findChild("frames") && chunk->frameCount() == 0) chunk->addFrame();
        // In this older form the camera elements hold their own "frames" child. A second walk over
        // them is needed because the first one, in readCameras, ran before the chunk had any
        // frames. An id that is not in the map is passed over, since cameras inside groups are not
        // visited here.
        if (const DocNode* cameras = node.findChild("cameras"))
            for (const DocNode* element : cameras->findChildren("camera"))
                if (const DocNode* legacy = element->findChild("frames")) {
                    const int id = readInt(*element, "id", -1);
                    const auto found = cameras_.find(id);
                    if (found != cameras_.end()) readLegacyCameraFrames(*legacy, found->second, chunk);
                }
        // Archives with a "frames" element keep their products inside it, so the chunk-level form
        // is looked for only without one.
        if (!node.findChild("frames")) readChunkProducts(node, chunk);
        // Both names carry the same content here. Any poses are applied before the tie points, and
        // several such elements in one chunk are each read.
        for (const DocNode* child : node.children())
            if (child->name() == "structure" || child->name() == "point_cloud") {
                for (const DocNode* camera : child->findChildren("camera")) readStructureCamera(*camera);
                readChunkTiePoints(*child, chunk);
            }
        // The records name cameras, markers and scale bars by id and set their references, so this
        // must follow the reading of those three. It also replaces references that were read
        // before it.
        for (const DocNode* control : node.findChildren("ground_control")) readGroundControl(*control, chunk);
        // Marker positions given under the chunk's markers were only noted by readMarkers, because
        // a projection belongs to the marker of a frame and no frame existed then. Now that frames
        // and cameras are there, they can be stored.
        for (const LegacyLocation& location : legacyLocations_) {
            // An unknown camera is an error, while an unknown frame is skipped.
            const auto camera = cameras_.find(location.cameraId);
            if (camera == cameras_.end())
                throw std::runtime_error("Invalid location.camera_id: " + std::to_string(location.cameraId));
            // A projection on a frame the archive does not have is skipped.
            if (location.frame >= chunk->frameCount()) continue;
            const auto marker = chunk->frameAt(location.frame)->marker(location.marker->key());
            if (!marker) throw null_marker();
            Marker::Projection projection;
            projection.x = location.x;
            projection.y = location.y;
            projection.pinned = location.pinned;
            projection.valid = true;
            // The projection is stored under the camera's key. That may differ from the id in the
            // file, as photo sets give their cameras new keys.
            marker->setProjection(camera->second->key(), projection);
        }
        legacyLocations_.clear();
        // Archives before frames recorded no photo size of their own: the photos take their sensor's size,
        // unless the sensor has none (a size of 0 would hide the one the photo metadata gives).
        if (version < v1_1_0)
            for (const auto& frame : chunk->frames())
                for (const auto& camera : frame->cameras(0)) {
                    const auto photo = camera->photo();
                    const auto base = camera->cameraBase();
                    // The size comes from the sensor by way of the camera, so this step has to
                    // wait until sensors are assigned and photos are set in the frames.
                    if (!photo || !base || base->sensorWidth() == 0 || base->sensorHeight() == 0) continue;
                    MetaData meta = photo->meta();
                    meta.setValue("File/ImageWidth", std::to_string(base->sensorWidth()));
                    meta.setValue("File/ImageHeight", std::to_string(base->sensorHeight()));
                    photo->setMeta(meta);
                }
    } catch (...) {
        chunk->setFlag(previous);
        throw;
    }
    chunk->setFlag(previous);
}

// Creates the sensors and then links them. A sensor may be written as one element or with "plane"
// children, one per band; both forms end as separate sensors joined by a master link.
void ReadState::readSensors(const DocNode* node, const std::shared_ptr<Chunk>& chunk) {
    if (!node) return;
    // Master links are gathered first and applied after the loop, because a sensor may name a
    // master that comes later in the list.
    std::map<Object::key_t, int, KeyLess> masters;
    for (const DocNode* element : node->findChildren("sensor")) {
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing sensor id");
        const auto sensor = chunk->addSensorWithKey(id, nullptr);
        if (!sensor) throw std::runtime_error("Can't load sensor");
        sensors_[id] = sensor;
        sensor->setLabel(element->attribute("label"));
        std::vector<const DocNode*> planes;
        for (const DocNode* plane : element->findChildren("plane")) planes.push_back(plane);
        // A sensor without plane children is treated as its own only plane, so the code below
        // needs one path for both forms.
        if (planes.empty()) planes.push_back(element);
        ProjectDump dump;
        dump.setTargetVersion(version);
        doc_xml::readSensorElement(dump, *planes[0], *sensor, fiducials_);
        // The first plane fills the sensor itself; each further plane becomes a slave of it. Three
        // planes therefore give one master and two slaves, with layer indices 1 and 2.
        for (std::size_t i = 1; i < planes.size(); ++i) {
            const int planeId = readInt(*planes[i], "id", -1);
            // A plane without an id gets a free key and is not entered in the map, as nothing in
            // the file can refer to it.
            const auto slave = planeId == -1 ? chunk->addSensor(nullptr) : chunk->addSensorWithKey(planeId, nullptr);
            if (planeId != -1) sensors_[planeId] = slave;
            // The layer, the link, the rotation and the label are set to defaults before the plane
            // element is read, so values found in the element have the last word.
            slave->setLayerIndex(static_cast<int>(i));
            slave->setMaster(sensor);
            slave->setFixedRotation(false);
            slave->resetPlaneRotation();
            slave->setLabel(sensor->label());
            doc_xml::readSensorElement(dump, *planes[i], *slave, fiducials_);
        }
        // The antenna is taken from the sensor element and not from its planes, matching the
        // writer, which puts it on master sensors only.
        if (const DocNode* antenna = element->findChild("antenna")) sensor->setAntenna(doc_xml::readAntennaElement(*antenna));
        const int master = readInt(*element, "master_id", -1);
        if (master != -1) masters[sensor->key()] = master;
    }
    // A link to a sensor that was not listed is an error: dropping it would turn a rig member into
    // an independent sensor without notice.
    for (const auto& [key, master] : masters) {
        const auto sensor = chunk->sensor(key);
        if (!sensor) throw std::runtime_error("Invalid sensor id");
        const auto found = sensors_.find(master);
        if (found == sensors_.end()) throw std::runtime_error("Invalid sensor.master_id: " + std::to_string(master));
        sensor->setMaster(found->second);
    }
    if (node->hasAttribute("next_id")) {
        Chunk::NextKeys keys = chunk->nextKeys();
        // The counter may only rise. If keys up to 3 are in use, the counter is 4, and a "next_id"
        // of 2 leaves it there; a "next_id" of 9 raises it, so keys of deleted sensors are not
        // used again.
        keys.sensors = std::max<std::uint32_t>(keys.sensors, static_cast<std::uint32_t>(readInt(*node, "next_id", 0)));
        chunk->setNextKeys(keys);
    }
}

void ReadState::readComponents(const DocNode* node, const std::shared_ptr<Chunk>& chunk) {
    if (!node) return;
    for (const DocNode* element : node->findChildren("component")) {
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing component id");
        // The component is looked up first, so one that the chunk already has is filled in and not
        // added a second time under the same key.
        auto component = chunk->componentByKey(id);
        if (!component) component = chunk->addComponentWithKey(id, nullptr);
        if (!component) throw std::runtime_error("Can't load component");
        if (element->hasAttribute("label")) component->setLabel(element->attribute("label"));
        if (const DocNode* transform = element->findChild("transform"))
            component->setTransform(readTransformElement(*transform));
        if (const DocNode* region = element->findChild("region"))
            component->setRegion(asset_xml::readRegionElement(*region));
        components_[id] = component;
    }
    // The active component is chosen after the loop, when all listed ones exist. Tie points
    // without a component id are later assigned to it.
    if (node->hasAttribute("active_id")) chunk->setActiveComponent(readInt(*node, "active_id", -1));
}

// Reads the properties a camera has across all frames; photos and images follow with the frames.
// The id in the file becomes the key. The sensor and component are attached first, because the
// handling of calibrations and the rolling shutter below depends on whether there is a sensor.
std::shared_ptr<CameraBase> ReadState::readCamera(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    const int id = readInt(node, "id", -1);
    if (id == -1) throw std::runtime_error("Missing camera id");
    const int sensorId = readInt(node, "sensor_id", -1);
    const int componentId = readInt(node, "component_id", -1);
    const auto camera = chunk->addCameraWithKey(id, nullptr);
    const bool previous = camera->setFlag(true);
    // User and refined calibrations are only collected in the loop. They are used at the end, for
    // cameras of archives that list no sensors.
    Calibration user, refined;
    bool hasUser = false, hasRefined = false;
    std::uint64_t width = 0, height = 0;
    try {
        // The camera is entered in the map before its content is read, so the id is known as soon
        // as the camera exists.
        cameras_[id] = camera;
        if (sensorId >= 0) {
            const auto found = sensors_.find(sensorId);
            // Negative ids mean "no sensor" and are let through; an id that is given but unknown
            // is an error. Components are handled the same way.
            if (found == sensors_.end())
                throw std::runtime_error("Invalid camera.sensor_id: " + std::to_string(sensorId));
            camera->setSensor(found->second);
        }
        if (componentId >= 0) {
            const auto found = components_.find(componentId);
            if (found == components_.end())
                throw std::runtime_error("Invalid camera.component_id: " + std::to_string(componentId));
            camera->setComponent(found->second);
        }
        camera->setEnabled(readBool(node, "enabled", true));
        camera->setLabel(node.attribute("label"));
        // Any type text other than "keyframe" makes an ordinary camera.
        camera->setType(node.attribute("type") == "keyframe" ? 1 : 0);
        for (const DocNode* child : node.children()) {
            const std::string& name = child->name();
            if (name == "transform") {
                matrix4x4<double> matrix;
                // A transform without a class counts as refined. Other classes are passed over,
                // and so is a text without 16 numbers, which leaves the camera without a pose and
                // does not fail.
                if (child->attribute("class", "refined") == "refined" && readMatrix(child, matrix.m, 16))
                    camera->setTransform(matrix);
            } else if (name == "rotation_covariance" || name == "location_covariance") {
                matrix3x3<double> covariance;
                if (readMatrix(child, covariance.m, 9)) {
                    if (name == "rotation_covariance")
                        camera->setRotationCovariance(covariance);
                    else
                        camera->setLocationCovariance(covariance);
                }
            } else if (name == "calibration") {
                const Calibration calibration = readCalibrationElement(*child, camera->sensorType());
                const std::string kind = child->attribute("class");
                // What a calibration without a class means depends on the sensor: with one it is
                // the camera's own calibration, without one it is the user calibration for the
                // sensor to be made. The two marked classes are kept for that sensor as well.
                if (kind == "user" || (kind.empty() && !camera->sensor())) user = calibration, hasUser = true;
                if (kind == "refined") refined = calibration, hasRefined = true;
                if (kind.empty() && camera->sensor()) camera->setCalibration(calibration);
            } else if (name == "resolution") {
                width = static_cast<std::uint64_t>(std::max(0, readInt(*child, "width", 0)));
                height = static_cast<std::uint64_t>(std::max(0, readInt(*child, "height", 0)));
            } else if (name == "rolling_shutter") {
                // Identity and zero are the neutral values, so an element that has just one of its
                // two parts still gives a complete correction.
                matrix3x3<double> rotation = matrix3x3<double>::identity();
                double translation[3] = {0, 0, 0};
                if (const DocNode* r = child->findChild("rotation")) parseDoubles(r->text(), rotation.m, 9);
                if (const DocNode* t = child->findChild("translation")) parseDoubles(t->text(), translation, 3);
                // The correction is stored on the camera, but the switch sits on the sensor, so
                // both are set.
                if (const auto sensor = camera->sensor()) sensor->setRollingShutterEnabled(true);
                camera->setRollingShutter(
                    RollingShutter(rotation, vector3<double>{translation[0], translation[1], translation[2]}));
            } else if (name == "orientation") {
                camera->setOrientation(std::atoi(child->text().c_str()));
            } else if (name == "meta") {
                camera->setMeta(readMeta(node));
            } else if (name == "reference") {
                CameraBase::Reference reference;
                vector3<double> location{};
                bool hasLocation = false;
                const char* axes[3] = {"x", "y", "z"};
                // One axis is enough to make the location count as present; the missing ones are
                // 0. An element with just x="5" gives the location (5, 0, 0). The rotation angles
                // follow the same rule.
                for (int i = 0; i < 3; ++i)
                    if (child->hasAttribute(axes[i])) {
                        location[i] = readDouble(*child, axes[i], 0);
                        hasLocation = true;
                    }
                reference.location = location;
                reference.hasLocation = hasLocation;
                vector3<double> rotation{};
                bool hasRotation = false;
                const char* angles[3] = {"yaw", "pitch", "roll"};
                for (int i = 0; i < 3; ++i)
                    if (child->hasAttribute(angles[i])) {
                        rotation[i] = readDouble(*child, angles[i], 0);
                        hasRotation = true;
                    }
                reference.rotation = rotation;
                reference.hasRotation = hasRotation;
                // "sx" decides whether there is an accuracy at all. "sy" and "sz" are read only
                // then and are 0 when missing.
                if (child->hasAttribute("sx")) {
                    reference.locationAccuracy = vector3<double>{readDouble(*child, "sx", 0), readDouble(*child, "sy", 0),
                                                                 readDouble(*child, "sz", 0)};
                    reference.hasLocationAccuracy = true;
                }
                reference.locationEnabled = readBool(*child, "enabled", true);
                reference.rotationEnabled = readBool(*child, "rotation_enabled", true);
                camera->setReference(reference);
            }
        }
        // Cameras of archives before sensors carry their own size and calibrations: they get a sensor that
        // matches them.
        if (!camera->sensor() && version < VersionNumber{0, 9, 1, -1})
            assignLegacySensor(chunk, camera, width, height, hasUser ? &user : nullptr, hasRefined ? &refined : nullptr);
    } catch (...) {
        // The former flag value is restored before the exception goes on, so a failed camera does
        // not stay in the loading state.
        camera->setFlag(previous);
        throw;
    }
    camera->setFlag(previous);
    return camera;
}

// Reads cameras and their groups, then links rig members to their masters and raises the key
// counters. Cameras outside groups and inside them go through the same loop.
void ReadState::readCameras(const DocNode* node, const std::shared_ptr<Chunk>& chunk) {
    if (!node) return;
    // The list itself is the first container, with no group; each group element is added as a
    // further one. Groups are thus complete before any camera is attached to them.
    std::vector<std::pair<const DocNode*, std::shared_ptr<CameraGroup>>> containers{{node, nullptr}};
    for (const DocNode* element : node->findChildren("group")) {
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing camera group id");
        const auto group = chunk->addCameraGroupWithKey(id, nullptr);
        cameraGroups_[id] = group;
        group->setLabel(element->attribute("label"));
        const std::string type = element->attribute("type");
        // Any other type text, or none, leaves the new group's type as it is.
        if (type == "station") group->setType(CameraGroup::Station);
        if (type == "folder") group->setType(CameraGroup::Folder);
        containers.emplace_back(element, group);
    }
    // A master may stand later in the list or in another group, so the links wait until all
    // containers are done.
    std::map<Object::key_t, int, KeyLess> masters;
    for (const auto& [container, group] : containers)
        for (const DocNode* element : container->findChildren("camera")) {
            const auto camera = readCamera(*element, chunk);
            const int master = readInt(*element, "master_id", -1);
            if (master != -1) masters[camera->key()] = master;
            camera->setGroup(group);
            // Archives before 1.4.0 list a rig's members as planes of its master, the master among them.
            for (const DocNode* plane : element->findChildren("plane")) {
                const int planeId = readInt(*plane, "id", -1);
                // A plane without an id cannot be named by anything, and the plane with the
                // master's own id is the camera just read. Neither creates a new camera.
                if (planeId == -1 || planeId == static_cast<int>(camera->key())) continue;
                const auto slave = chunk->addCameraWithKey(planeId, nullptr);
                // Older archives name a rig member by its plane id in depth maps, tie point projections and
                // references; a camera element of that id would have failed as a duplicate key above.
                cameras_.emplace(planeId, slave);
                slave->setMaster(camera);
                // Properties the plane does not give come from the master: the label by default,
                // the group always.
                slave->setLabel(plane->attribute("label", camera->label()));
                slave->setGroup(group);
                const int sensorId = readInt(*plane, "sensor_id", -1);
                if (sensorId != -1) {
                    const auto found = sensors_.find(sensorId);
                    if (found == sensors_.end())
                        throw std::runtime_error("Invalid plane.sensor_id: " +
                                                 std::to_string(static_cast<std::uint32_t>(sensorId)));
                    slave->setSensor(found->second);
                }
            }
        }
    for (const auto& [key, master] : masters) {
        const auto found = cameras_.find(master);
        // The master must be one of the cameras read here, planes included, since they were
        // entered in the same map.
        if (found == cameras_.end() || !found->second)
            throw std::runtime_error("Invalid camera.master_id: " + std::to_string(master));
        chunk->camera(key)->setMaster(found->second);
    }
    // The counters are raised and never lowered, as for sensors, so that a later camera or group
    // cannot get a key that is in use.
    Chunk::NextKeys keys = chunk->nextKeys();
    if (node->hasAttribute("next_id"))
        keys.cameras = std::max<std::uint32_t>(keys.cameras, static_cast<std::uint32_t>(readInt(*node, "next_id", 0)));
    if (node->hasAttribute("next_group_id"))
        keys.cameraGroups =
            std::max<std::uint32_t>(keys.cameraGroups, static_cast<std::uint32_t>(readInt(*node, "next_group_id", 0)));
    chunk->setNextKeys(keys);
}

// Reads markers with their groups and references. Positions in images are only noted, because they
// belong to frames that do not exist yet; readChunk stores them after the frames are there.
void ReadState::readMarkers(const DocNode* node, const std::shared_ptr<Chunk>& chunk) {
    if (!node) return;
    std::vector<std::pair<const DocNode*, std::shared_ptr<MarkerGroup>>> containers{{node, nullptr}};
    for (const DocNode* element : node->findChildren("group")) {
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing marker group id");
        const auto group = chunk->addMarkerGroupWithKey(id, nullptr);
        group->setLabel(element->attribute("label"));
        containers.emplace_back(element, group);
    }
    for (const auto& [container, group] : containers)
        for (const DocNode* element : container->findChildren("marker")) {
            const int id = readInt(*element, "id", -1);
            const auto marker = id == -1 ? chunk->addMarker(nullptr) : chunk->addMarkerWithKey(id, nullptr);
            // A marker without an id is entered under the key it was given, so that scale bars and
            // ground control can still find it by that number.
            markers_[id == -1 ? marker->key() : id] = marker;
            marker->setLabel(element->attribute("label"));
            marker->setEnabled(readBool(*element, "enabled", true));
            const std::string type = element->attribute("type");
            // The three type texts become the numbers 2 for "fiducial", 1 for "internal" and 0 for
            // anything else. writeMarkers tests for 2 when it writes the type.
            marker->setType(type == "fiducial" ? 2 : type == "internal" ? 1 : 0);
            const int sensorId = readInt(*element, "sensor_id", -1);
            if (sensorId >= 0) {
                const auto found = sensors_.find(sensorId);
                if (found == sensors_.end())
                    throw std::runtime_error("Invalid marker.sensor_id: " + std::to_string(sensorId));
                marker->setSensor(found->second);
            }
            if (group) marker->setGroup(group);
            const MetaData meta = readMeta(*element);
            if (meta.size() != 0) marker->setMeta(meta);
            for (const DocNode* location : element->findChildren("location")) {
                // "photo_id" wins over "camera_id". The inner call runs first in either case, so a
                // damaged "camera_id" is reported even when a good "photo_id" stands beside it.
                const int cameraId = readInt(*location, "photo_id", readInt(*location, "camera_id", -1));
                const int frameIndex = readInt(*location, "frame", 0);
                // A negative frame is refused before the cast to an unsigned index, which would
                // otherwise turn -1 into a huge number that looks like a frame the chunk lacks.
                if (frameIndex < 0) throw std::runtime_error("Invalid location.frame: " + std::to_string(frameIndex));
                legacyLocations_.push_back({marker, cameraId, static_cast<std::size_t>(frameIndex),
                                            readBool(*location, "pinned", false),
                                            static_cast<float>(readDouble(*location, "x", 0)),
                                            static_cast<float>(readDouble(*location, "y", 0))});
            }
            if (const DocNode* ref = element->findChild("reference")) {
                MarkerBase::Reference reference;
                const char* axes[3] = {"x", "y", "z"};
                for (int i = 0; i < 3; ++i)
                    if (ref->hasAttribute(axes[i])) {
                        reference.location[i] = readDouble(*ref, axes[i], 0);
                        reference.hasLocation = true;
                    }
                // The accuracy has three spellings, tried from the shortest. An "sxyz" of 0.1
                // gives (0.1, 0.1, 0.1); an "sxy" of 0.02 with an "sz" of 0.05 gives (0.02, 0.02,
                // 0.05); otherwise each axis has its own attribute. writeMarkers chooses among the
                // same three.
                if (ref->hasAttribute("sxyz")) {
                    const double s = readDouble(*ref, "sxyz", 0);
                    reference.accuracy = vector3<double>{s, s, s};
                    reference.hasAccuracy = true;
                } else if (ref->hasAttribute("sxy")) {
                    const double s = readDouble(*ref, "sxy", 0);
                    reference.accuracy = vector3<double>{s, s, readDouble(*ref, "sz", 0)};
                    reference.hasAccuracy = true;
                } else if (ref->hasAttribute("sx")) {
                    reference.accuracy = vector3<double>{readDouble(*ref, "sx", 0), readDouble(*ref, "sy", 0),
                                                         readDouble(*ref, "sz", 0)};
                    reference.hasAccuracy = true;
                }
                reference.enabled = readBool(*ref, "enabled", true);
                marker->setReference(reference);
            }
        }
    Chunk::NextKeys keys = chunk->nextKeys();
    if (node->hasAttribute("next_id"))
        keys.markers = std::max<std::uint32_t>(keys.markers, static_cast<std::uint32_t>(readInt(*node, "next_id", 0)));
    if (node->hasAttribute("next_group_id"))
        keys.markerGroups =
            std::max<std::uint32_t>(keys.markerGroups, static_cast<std::uint32_t>(readInt(*node, "next_group_id", 0)));
    chunk->setNextKeys(keys);
}

// Reads scale bars, which join two markers or two cameras. It must run after both have been read,
// because the ends are looked up in their maps.
void ReadState::readScalebars(const DocNode* node, const std::shared_ptr<Chunk>& chunk) {
    if (!node) return;
    std::vector<std::pair<const DocNode*, std::shared_ptr<ScalebarGroup>>> containers{{node, nullptr}};
    for (const DocNode* element : node->findChildren("group")) {
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing scalebar group id");
        const auto group = chunk->addScalebarGroupWithKey(id, nullptr);
        group->setLabel(element->attribute("label"));
        containers.emplace_back(element, group);
    }
    for (const auto& [container, group] : containers)
        for (const DocNode* element : container->findChildren("scalebar")) {
            const int id = readInt(*element, "id", -1);
            if (id == -1) throw std::runtime_error("Missing scalebar id");
            std::shared_ptr<ScalebarBase> bar;
            // One marker attribute is enough to choose the marker form. The missing end then reads
            // as -1, which is in no map, so a bar with one end is an error and is not taken as a
            // bar between cameras.
            if (element->hasAttribute("marker1_id") || element->hasAttribute("marker2_id")) {
                const int a = readInt(*element, "marker1_id", -1), b = readInt(*element, "marker2_id", -1);
                const auto first = markers_.find(a), second = markers_.find(b);
                if (first == markers_.end()) throw std::runtime_error("Invalid scalebar.marker1_id: " + std::to_string(a));
                if (second == markers_.end()) throw std::runtime_error("Invalid scalebar.marker2_id: " + std::to_string(b));
                bar = chunk->addScalebarWithKey(id, first->second, second->second);
            } else {
                const int a = readInt(*element, "camera1_id", -1), b = readInt(*element, "camera2_id", -1);
                const auto first = cameras_.find(a), second = cameras_.find(b);
                if (first == cameras_.end()) throw std::runtime_error("Invalid scalebar.camera1_id: " + std::to_string(a));
                if (second == cameras_.end()) throw std::runtime_error("Invalid scalebar.camera2_id: " + std::to_string(b));
                bar = chunk->addScalebarWithKey(id, first->second, second->second);
            }
            scalebars_[id] = bar;
            bar->setLabel(element->attribute("label"));
            bar->setEnabled(readBool(*element, "enabled", true));
            if (group) bar->setGroup(group);
            const MetaData meta = readMeta(*element);
            if (meta.size() != 0) bar->setMeta(meta);
            if (const DocNode* ref = element->findChild("reference")) {
                ScalebarBase::Reference reference;
                // The default of -1 marks a missing or unreadable distance. A distance of 0 is
                // accepted, while a negative one leaves the bar without a distance.
                const double distance = readDouble(*ref, "d", -1);
                if (ref->hasAttribute("d") && distance >= 0) {
                    reference.distance = distance;
                    reference.distancePresent = true;
                }
                const double accuracy = readDouble(*ref, "accuracy", 0);
                // An accuracy counts only when it is positive; 0 and a missing attribute both mean
                // "not given".
                if (accuracy > 0) {
                    reference.accuracy = accuracy;
                    reference.accuracyPresent = true;
                }
                reference.enabled = readBool(*ref, "enabled", true);
                bar->setReference(reference);
            }
        }
    Chunk::NextKeys keys = chunk->nextKeys();
    if (node->hasAttribute("next_id"))
        keys.scalebars = std::max<std::uint32_t>(keys.scalebars, static_cast<std::uint32_t>(readInt(*node, "next_id", 0)));
    if (node->hasAttribute("next_group_id"))
        keys.scalebarGroups = std::max<std::uint32_t>(keys.scalebarGroups,
                                                      static_cast<std::uint32_t>(readInt(*node, "next_group_id", 0)));
    chunk->setNextKeys(keys);
}

// Reads the per-frame content. The queued members are not opened here: each entry notes the target
// object and the member name for loadEntries. By now cameras, markers and the product lists of the
// chunk are known.
void ReadState::readFrames(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    for (const DocNode* element : node.findChildren("frame")) {
        const int id = readInt(*element, "id", -1);
        // A frame without an id gets the next free key, so frames stay in file order either way.
        const auto frame = id == -1 ? chunk->addFrame() : chunk->addFrameWithKey(id, nullptr);
        for (const DocNode* child : element->children()) {
            if (child->name() == "cameras") readFrameCameras(*child, frame);
            if (child->name() == "markers") readFrameMarkers(*child, frame);
            if (child->name() == "masks") readFrameMasks(*child, frame);
            if (child->name() == "point_cloud") readTiePoints(*child, frame);
            if (child->name() == "depth_maps") readDepthMaps(*child, frame);
            if (child->name() == "trajectory") readTrajectory(*child, frame);
            if (child->name() == "dense_cloud") readPointCloud(*child, frame);
            if (child->name() == "model") readModel(*child, frame);
            // Thumbnails can also be listed directly under the frame, by camera id, besides the
            // form inside the camera entries that readFrameCameras handles. Both end in the same
            // queue.
            if (child->name() == "thumbnails")
                for (const DocNode* entry : child->findChildren("thumbnail")) {
                    const int cameraId = readInt(*entry, "camera_id", -1);
                    const auto found = cameras_.find(cameraId);
                    if (found == cameras_.end())
                        throw std::runtime_error("Invalid thumbnail.camera_id: " + std::to_string(cameraId));
                    const std::string path = entry->attribute("path");
                    if (!path.empty()) thumbnails_.push_back({frame->camera(found->second->key()), queuedPath(path)});
                }
        }
    }
    if (node.hasAttribute("next_id")) {
        Chunk::NextKeys keys = chunk->nextKeys();
        keys.frames = std::max<std::uint32_t>(keys.frames, static_cast<std::uint32_t>(readInt(node, "next_id", 0)));
        chunk->setNextKeys(keys);
    }
}

// Turns the stored path into one that does not depend on the working directory of the archive's
// writer. With the archive at "/data/proj/a.zip", the photo "../img/1.jpg" starts from "data",
// "proj"; the ".." removes "proj", and the result is "/data/img/1.jpg".
std::string ReadState::resolvePhotoPath(const std::string& path) const {
    std::string result = path;
    // Backslashes are replaced first, because the tests and the split below expect forward
    // slashes.
    std::replace(result.begin(), result.end(), '\\', '/');
    if (result.empty() || filesystem::isHttpUrl(result) || filesystem::isAbsolute(result)) return result;
    // Relative photo paths name files beside the archive; "a/../b" steps are folded so that the stored
    // path is the one the user would write.
    std::vector<std::string> parts = filesystem::splitPath(filesystem::parentPath(path_));
    for (const std::string& part : filesystem::splitPath(result)) {
        if (part == ".") continue;
        // A ".." removes a real step only. When nothing is left to remove, or the last step is
        // itself "..", it is kept, so a relative archive path may still lead upwards.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else
            parts.push_back(part);
    }
    // For a relative archive path the result starts with "." and so stays relative to the same
    // directory as the archive path itself.
    std::string joined = filesystem::isAbsolute(path_) ? "" : ".";
    for (const std::string& part : parts) joined += "/" + part;
    return joined;
}

// Member names from the XML go through here on their way into a queue, so a name that is not
// plainly inside the archive stops the reading before any member is opened.
std::string ReadState::queuedPath(const std::string& path) const {
    checkMemberName(path);
    return path;
}

// Attaches photos, images, masks, thumbnails and other per-frame data to the cameras of one frame.
// Each child may name a plane of a rig, so the target camera is worked out per child and not once
// per element.
void ReadState::readFrameCameras(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    for (const DocNode* element : node.findChildren("camera")) {
        const int id = readInt(*element, "camera_id", -1);
        if (id == -1) throw std::runtime_error("Missing camera id");
        const auto found = cameras_.find(id);
        if (found == cameras_.end()) throw std::runtime_error("Invalid camera.camera_id: " + std::to_string(id));
        const Object::key_t key = found->second->key();
        // Without "plane" the target is the camera itself; otherwise it is the rig member with
        // that number. Before 1.4.0 the writer puts the data of a whole rig under its master in
        // this way.
        const auto target = [&](const DocNode& child) {
            const int plane = readInt(child, "plane", -1);
            const auto camera = plane == -1 ? frame->camera(key) : frame->cameraForPlane(key, plane);
            if (!camera) throw std::runtime_error("Invalid camera id");
            return camera;
        };
        for (const DocNode* child : element->findChildren("photo")) {
            const auto camera = target(*child);
            auto photo = std::make_shared<Photo>();
            const MetaData meta = readMeta(*child);
            if (meta.size() != 0) photo->setMeta(meta);
            // Photo paths lead to files on disk beside the archive and are resolved as such.
            // Images, masks and thumbnails are members of the archive and are queued under their
            // plain names.
            photo->setPath(resolvePhotoPath(child->attribute("path")));
            const int layer = readInt(*child, "layer", 0);
            // A negative layer is ignored, so the photo keeps its default layer and the cast
            // cannot produce a huge one.
            if (layer >= 0) photo->setLayer(static_cast<std::uint64_t>(layer));
            camera->setPhoto(photo);
        }
        for (const DocNode* child : element->findChildren("image")) {
            const std::string path = child->attribute("path");
            if (!path.empty()) images_.push_back({target(*child), queuedPath(path)});
        }
        for (const DocNode* child : element->findChildren("mask")) {
            const std::string path = child->attribute("path");
            // The empty first field says that the mask belongs to the frame's own masks, which
            // loadEntries finds or creates. Masks listed under the frame name their set there
            // instead.
            if (!path.empty()) masks_.push_back({nullptr, target(*child), queuedPath(path)});
        }
        for (const DocNode* child : element->findChildren("thumbnail")) {
            const std::string path = child->attribute("path");
            if (!path.empty()) thumbnails_.push_back({target(*child), queuedPath(path)});
        }
        for (const DocNode* child : element->findChildren("vignetting")) {
            const Vignetting vignetting = doc_xml::readVignetting(*child);
            const auto camera = target(*child);
            // An element from which no band could be read leaves the camera's present correction
            // alone.
            if (vignetting.hasBands()) camera->setVignetting(vignetting);
        }
        for (const DocNode* child : element->findChildren("meta")) {
            MetaData meta;
            for (const DocNode* property : child->findChildren("property"))
                if (!property->attribute("name").empty() && !property->attribute("value").empty())
                    meta.setValue(property->attribute("name"), property->attribute("value"));
            // The target is looked up only when there is something to set, so an empty element
            // with a bad plane number causes no error.
            if (meta.size() != 0) target(*child)->setMeta(meta);
        }
    }
}

// Reads one mask set of a frame. The set is a product with its own key, so a frame may have
// several, and the queue entries carry the set they belong to.
void ReadState::readFrameMasks(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    std::shared_ptr<Masks> masks;
    const int id = readInt(node, "id", -1);
    for (const DocNode* element : node.findChildren("mask")) {
        const int cameraId = readInt(*element, "camera_id", -1);
        const auto found = cameras_.find(cameraId);
        if (found == cameras_.end()) throw std::runtime_error("Invalid mask.camera_id: " + std::to_string(cameraId));
        if (!masks) masks = std::make_shared<Masks>();
        const std::string path = element->attribute("path");
        if (!path.empty()) masks_.push_back({masks, frame->camera(found->second->key()), queuedPath(path)});
    }
    // An element without any mask still installs an empty set, so a set the user made survives the
    // round trip. Depth maps differ: without a single map nothing is installed.
    if (!masks) masks = std::make_shared<Masks>();
    if (id >= 0) {
        const auto chunk = frame->chunk();
        if (!chunk) throw null_chunk();
        // As in installFrameAsset, the chunk must know the key before the frame uses it, and an
        // entry read from the chunk's list is kept.
        if (!chunk->assetBase(object_type::Masks, id)) chunk->addAssetWithKey(object_type::Masks, id, nullptr);
        frame->setMasksByKey(id, masks);
    } else
        frame->setMasks(masks);
}

// Collects the member names that make up one frame's tie points. Nothing is decoded yet: tracks,
// points and projections are read and joined in loadEntries, which also applies the data type, the
// bands and the metadata noted here.
void ReadState::readTiePoints(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    PendingTiePoints pending;
    pending.frame = frame;
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "tracks") {
            pending.tracks = queuedPath(child->attribute("path"));
        } else if (name == "points") {
            // Points that belong to a group are not read.
            if (child->hasAttribute("group_id")) continue;
            // Without a component id the points go to the active component. That default is not
            // checked against the listed components, because archives before components give no
            // list; an id that is written out must be known.
            const int component = readInt(*child, "component_id", chunk->activeComponentKey());
            if (child->hasAttribute("component_id") && !components_.count(component))
                throw std::runtime_error("Invalid points.component_id: " + std::to_string(component));
            pending.points[component] = queuedPath(child->attribute("path"));
        } else if (name == "projections") {
            ProjectionKey key;
            // The same two names for a camera as elsewhere, "photo_id" first. When neither is
            // there, the projections may belong to a point cloud, and without either owner the
            // element is an error.
            const int cameraId = readInt(*child, "photo_id", readInt(*child, "camera_id", -1));
            const int cloudId = readInt(*child, "dense_cloud_id", -1);
            if (cameraId >= 0) {
                const auto found = cameras_.find(cameraId);
                if (found == cameras_.end())
                    throw std::runtime_error("Invalid projections.camera_id: " + std::to_string(cameraId));
                Object::key_t cameraKey = found->second->key();
                const int plane = readInt(*child, "plane", -1);
                // The plane number leads from the master to the rig member, whose key then owns
                // the projections. Keeping the master's key would let several members overwrite
                // each other in the map.
                if (plane >= 0) {
                    const auto planeCamera = frame->cameraForPlane(cameraKey, plane);
                    if (!planeCamera) throw std::runtime_error("Invalid projections.plane: " + std::to_string(plane));
                    cameraKey = planeCamera->key();
                }
                key.owner = ObjectKey{object_type::Camera, cameraKey};
            } else if (cloudId >= 0) {
                key.owner = ObjectKey{object_type::PointCloud, cloudId};
            } else {
                throw std::runtime_error("Missing projections.camera_id");
            }
            // The default depends on the kind of owner, so this must follow the choice of the
            // owner. The writer leaves the attribute out when the type equals that default.
            key.keypointType = static_cast<std::uint32_t>(
                readInt(*child, "keypoint_type", static_cast<int>(defaultKeypointType(key.owner.type))));
            pending.projections[key] = queuedPath(child->attribute("path"));
        } else if (name == "params") {
            if (const DocNode* type = child->findChild("dataType")) {
                DataType parsed = DT_UNDEFINED;
                // An unknown type name leaves the field as it was, and loadEntries sets a type
                // only when the field is not negative.
                if (parseDataTypeName(type->text(), parsed)) pending.dataType = static_cast<int>(parsed);
            }
            if (const DocNode* bands = child->findChild("bands")) pending.bands = readBands(*bands);
        } else if (name == "meta") {
            pending.meta = readMeta(node);
        }
    }
    // Projections alone are of no use, since they refer to tracks. An element with neither tracks
    // nor points installs nothing.
    if (!pending.tracks.empty() || !pending.points.empty()) tiePoints_.push_back(std::move(pending));
}

// Builds the depth maps of one frame. The objects are created and installed now, while their image
// data is filled in later through the same shared pointers.
void ReadState::readDepthMaps(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    auto depthMaps = std::make_shared<DepthMaps>();
    bool any = false;
    for (const DocNode* child : node.children()) {
        if (child->name() == "depth_map") {
            const int id = readInt(*child, "photo_id", readInt(*child, "camera_id", -1));
            const auto found = cameras_.find(id);
            if (found == cameras_.end()) throw std::runtime_error("Invalid depth_map.camera_id: " + std::to_string(id));
            const int level = readInt(*child, "level", 0);
            // A negative level is an error and is not taken as 0, which would replace the map of
            // full detail.
            if (level < 0) throw std::runtime_error("Invalid depth_map.level: " + std::to_string(level));
            auto depthMap = std::make_shared<DepthMap>();
            // A calibration element may leave its type out; the type of the camera's sensor then
            // applies.
            if (const DocNode* calibration = child->findChild("calibration"))
                depthMap->calibration = readCalibrationElement(*calibration, found->second->sensorType());
            const std::string path = child->attribute("path");
            if (!path.empty()) depthMaps_.push_back({depthMap, queuedPath(path)});
            // The map is entered even without a path. Its calibration is then kept and only the
            // image data is missing.
            depthMaps->setDepthMap(found->second->key(), static_cast<std::uint64_t>(level), depthMap);
            any = true;
        } else if (child->name() == "meta") {
            depthMaps->setMeta(asset_xml::readMetaElement(*child));
        }
    }
    // An element without depth maps installs nothing, its metadata included.
    if (!any) return;
    installFrameAsset(frame, object_type::DepthMaps, readInt(node, "id", -1), depthMaps);
}

namespace {

// The children a dense cloud and a trajectory share: the member, the transform and the metadata; the last
// of each wins.
struct ProductElement {
    std::string path;
    matrix4x4<double> transform = matrix4x4<double>::identity();
    MetaData meta;
    bool hasTransform = false;
};

// The transform text falls back to the identity when it does not hold 16 numbers, so a damaged
// transform places the product without a shift or rotation and does not fail.
ProductElement readProductElement(const DocNode& node) {
    ProductElement product;
    for (const DocNode* child : node.children()) {
        if (child->name() == "points") product.path = child->attribute("path");
        if (child->name() == "transform") {
            product.transform = readMatrixText(child->text());
            product.hasTransform = true;
        }
        if (child->name() == "meta") product.meta = asset_xml::readMetaElement(*child);
    }
    return product;
}

}  // namespace

// Prepares a point cloud whose points are loaded later. An element that names no member installs
// nothing. The queue and the frame share one object, so the data read in loadEntries reaches the
// frame without another step.
void ReadState::readPointCloud(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    const ProductElement product = readProductElement(node);
    if (product.path.empty()) return;
    auto cloud = std::make_shared<PointCloud>();
    pointClouds_.push_back({cloud, queuedPath(product.path)});
    cloud->setTransformRecord(product.transform);
    cloud->setMeta(product.meta);
    if (const DocNode* params = node.findChild("params")) {
        if (const DocNode* crs = params->findChild("crs")) {
            CoordinateSystem system;
            // A coordinate system that cannot be read is passed over, and the cloud simply has
            // none of its own.
            if (system.init(crs->text())) cloud->setCrs(system);
        }
        if (const DocNode* type = params->findChild("dataType")) {
            DataType parsed = DT_UNDEFINED;
            // An unknown type name sets 0 here, while for tie points it leaves the type untouched.
            cloud->setDataType(parseDataTypeName(type->text(), parsed) ? static_cast<int>(parsed) : 0);
        }
        if (const DocNode* bands = params->findChild("bands")) cloud->setBands(readBands(*bands));
    }
    installFrameAsset(frame, object_type::PointCloud, readInt(node, "id", -1), cloud);
}

// Prepares a trajectory in the same way as a point cloud. The mask is stored in the XML as index
// intervals and is set now, before the positions it refers to are loaded.
void ReadState::readTrajectory(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    const ProductElement product = readProductElement(node);
    if (product.path.empty()) return;
    auto trajectory = std::make_shared<Trajectory>();
    trajectories_.push_back({trajectory, queuedPath(product.path)});
    trajectory->setTransform(product.transform);
    trajectory->setMeta(product.meta);
    if (const DocNode* mask = node.findChild("mask")) {
        // Overlapping and touching intervals join; an empty one adds nothing.
        std::vector<Trajectory::IndexSet::Range> ranges;
        for (const DocNode* interval : mask->findChildren("interval")) {
            // Reads one end of an interval; a missing end counts as 0. strtoull accepts a leading
            // minus and wraps the value round, so "-1" would become the largest number; it is
            // refused by its first character.
            const auto bound = [&](const char* name) {
                const std::string text = interval->attribute(name);
                char* end = nullptr;
                errno = 0;
                const unsigned long long value = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
                if (!text.empty() && (errno != 0 || !end || *end != '\0' || text[0] == '-'))
                    throw std::runtime_error(std::string("Invalid interval.") + name + ": " + text);
                return static_cast<unsigned long>(value);
            };
            ranges.push_back({bound("first"), bound("last")});
        }
        // A "mask" element without intervals sets an empty mask, which is not the same as having
        // no mask.
        trajectory->setMask(std::make_shared<Trajectory::IndexSet>(std::move(ranges)));
    }
    installFrameAsset(frame, object_type::Trajectory, readInt(node, "id", -1), trajectory);
}

// Prepares a model: the mesh and the texture pages are queued, while textures, their parameters
// and metadata are set at once. Two texture layouts are read, a list with ids and pages and an
// older one with loose page elements.
void ReadState::readModel(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    if (!node.hasChild("mesh")) return;
    auto model = std::make_shared<MeshModel>();
    PendingModelEntry pending;
    pending.model = model;
    std::vector<const DocNode*> textureElements;
    int nextTexture = -1;
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "mesh") pending.mesh = queuedPath(child->attribute("path"));
        if (name == "texture") textureElements.push_back(child);
        if (name == "textures") {
            nextTexture = readInt(*child, "next_id", -1);
            // A list replaces the loose elements collected so far, so a file with both forms does
            // not get its textures twice.
            const auto list = child->findChildren("texture");
            textureElements.assign(list.begin(), list.end());
        }
        if (name == "meta") model->setMeta(asset_xml::readMetaElement(*child));
    }
    std::map<int, std::shared_ptr<Texture>> legacy;
    for (const DocNode* element : textureElements) {
        int type = Texture::Diffuse;
        // The type is set again on failure in case the parser has changed it, so an unknown text
        // always means diffuse.
        if (!Texture::parseTypeName(element->attribute("type"), type)) type = Texture::Diffuse;
        std::shared_ptr<Texture> texture;
        std::vector<const DocNode*> pages;
        // A path on the texture itself marks the older layout. Three elements of one type are then
        // three pages of a single texture, which is found again through the map by type.
        if (element->hasAttribute("path")) {
            // Before texture lists every page element of a type belonged to one texture.
            texture = legacy[type];
            if (!texture) texture = legacy[type] = model->addTexture(type);
            pages.push_back(element);
        } else {
            // The id comes from the element, then from the list's counter, and as a last resort
            // from the textures present: with keys 0 and 4 the next is 5.
            int key = readInt(*element, "id", nextTexture >= 0 ? nextTexture : -1);
            if (key < 0) {
                key = 0;
                for (const auto& existing : model->textures()) key = std::max(key, static_cast<int>(existing->key()) + 1);
            }
            // A repeated key would let the pages of two textures mix in the map below, so it is
            // refused.
            if (model->textureByKey(key)) throw std::runtime_error("Duplicate element keys not allowed");
            texture = model->createTexture(key, type, nullptr);
            if (readBool(*element, "active", false)) model->setActiveTexture(type, key);
            texture->setLabel(element->attribute("label"));
            const auto list = element->findChildren("page");
            pages.assign(list.begin(), list.end());
            if (const DocNode* meta = element->findChild("meta")) texture->setMeta(asset_xml::readMetaElement(*meta));
            MeshModel::readTextureParams(*element, *texture);
            // The counter moves past each key used. If it is 3 and a texture with key 5 appears,
            // the next texture without an id gets 6.
            if (nextTexture >= 0 && nextTexture <= key) nextTexture = key + 1;
        }
        for (const DocNode* page : pages) {
            const std::string path = page->attribute("path");
            if (path.empty()) continue;
            // A page without a number is page 0, which is how the writer stores a texture that has
            // just that page.
            const int index = readInt(*page, "id", 0);
            if (index < 0) throw std::runtime_error("Invalid texture page id: " + std::to_string(index));
            pending.pages[texture->key()][static_cast<std::uint64_t>(index)] = queuedPath(path);
        }
    }
    model->readModelElements(node);
    // Runs after readModelElements, so it sees the model's metadata and parameters in their final
    // state.
    model->moveBuildTextureMeta();
    // The pages are queued under the texture keys chosen above. loadEntries puts them into the
    // model after the mesh.
    models_.push_back(std::move(pending));
    installFrameAsset(frame, object_type::MeshModel, readInt(node, "id", -1), model);
}

// Reads the image positions of the markers in one frame. The strictness differs on purpose between
// the two sides of a projection: an unknown marker is an error, while a position on an unknown
// camera is left out.
void ReadState::readFrameMarkers(const DocNode& node, const std::shared_ptr<Frame>& frame) {
    for (const DocNode* element : node.findChildren("marker")) {
        const int id = readInt(*element, "marker_id", -1);
        if (id == -1) throw std::runtime_error("Missing marker id");
        const auto found = markers_.find(id);
        if (found == markers_.end()) throw std::runtime_error("Invalid marker.marker_id: " + std::to_string(id));
        const auto marker = frame->marker(found->second->key());
        if (!marker) throw null_marker();
        for (const DocNode* location : element->findChildren("location")) {
            const int cameraId = readInt(*location, "camera_id", -1);
            const auto camera = cameras_.find(cameraId);
            if (camera == cameras_.end()) continue;
            Object::key_t cameraKey = camera->second->key();
            // Archives before 1.4.0 name a rig member by its master and its plane.
            if (const int plane = readInt(*location, "plane", -1); plane >= 0) {
                const auto planeCamera = frame->cameraForPlane(cameraKey, plane);
                if (!planeCamera) throw std::runtime_error("Invalid location.plane: " + std::to_string(plane));
                cameraKey = planeCamera->key();
            }
            Marker::Projection projection;
            // A missing "valid" means true. The writer stores an invalid projection without
            // coordinates, and they then read as 0.
            projection.valid = readBool(*location, "valid", true);
            projection.pinned = readBool(*location, "pinned", false);
            projection.x = static_cast<float>(readDouble(*location, "x", 0));
            projection.y = static_cast<float>(readDouble(*location, "y", 0));
            // Stored under the camera's key, or under that of the rig member when a plane was
            // named.
            marker->setProjection(cameraKey, projection);
        }
    }
}

// Reads the oldest form, in which each photo carries its own path, metadata, calibration and pose.
// All photos go into the first frame. The values are gathered from the children first and applied
// afterwards, because some depend on others that may come later in the element.
void ReadState::readPhotoSet(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    for (const DocNode* element : node.children()) {
        if (element->name() != "photo" && element->name() != "camera") continue;
        const int id = readInt(*element, "id", -1);
        if (id == -1) throw std::runtime_error("Missing camera id");
        if (chunk->frameCount() == 0) chunk->addFrame();
        const auto frame = chunk->frameAt(0);
        // The camera gets a fresh key, and the id from the file only leads to it through the map.
        // Ground control, marker positions and projections therefore have to go through cameras_.
        const auto base = chunk->addCamera(nullptr);
        const auto camera = frame->camera(base->key());
        if (!camera) throw null_camera();
        std::string path, contour;
        long long layer = 0;
        bool interior = false, enabled = readBool(*element, "enabled", true);
        Calibration user, refined, optimized;
        bool hasUser = false, hasRefined = false, hasOptimized = false;
        matrix4x4<double> refinedPose, optimizedPose;
        bool hasRefinedPose = false, hasOptimizedPose = false;
        for (const DocNode* child : element->children()) {
            const std::string& name = child->name();
            // The path may stand in its own element or as an attribute of "location", where the
            // layer is found too. The later of the two wins.
            if (name == "path") path = child->text();
            if (name == "location") {
                if (child->hasAttribute("path")) path = child->attribute("path");
                layer = readInt(*child, "image_index", 0);
            }
            if (name == "contour") {
                contour = child->attribute("path");
                // "interior" says that the outlines enclose the masked area. Anything else means
                // that they enclose the area to keep, and loadEntries then inverts the mask.
                interior = child->attribute("strip") == "interior";
            }
            // The value read from the photo element is the default here, so an element without the
            // attribute changes nothing.
            if (name == "flags") enabled = readBool(*child, "active", enabled);
            if (name == "A") {
                double a[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
                parseDoubles(child->text(), a, 9);
                // The text is a 3 by 3 matrix in rows. Its second diagonal entry is the focal
                // length, and the rest is stored relative to it. From 1010 2 2010 / 0 1000 1490 /
                // 0 0 1 come f = 1000, cx = 2010, cy = 1490, b1 = 10 and b2 = 2. The centre is
                // moved to the middle of the image further down.
                user.f = a[4], user.cx = a[2], user.cy = a[5], user.b1 = a[0] - a[4], user.b2 = a[1];
                hasUser = true;
            }
            if (name == "K") {
                double k[4] = {0, 0, 0, 0};
                parseDoubles(child->text(), k, 4);
                user.k1 = k[0], user.k2 = k[1], user.p1 = k[2], user.p2 = k[3];
            }
            if (name == "calibration") {
                const std::string kind = child->attribute("class", "user");
                const Calibration calibration = readCalibrationElement(*child, 1);
                if (kind == "user") user = calibration, hasUser = true;
                if (kind == "refined") refined = calibration, hasRefined = true;
                if (kind == "optimized") optimized = calibration, hasOptimized = true;
            }
            if (name == "transform") {
                matrix4x4<double> matrix;
                // Skips just this child; a pose read earlier stays valid.
                if (!parseDoubles(child->text(), matrix.m, 16)) continue;
                const std::string kind = child->attribute("class", "refined");
                if (kind == "refined") refinedPose = matrix, hasRefinedPose = true;
                if (kind == "optimized") optimizedPose = matrix, hasOptimizedPose = true;
            }
        }
        cameras_[id] = base;
        base->setEnabled(enabled);
        base->setLabel(element->attribute("label"));
        std::uint64_t width = 0, height = 0;
        // Without a path there is no photo, and the size stays 0 by 0. The camera itself is still
        // created, so its id can be referred to.
        if (!path.empty()) {
            auto photo = std::make_shared<Photo>();
            photo->setPath(resolvePhotoPath(path));
            if (layer >= 0) photo->setLayer(static_cast<std::uint64_t>(layer));
            MetaData meta = readLegacyPhotoMeta(*element);
            // The size is kept in the local variables for the calibration and sensor below. It
            // then moves from its short names to the keys that photo metadata uses. A missing
            // value reads as 0.
            width = std::strtoull(meta.value("width").c_str(), nullptr, 10);
            height = std::strtoull(meta.value("height").c_str(), nullptr, 10);
            meta.remove("width");
            meta.remove("height");
            meta.setValue("File/ImageWidth", std::to_string(width));
            meta.setValue("File/ImageHeight", std::to_string(height));
            photo->setMeta(meta);
            camera->setPhoto(photo);
            // The label of the photo replaces the one from the element.
            base->setLabel(photo->label());
        }
        if (!contour.empty()) masks_.push_back({nullptr, camera, queuedPath(contour), interior ? 1 : 0});
        // An optimised calibration takes the place of the refined one whether or not both are
        // present. The poses below follow the same preference.
        if (hasOptimized) refined = optimized, hasRefined = true;
        // Photo calibrations without an image size measure the principal point from the top-left corner.
        for (Calibration* calibration : {&user, &refined})
            if (calibration->width == 0 && calibration->height == 0) {
                // For a photo of 4000 by 3000 pixels, a centre of (2010, 1490) measured from the
                // corner becomes (10, -10) measured from the middle. Calibrations with a size of
                // their own already use that form and are not touched.
                calibration->cx -= static_cast<double>(width) / 2;
                calibration->cy -= static_cast<double>(height) / 2;
                calibration->width = width;
                calibration->height = height;
            }
        // The photo must be in place by now, because the sensor's label is built from its metadata
        // and layer.
        assignLegacySensor(chunk, base, width, height, hasUser ? &user : nullptr, hasRefined ? &refined : nullptr);
        if (hasRefinedPose) base->setTransform(refinedPose);
        if (hasOptimizedPose) base->setTransform(optimizedPose);
    }
}

// Applies the pose and calibration that older archives keep in the alignment part and not with the
// photo. They come as a projection matrix, as a rotation with a translation, or as a calibration
// element; a later child overrides an earlier one.
void ReadState::readStructureCamera(const DocNode& node) {
    const int id = readInt(node, "photo", readInt(node, "photo_id", -1));
    if (id == -1) throw std::runtime_error("Missing camera id");
    const auto found = cameras_.find(id);
    if (found == cameras_.end()) throw std::runtime_error("Invalid camera id");
    const auto camera = found->second;
    const auto sensor = camera->sensor();
    // The calibration is stored on the sensor, and the image size comes from it too, so a camera
    // without a sensor cannot be handled.
    if (!sensor) throw null_sensor();
    Calibration calibration(1, sensor->width(), sensor->height());
    calibration.f = 0;
    matrix4x4<double> pose;
    for (double& v : pose.m) v = 0;
    double R[9] = {0}, t[3] = {0};
    bool hasR = false, hasT = false;
    // Reads as many numbers as the text offers. Reading stops at the first that fails, and the
    // rest stay 0, so the arrays never hold undefined values.
    const auto numbers = [](const DocNode& child, double* values, std::size_t count) {
        std::istringstream in(child.text());
        in.imbue(std::locale::classic());
        for (std::size_t i = 0; i < count; ++i) values[i] = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (!(in >> values[i])) break;
    };
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "P") {
            double P[12], K[9], rotation[9], c[3];
            numbers(*child, P, 12);
            // The matrix is split into intrinsics, rotation and camera centre. The rotation leads
            // from world to camera, while the stored pose leads from camera to world, so it is
            // transposed and the centre becomes the translation column.
            decomposeProjectionMatrix(P, K, rotation, c);
            // P is known up to scale: the intrinsic matrix is taken with K[2][2] = 1.
            if (K[8] != 0)
                for (double& v : K) v /= K[8];
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) pose.m[r * 4 + k] = rotation[k * 3 + r];
                pose.m[r * 4 + 3] = c[r];
            }
            pose.m[15] = 1;
            const double w = static_cast<double>(calibration.width), h = static_cast<double>(calibration.height);
            // As for photo sets, the values are made relative to the focal length and the middle
            // of the image. For 4000 by 3000 pixels, a K of 1010 2 2010 / 0 1000 1490 / 0 0 1
            // gives f = 1000, cx = 10, cy = -10, b1 = 10 and b2 = 2.
            calibration.f = K[4];
            calibration.cx = K[2] - w / 2;
            calibration.cy = K[5] - h / 2;
            calibration.b1 = K[0] - K[4];
            calibration.b2 = K[1];
        } else if (name == "K") {
            double k[4];
            numbers(*child, k, 4);
            calibration.k1 = k[0], calibration.k2 = k[1], calibration.p2 = k[2], calibration.p1 = k[3];
        } else if (name == "R") {
            numbers(*child, R, 9);
            hasR = true;
        } else if (name == "t") {
            numbers(*child, t, 3);
            hasT = true;
        } else if (name == "calibration") {
            // Replaces the whole calibration, including what was taken from the projection matrix
            // before it.
            calibration = readCalibrationElement(*child, sensor->type());
        }
    }
    // Waits until the loop is over, since the two parts may come in either order and one alone
    // gives no pose. The inverse of "R x + t" has the rotation R transposed and the translation -R
    // transposed times t; with no rotation and t = (1, 2, 3) the camera stands at (-1, -2, -3).
    if (hasR && hasT) {
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) pose.m[r * 4 + k] = R[k * 3 + r];
            pose.m[r * 4 + 3] = -(R[0 * 3 + r] * t[0] + R[1 * 3 + r] * t[1] + R[2 * 3 + r] * t[2]);
        }
        for (int k = 0; k < 3; ++k) pose.m[12 + k] = 0;
        pose.m[15] = 1;
    }
    camera->setTransform(pose);
    // Set on the sensor and not on the camera. When several cameras share a sensor, the last one
    // read decides.
    sensor->setCalibration(calibration);
}

// Reads the reference values and accuracies that older layouts keep together in one element. The
// cameras, markers and scale bars must exist already. A record replaces the whole reference of its
// object and is not merged with an earlier one.
void ReadState::readGroundControl(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    // Starts from the chunk's present values, so accuracies the archive does not mention keep
    // them.
    ChunkAccuracy accuracy = chunk->accuracy();
    const auto setAccuracy = [&](const std::string& name, double value) {
        if (name == "accuracy_tiepoints") accuracy.tiepoint = value;
        // The element holds one number per kind, which is spread over the three axes. The writer
        // stores the first axis only.
        if (name == "accuracy_cameras") accuracy.cameraLocation = vector3<double>{value, value, value};
        if (name == "accuracy_markers") accuracy.markerLocation = vector3<double>{value, value, value};
        if (name == "accuracy_scalebars") accuracy.scalebar = value;
        if (name == "accuracy_projections") accuracy.markerProjection = value;
    };
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "record") {
            const int photoId = readInt(*child, "photo_id", -1);
            // Here "camera_id" wins and "photo_id" is the fallback, the other way round than in
            // the projections.
            const int cameraId = readInt(*child, "camera_id", photoId);
            const int markerId = readInt(*child, "marker_id", -1);
            const int scalebarId = readInt(*child, "scalebar_id", -1);
            const bool enabled = readBool(*child, "enabled", true);
            const bool hasLocation = child->hasAttribute("x") || child->hasAttribute("y") || child->hasAttribute("z");
            const bool hasRotation =
                child->hasAttribute("yaw") || child->hasAttribute("pitch") || child->hasAttribute("roll");
            const vector3<double> location{readDouble(*child, "x", 0), readDouble(*child, "y", 0), readDouble(*child, "z", 0)};
            const vector3<double> rotation{readDouble(*child, "yaw", 0), readDouble(*child, "pitch", 0),
                                           readDouble(*child, "roll", 0)};
            // Ids that name nothing of this chunk are ignored, as the releases that wrote them did.
            if (const auto camera = cameras_.find(cameraId); cameraId >= 0 && camera != cameras_.end()) {
                CameraBase::Reference reference;
                // The single "enabled" value of a record goes to each part that is present. A part
                // that is absent keeps the defaults of the new reference.
                if (hasLocation) reference.location = location, reference.hasLocation = true, reference.locationEnabled = enabled;
                if (hasRotation) reference.rotation = rotation, reference.hasRotation = true, reference.rotationEnabled = enabled;
                camera->second->setReference(reference);
            }
            if (const auto marker = markers_.find(markerId); markerId >= 0 && marker != markers_.end()) {
                MarkerBase::Reference reference;
                if (hasLocation) reference.location = location, reference.hasLocation = true;
                reference.enabled = enabled;
                marker->second->setReference(reference);
            }
            if (const auto bar = scalebars_.find(scalebarId); scalebarId >= 0 && bar != scalebars_.end()) {
                ScalebarBase::Reference reference;
                const double distance = readDouble(*child, "d", -1);
                // The distance counts only when the attribute is there and is not negative, as in
                // readScalebars.
                if (child->hasAttribute("d") && distance >= 0) reference.distance = distance, reference.distancePresent = true;
                reference.enabled = enabled;
                bar->second->setReference(reference);
            }
        } else if (name == "param") {
            // The oldest form has its accuracies as "param" children directly here, the later one
            // inside "settings". Names that are not among the five known ones are ignored.
            setAccuracy(child->attribute("name"), readDouble(*child, "value", 0));
        } else if (name == "settings") {
            for (const DocNode* property : child->children())
                if (property->name() == "property" || property->name() == "param" || property->name() == "meta")
                    setAccuracy(property->attribute("name"), readDouble(*property, "value", 0));
        }
    }
    chunk->setAccuracy(accuracy);
}

// Gives a camera without a sensor one that it can share with similar cameras. Cameras share when
// size, label and calibrations agree, so a set of photos from one camera and lens ends up with one
// sensor and not one each.
void ReadState::assignLegacySensor(const std::shared_ptr<Chunk>& chunk, const std::shared_ptr<CameraBase>& camera,
                                   std::uint64_t width, std::uint64_t height, const Calibration* user,
                                   const Calibration* adjusted) {
    // A camera that already has a sensor is left alone, so the call may be repeated.
    if (!chunk || !camera || camera->sensor()) return;
    std::string label;
    // The label is built from the photo in the first frame and serves as a key for the comparison
    // below. Without such a photo it stays empty, and the cameras are then told apart by size and
    // calibration.
    if (chunk->frameCount() != 0)
        if (const auto frameCamera = chunk->frameAt(0)->camera(camera->key()))
            if (const auto photo = frameCamera->photo()) {
                const MetaData meta = photo->meta();
                label = meta.value("Exif/Model");
                // These two models store a left and a right image as layers of one file. The
                // suffix keeps the two lenses on separate sensors although model, size and focal
                // length are the same.
                if (label == "FinePix REAL 3D W1" || label == "FinePix REAL 3D W3") {
                    if (photo->layer() == 0) label += " L";
                    if (photo->layer() == 1) label += " R";
                }
                // The focal length separates lenses, or zoom settings, of one model. Model "X" at
                // 24 gives "X (24 mm)"; without a model the label is just "24 mm", and without
                // either it is "unknown".
                const double focal = photo->focalLength();
                if (focal != 0) {
                    std::ostringstream out;
                    out.imbue(std::locale::classic());
                    out << static_cast<float>(focal) << " mm";
                    label = label.empty() ? out.str() : label + " (" + out.str() + ")";
                }
                if (label.empty()) label = "unknown";
            }
    for (const auto& sensor : chunk->sensorList(0)) {
        if (sensor->type() != 1 || sensor->width() != width || sensor->height() != height || sensor->label() != label)
            continue;
        // A calibration rules a sensor out only when both sides have one and they differ. A sensor
        // without one is accepted and takes over that of the camera, so cameras with and without
        // calibration can share it.
        if (user && sensor->hasUserCalibration() && !(sensor->userCalibration() == *user)) continue;
        if (adjusted && sensor->hasCalibration() && !(sensor->storedCalibration() == *adjusted)) continue;
        if (user) sensor->setUserCalibration(*user);
        if (adjusted) sensor->setCalibration(*adjusted);
        camera->setSensor(sensor);
        return;
    }
    // No sensor fitted. The new one carries the values that later cameras are compared with.
    const auto sensor = chunk->addSensor(nullptr);
    sensor->setSize(width, height);
    sensor->setType(1);
    sensor->setLabel(label);
    if (user) sensor->setUserCalibration(*user);
    if (adjusted) sensor->setCalibration(*adjusted);
    camera->setSensor(sensor);
}

// Reads the per-frame entries that older layouts keep under each camera. The position of an entry
// in the list is the number of its frame, so the index advances for empty entries too.
void ReadState::readLegacyCameraFrames(const DocNode& node, const std::shared_ptr<CameraBase>& base,
                                       const std::shared_ptr<Chunk>& chunk) {
    std::size_t index = 0;
    for (const DocNode* element : node.findChildren("frame")) {
        // The first camera with entries creates the frames; the following ones find them. A camera
        // with more entries than those before it adds the missing frames.
        const auto frame = ensureFrameAt(chunk, index++);
        const auto camera = frame->camera(base->key());
        if (!camera) throw null_camera();
        // The depth map is only gathered in the loop and attached once after it, because a later
        // "depth" element may replace it.
        std::shared_ptr<DepthMap> depthMap;
        std::string depthPath;
        for (const DocNode* child : element->children()) {
            const std::string path = child->attribute("path");
            if (child->name() == "image" || child->name() == "photo") {
                auto photo = std::make_shared<Photo>();
                photo->setPath(resolvePhotoPath(path));
                const int layer = readInt(*child, "layer", 0);
                if (layer >= 0) photo->setLayer(static_cast<std::uint64_t>(layer));
                const MetaData meta = readMeta(*child);
                if (meta.size() != 0) photo->setMeta(meta);
                camera->setPhoto(photo);
            } else if (child->name() == "mask" && !path.empty()) {
                masks_.push_back({nullptr, camera, queuedPath(path)});
            } else if (child->name() == "thumbnail" && !path.empty()) {
                thumbnails_.push_back({camera, queuedPath(path)});
            } else if (child->name() == "depth") {
                // A later "depth" replaces an earlier one and keeps its path when it names none.
                depthPath = child->attribute("path", depthPath);
                depthMap = std::make_shared<DepthMap>();
                if (const DocNode* calibration = child->findChild("calibration"))
                    depthMap->calibration = readCalibrationElement(*calibration, base->sensorType());
            }
        }
        if (depthMap) {
            // The frame's depth maps are shared by all its cameras, so the set is created by the
            // first camera that needs it and extended by the others.
            auto depthMaps = frame->depthMaps();
            if (!depthMaps) {
                depthMaps = std::make_shared<DepthMaps>();
                frame->setDepthMaps(depthMaps);
            }
            // This layout has a single depth map per camera, which is level 0.
            depthMaps->setDepthMap(camera->key(), 0, depthMap);
            if (!depthPath.empty()) depthMaps_.push_back({depthMap, queuedPath(depthPath)});
        }
    }
}

// Reads depth maps, point clouds and models from the layout that has one element per kind with a
// "frame" child per frame. The children are matched to the frames by position and are otherwise
// read like the frame elements of later versions.
void ReadState::readChunkProducts(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name != "depth_maps" && name != "dense_cloud" && name != "model") continue;
        if (name == "model") {
            readChunkModel(*child, chunk);
            // Models have an extra form without "frame" children, so they are left to
            // readChunkModel.
            continue;
        }
        std::size_t index = 0;
        for (const DocNode* element : child->findChildren("frame")) {
            const auto frame = ensureFrameAt(chunk, index++);
            if (name == "depth_maps") readDepthMaps(*element, frame);
            if (name == "dense_cloud") readPointCloud(*element, frame);
        }
    }
}

// Reads the chunk-wide tie points of archives before frames. The entry is marked as combined, so
// that loadEntries uses the importer that also returns the frame of each track, and
// installTiePoints can divide the result.
void ReadState::readChunkTiePoints(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    PendingTiePoints pending;
    // The first frame serves when the data does not say which frame each track belongs to.
    pending.frame = ensureFrameAt(chunk, 0);
    pending.chunk = chunk;
    pending.combined = true;
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        const std::string path = child->attribute("path");
        if (name == "tracks" && !path.empty()) {
            pending.tracks = queuedPath(path);
        } else if (name == "points" && !path.empty()) {
            // This layout knows no components, so the points go to the active one.
            pending.points[chunk->activeComponentKey()] = queuedPath(path);
        } else if (name == "projections") {
            const int cameraId = readInt(*child, "photo_id", readInt(*child, "camera_id", -1));
            if (cameraId < 0) throw std::runtime_error("Missing camera id");
            const auto found = cameras_.find(cameraId);
            if (found == cameras_.end())
                throw std::runtime_error("Invalid projections.camera_id: " + std::to_string(cameraId));
            ProjectionKey key;
            key.owner = ObjectKey{object_type::Camera, found->second->key()};
            // The layout gives no keypoint type, so a fixed value is used.
            key.keypointType = 1;
            if (!path.empty()) pending.projections[key] = queuedPath(path);
        } else if (name == "meta") {
            pending.meta = asset_xml::readMetaElement(*child);
        }
    }
    // As for frames, an entry without tracks and points is dropped together with its projections.
    if (!pending.tracks.empty() || !pending.points.empty()) tiePoints_.push_back(std::move(pending));
}

// The combined form of older archives may carry the frame of every track: the tie points are split over
// the frames they name; tracks of frames the chunk does not have are dropped.
void ReadState::installTiePoints(const PendingTiePoints& pending, const std::shared_ptr<TiePoints>& tiePoints,
                                 const std::vector<std::int32_t>& trackFrames) {
    const auto tracks = tiePoints->tracks();
    // Without tracks the count is 0, the loop below adds nothing, and the set goes to the frame
    // noted in the entry.
    const std::uint64_t count = tracks ? tracks->trackCount() : 0;
    std::map<std::int32_t, std::vector<std::uint32_t>> byFrame;
    // The frame numbers are used only when there is exactly one per track; otherwise they cannot
    // be matched to the tracks. For {0, 0, 2} the result is frame 0 with tracks 0 and 1, and frame
    // 2 with track 2.
    if (pending.combined && pending.chunk && trackFrames.size() == count)
        for (std::uint64_t t = 0; t < count; ++t)
            byFrame[trackFrames[static_cast<std::size_t>(t)]].push_back(static_cast<std::uint32_t>(t));
    if (byFrame.empty()) {
        pending.frame->setTiePoints(tiePoints);
        return;
    }
    // With one frame there is nothing to divide, so the set is installed as it is and no tracks
    // are copied.
    if (byFrame.size() == 1) {
        const std::int32_t index = byFrame.begin()->first;
        // A frame number is never a reason to create frames: the frames come from the camera entries.
        if (index >= 0 && static_cast<std::size_t>(index) < pending.chunk->frameCount())
            pending.chunk->frameAt(static_cast<std::size_t>(index))->setTiePoints(tiePoints);
        return;
    }
    for (const auto& [index, list] : byFrame) {
        if (index < 0 || static_cast<std::size_t>(index) >= pending.chunk->frameCount()) continue;
        // The extracted part is not installed directly. It is copied into a new set, because its
        // projection lists may be empty and the copy can leave those out.
        const auto part = TiePoints::extractTracks(tiePoints, list);
        // A camera seen in other frames only keeps no empty projection list here.
        auto kept = std::make_shared<TiePoints>();
        kept->copyMetaFrom(*part);
        kept->setBands(part->bands());
        kept->setDataType(part->dataType());
        kept->setTracks(part->tracks());
        for (const auto component : part->componentKeys()) kept->setComponentPoints(component, part->componentPoints(component));
        for (const ProjectionKey& key : part->projectionKeys()) {
            const auto projections = part->projections(key, false, nullptr);
            if (projections && !projections->records.empty()) kept->setProjections(key, projections);
        }
        pending.chunk->frameAt(static_cast<std::size_t>(index))->setTiePoints(kept);
    }
}

void ReadState::readChunkModel(const DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    // The oldest archives keep the model of the first frame in the element itself.
    if (node.hasChild("mesh")) {
        readModel(node, ensureFrameAt(chunk, 0));
        return;
    }
    std::size_t index = 0;
    // An empty "frame" element has no mesh, so readModel returns at once, but the index still
    // moves on and the later models meet their frames.
    for (const DocNode* element : node.findChildren("frame")) readModel(*element, ensureFrameAt(chunk, index++));
}

// Opens the queued members and fills the objects that are already in the staged frames. Masks come
// after the cameras have their size, and the container is read one member at a time. A member that
// cannot be decoded throws, which ends the whole read.
void ReadState::loadEntries(ZipReader& zip, const ProgressCallback& progress) {
    // The total starts at 1, so the division below is valid for an archive without any data
    // members.
    std::uint64_t total = 1, done = 0;
    // A missing member counts as 0 bytes both in the total and when it is reported, so the two
    // sums agree.
    const auto sizeOf = [&](const std::string& name) { return zip.contains(name) ? zip.size(name) : 0; };
    for (const auto& entry : images_) total += sizeOf(entry.path);
    for (const auto& entry : masks_) total += sizeOf(entry.path);
    for (const auto& entry : thumbnails_) total += sizeOf(entry.path);
    for (const auto& entry : depthMaps_) total += sizeOf(entry.path);
    for (const auto& entry : pointClouds_) total += sizeOf(entry.path);
    for (const auto& entry : trajectories_) total += sizeOf(entry.path);
    for (const auto& entry : models_) {
        total += sizeOf(entry.mesh);
        for (const auto& pages : entry.pages)
            for (const auto& page : pages.second) total += sizeOf(page.second);
    }
    for (const auto& pending : tiePoints_) {
        total += sizeOf(pending.tracks);
        for (const auto& entry : pending.points) total += sizeOf(entry.second);
        for (const auto& entry : pending.projections) total += sizeOf(entry.second);
    }
    // Called after each member, which makes this the regular place where a request to stop takes
    // effect.
    const auto report = [&](const std::string& name) {
        done += sizeOf(name);
        progress.progress(100.0 * static_cast<double>(done) / static_cast<double>(total));
        progress.checkAbort();
    };
    // A member named in doc.xml but missing from the container leaves that product without data.
    const auto bytesOf = [&](const std::string& name, shared_buffer& out) {
        if (!zip.contains(name)) return false;
        std::string data;
        zip.readMember(name, data);
        out = shared_buffer(data.data(), data.size());
        return true;
    };
    for (const auto& entry : images_) {
        shared_buffer bytes;
        if (bytesOf(entry.path, bytes)) {
            const auto frame = entry.camera->frame();
            if (!frame) throw null_frame();
            // The frame's image set is created when the first image needs it, so a frame without
            // images gets none.
            auto images = frame->images();
            if (!images) {
                images = std::make_shared<Images>();
                frame->setImages(images);
            }
            images->setImage(entry.camera->key(), bytes);
        }
        report(entry.path);
    }
    for (const auto& entry : masks_) {
        shared_buffer bytes;
        if (bytesOf(entry.path, bytes)) {
            const auto frame = entry.camera->frame();
            if (!frame) throw null_frame();
            // Masks are stored as PNG images or, in the oldest layout, as text with outlines.
            // Anything not named ".png" is taken as outlines and drawn at the size of the camera.
            if (entryExtension(entry.path) != ".png") {
                const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                bytes = contourMask(readContourFile(text, entry.path), entry.camera->width(), entry.camera->height(),
                                    entry.path);
                // contourMask marks the inside as masked. When the outlines enclose the part to
                // keep, the result is turned round.
                if (entry.inside == 0) bytes = invertMask(bytes);
            }
            // The entry may name the set it belongs to; otherwise the frame's current set is used,
            // or a new one is made for it. Masks of one frame thus come together in a single
            // object.
            auto masks = entry.masks ? entry.masks : frame->masks();
            if (!masks) {
                masks = std::make_shared<Masks>();
                frame->setMasks(masks);
            }
            masks->setMask(entry.camera->key(), bytes);
        }
        report(entry.path);
    }
    for (const auto& pending : tiePoints_) {
        auto tiePoints = std::make_shared<TiePoints>();
        // Opens a member as a stream, lets the given function decode it and closes it before the
        // next is opened. A missing member is passed over, while one that fails to decode is an
        // error with its name.
        const auto member = [&](const std::string& name, const auto& import) {
            if (!zip.contains(name)) return;
            std::istream& in = zip.openMember(name);
            if (!import(in)) throw std::runtime_error("Can't load tie points: " + name);
            zip.closeMember();
            report(name);
        };
        if (!pending.tracks.empty())
            member(pending.tracks, [&](std::istream& in) {
                auto tracks = std::make_shared<TiePoints::Tracks>();
                if (!tracks_import_ply(tracks.get(), ProgressCallback(), in)) return false;
                tiePoints->setTracks(tracks);
                return true;
            });
        // Filled by the importer of the combined form only. For the other form it stays empty, and
        // installTiePoints then uses the frame in the entry.
        std::vector<std::int32_t> trackFrames;
        // The captures give `component`, and below `key`, a variable of their own, because a
        // lambda cannot portably capture a name from a structured binding before C++20.
        for (const auto& [component, name] : pending.points)
            member(name, [&, component = component](std::istream& in) {
                if (pending.combined)
                    return combined_tracks_import_ply(tiePoints.get(), ProgressCallback(), in,
                                                      static_cast<std::uint32_t>(component), &trackFrames);
                // The points are stored in the set only after they were read completely.
                auto points = std::make_shared<TiePoints::Points>();
                if (!points_import_ply(points.get(), ProgressCallback(), in)) return false;
                tiePoints->setComponentPoints(component, points);
                return true;
            });
        for (const auto& [key, name] : pending.projections)
            member(name, [&, key = key](std::istream& in) {
                auto projections = std::make_shared<TiePoints::Projections>();
                if (!projections_import_ply(projections.get(), in)) return false;
                tiePoints->setProjections(key, projections);
                return true;
            });
        // Type, bands and metadata come from the XML and are applied after the members, so they
        // win over anything the import has set. They must precede installTiePoints, which copies
        // them to the part of each frame.
        if (pending.dataType >= 0) tiePoints->setDataType(static_cast<DataType>(pending.dataType));
        if (!pending.bands.empty()) tiePoints->setBands(pending.bands);
        if (pending.meta.size() != 0) tiePoints->setMeta(pending.meta);
        installTiePoints(pending, tiePoints, trackFrames);
    }
    for (const auto& entry : depthMaps_) {
        // The image is kept in its encoded form; only the bytes are moved into the object that the
        // frame's depth maps already hold.
        if (zip.contains(entry.path)) zip.readMember(entry.path, entry.object->depthData);
        report(entry.path);
    }
    for (const auto& entry : pointClouds_) {
        if (zip.contains(entry.path)) {
            auto tile = std::make_shared<PointCloud::Tile>();
            zip.readMember(entry.path, tile->data);
            // The whole member becomes a single tile. The statistics are then computed from it,
            // which also shows whether the data can be read. An error there is passed on with the
            // name of the member, which the original message would lack.
            entry.object->addTile(tile);
            try {
                entry.object->updateStatistics(ProgressCallback());
            } catch (const std::exception& error) {
                throw std::runtime_error("Can't load point cloud: " + entry.path + ": " + error.what());
            }
        }
        report(entry.path);
    }
    for (const auto& entry : trajectories_) {
        if (zip.contains(entry.path)) {
            auto data = std::make_shared<TrajectoryData>();
            std::istream& in = zip.openMember(entry.path);
            if (!trajectory_import_ply(data.get(), ProgressCallback(), in))
                throw std::runtime_error("Can't load trajectory: " + entry.path);
            zip.closeMember();
            // The mask read from doc.xml survives the positions.
            const auto mask = entry.object->mask();
            entry.object->setPositions(data);
            entry.object->setMask(mask);
        }
        report(entry.path);
    }
    for (const auto& entry : models_) {
        // Without its mesh a model keeps no data, and its pages are not looked at.
        if (entry.mesh.empty() || !zip.contains(entry.mesh)) continue;
        const MeshModelServices services = meshModelServices();
        // The extension chooses the mesh reader: ".drc" is Draco, anything else PLY. The length is
        // tested first because compare() would otherwise be given a start beyond the name.
        const bool draco = entry.mesh.size() >= 4 && entry.mesh.compare(entry.mesh.size() - 4, 4, ".drc") == 0;
        const auto& readMesh = draco ? services.readDraco : services.readPly;
        auto mesh = std::make_shared<Mesh>();
        std::istream& in = zip.openMember(entry.mesh);
        // The reader may be absent from the services, and calling an empty function would throw an
        // error that says nothing about the model.
        if (!readMesh || !readMesh(*mesh, in, ProgressCallback())) throw std::runtime_error("Can't load model");
        zip.closeMember();
        // The mesh goes in before the texture pages, which are then added to a model that has its
        // data.
        entry.model->setData(mesh);
        report(entry.mesh);
        for (const auto& [key, pages] : entry.pages)
            for (const auto& [page, name] : pages) {
                shared_buffer bytes;
                // A page that is missing from the archive leaves the texture without that page;
                // the model is kept.
                if (bytesOf(name, bytes)) entry.model->setTexturePage(key, page, bytes);
                report(name);
            }
        entry.model->statistics();
    }
    for (const auto& entry : thumbnails_) {
        shared_buffer bytes;
        if (bytesOf(entry.path, bytes)) {
            const auto frame = entry.camera->frame();
            if (!frame) throw null_frame();
            auto thumbnails = frame->thumbnails();
            // The reader makes the asset a thumbnail needs rather than dropping the thumbnail.
            if (!thumbnails) {
                thumbnails = std::make_shared<Thumbnails>();
                frame->setThumbnails(thumbnails);
            }
            thumbnails->setThumbnail(entry.camera->key(), bytes);
        }
        report(entry.path);
    }
    // Models without a mesh are left without a report, so the sum may end below the total. The
    // final call brings the display to its end.
    progress.progress(100);
}

// Replaces the content of the document by the staged chunks. It must be called once, after read()
// has returned without an exception, since nothing here can bring the cleared chunks back.
void ReadState::install() {
    const auto previous = document_->setFlag(true);
    document_->clear();
    for (const auto& chunk : chunks_) document_->insertChunk(chunk);
    // The counter lies above each staged key, so chunks created later cannot clash with those of
    // the archive.
    document_->setNextChunkKey(nextChunkKey_);
    // Three sources in rising order of weight: the first chunk when nothing else is known, the
    // "active_id" of the list, and a chunk that was itself marked as active.
    Object::key_t active = activeChunkKey_;
    if (activeChunk_) active = activeChunk_->key();
    if (active == kNoKey && !chunks_.empty()) active = chunks_.front()->key();
    document_->setActiveChunkKey(active);
    document_->setMeta(documentMeta_);
    // The flag is put back before the change is announced, so listeners see the document in its
    // normal state and with all chunks in place.
    document_->setFlag(previous);
    document_->notifyChanged(workspace_flags::Chunks);
}

// =====================================================================================================
// Writing.

WriteState::WriteState(std::shared_ptr<Workspace> document, std::string path)
    : document_(std::move(document)), path_(std::move(path)) {}

// Gives the number under which the XML knows an object. An unknown key is an error, so a reference
// to something that is not in the tables cannot be written by accident.
std::string WriteState::id(const std::string& kind, Object::key_t key) const {
    const auto table = ids_.find(kind);
    if (table != ids_.end()) {
        const auto found = table->second.find(key);
        if (found != table->second.end()) return std::to_string(found->second);
    }
    throw std::runtime_error("Invalid " + kind + " key: " + std::to_string(key));
}

// Fills the tables for one chunk. From 1.1.0 the id is the key; before that it is the position in
// the list. Cameras with the keys 3, 7 and 9 become 3, 7, 9 or 0, 1, 2. Cameras that are left out
// later still use up a position, so the written ids may have gaps.
void WriteState::buildIds(const std::shared_ptr<Chunk>& chunk) {
    // The tables are valid for one chunk. The queued members need no ids any more, so the next
    // chunk may overwrite them.
    ids_.clear();
    const bool byKey = !before(v1_1_0);
    const auto fill = [&](const std::string& kind, const auto& list) {
        auto& table = ids_[kind];
        int position = 0;
        for (const auto& object : list) table[object->key()] = byKey ? object->key() : position++;
    };
    fill("sensor", chunk->sensorList(0));
    fill("component", chunk->components(0));
    fill("camera_group", chunk->cameraGroups(0));
    fill("camera", chunk->cameras(0));
    fill("marker_group", chunk->markerGroups(0));
    fill("marker", chunk->markers(0));
    fill("scalebar_group", chunk->scalebarGroups(0));
    fill("scalebar", chunk->scalebars(0));
    fill("frame", chunk->frames());
}

// A photo path is written relative to the archive, so that both can be moved together. It stays as
// it is when absolute paths were asked for, for web addresses, and when no relative form exists.
std::string WriteState::photoPath(const std::string& path) const {
    if (path.empty() || absolutePaths || filesystem::isHttpUrl(path)) return path;
    const std::string relative = filesystem::relativePath(path, path_, false);
    return relative.empty() ? path : relative;
}

// Stores bytes for the second pass and returns the name to write in the XML. Each kind has one
// counter for the whole archive, so names such as "mask0.png" and "mask1.png" do not repeat
// between frames or chunks.
std::string WriteState::queue(std::vector<PendingBytesEntry>& list, int& counter, const std::string& prefix,
                              const shared_buffer& bytes) {
    std::string extension = imageFormatExtension(detectImageFormat(bytes));
    // Bytes of no known format still need a name with an extension: readers pick forms by it.
    if (extension.empty()) extension = ".bin";
    const std::string name = prefix + std::to_string(counter++) + extension;
    list.push_back({bytes, name});
    return name;
}

void WriteState::writeChunks(DocNode& root) {
    DocNode* parent = &root;
    // Before 1.1.0 the chunks stand directly under the root and the counter and active key have no
    // place; each chunk then marks itself as active.
    if (!before(v1_1_0)) {
        parent = root.addChild("chunks");
        parent->setAttribute("next_id", std::to_string(document_->nextChunkKey()));
        if (document_->activeChunkKey() != kNoKey)
            parent->setAttribute("active_id", std::to_string(document_->activeChunkKey()));
    }
    const auto chunks = chunkKeys.empty() ? document_->chunks() : document_->chunksByKeys(chunkKeys);
    for (const auto& chunk : chunks) writeChunk(*parent, chunk);
    asset_xml::writeMetaElement(root, document_->meta());
}

// Writes one chunk in the layout of the target version. The older forms are not just shorter:
// before 1.1.0 the content of the frames is spread over the cameras, the markers and chunk-level
// elements, so exactly one of the two sets of calls below runs for each part.
void WriteState::writeChunk(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    // 0.8.5 spells its flags "yes" and "no", later versions "true" and "false"; readBool
    // understands both.
    const auto yesNo = [&](bool value) { return only(v0_8_5) ? (value ? "yes" : "no") : (value ? "true" : "false"); };
    DocNode* node = parent.addChild("chunk");
    if (!before(v1_1_0)) node->setAttribute("id", std::to_string(chunk->key()));
    node->setAttribute("label", chunk->label());
    if (before(v1_1_0)) node->setAttribute("active", yesNo(document_->activeChunkKey() == chunk->key()));
    node->setAttribute("enabled", yesNo(chunk->enabled()));
    // Must come before any element is written, because each of them takes its ids from these
    // tables.
    buildIds(chunk);
    // In 0.8.5 the photo set takes the place of sensors and cameras. 0.9.0 has cameras but no
    // sensor list, so the camera elements leave out their sensor ids there as well.
    if (only(v0_8_5)) writePhotoSet(*node, chunk);
    if (!only(v0_8_5) && !only(v0_9_0)) writeSensors(*node, chunk);
    if (!before(v1_7_0)) writeComponents(*node, chunk);
    if (!only(v0_8_5)) writeCameras(*node, chunk);
    if (markers && !chunk->markers(0).empty()) writeMarkers(*node, chunk);
    if (markers && !chunk->scalebars(0).empty()) writeScalebars(*node, chunk);
    ProjectDump dump;
    dump.setTargetVersion(version);
    // Here the first version of each list counts. An earlier reader would find no use for it, and
    // the products themselves are then written without their keys.
    for (const ArchiveAssetList& list : kArchiveAssetLists)
        if (!before(list.since)) doc_xml::writeAssetGroups(dump, *node, *chunk, list.typeId);
    if (!before(v1_1_0)) writeFrames(*node, chunk);
    if (!before(v1_5_0)) doc_xml::writeChunkCameraTracks(dump, *node, *chunk);
    // These three carry what has no place in the older cameras: tie points of all frames in one
    // set, products per frame, and references with accuracies.
    if (before(v1_1_0)) writeChunkTiePoints(*node, chunk);
    if (before(v1_1_0)) writeChunkProducts(*node, chunk);
    if (before(v1_1_0)) writeGroundControl(*node, chunk);
    writeTransformElement(*node, chunk->transform());
    if (const CoordinateSystem crs = chunk->crs(); crs.isValid()) node->addChild("reference", crs.wkt());
    if (regionSet(chunk->region())) asset_xml::writeRegionElement(*node, chunk->region());
    asset_xml::writeMetaElement(*node, chunk->meta());
}

// Writes the sensors, with the members of a rig either as sensors with a "master_id" or, before
// 1.4.0, as planes inside the master. readSensors takes both.
void WriteState::writeSensors(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    const auto sensors = chunk->sensorList(0);
    if (sensors.empty()) return;
    DocNode* list = parent.addChild("sensors");
    if (!before(v1_1_0)) list->setAttribute("next_id", std::to_string(chunk->nextKeys().sensors));
    ProjectDump dump;
    dump.setTargetVersion(version);
    // The shared content writer gives "id" the sensor key; the element carries the archive id.
    const auto content = [&](DocNode& element, const Sensor& sensor) {
        element.setAttribute("id", id("sensor", sensor.key()));
        element.setAttribute("label", sensor.label());
        doc_xml::writeSensorElement(dump, element, sensor);
        element.setAttribute("id", id("sensor", sensor.key()));
    };
    for (const auto& sensor : sensors) {
        const bool slave = sensor->masterKey() != sensor->key();
        // In the plane form slaves are written with their master, so an element of their own would
        // define them twice.
        if (before(v1_4_0) && slave) continue;
        DocNode* node = list->addChild("sensor");
        const auto planes = sensor->planes();
        // A lone sensor has its content directly in the element, which the reader treats as a
        // single plane.
        if (!before(v1_4_0) || planes.size() < 2) {
            content(*node, *sensor);
            if (slave) node->setAttribute("master_id", id("sensor", sensor->masterKey()));
        } else {
            node->setAttribute("id", id("sensor", sensor->key()));
            node->setAttribute("label", sensor->label());
            for (const auto& plane : planes) content(*node->addChild("plane"), *plane);
        }
        if (!slave && !before(v1_2_0)) doc_xml::writeAntennaElement(*node, sensor->antenna());
    }
}

void WriteState::writeComponents(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    const auto components = chunk->components(0);
    if (components.empty()) return;
    DocNode* list = parent.addChild("components");
    list->setAttribute("next_id", std::to_string(chunk->nextKeys().components));
    if (chunk->activeComponentKey() != kNoKey)
        list->setAttribute("active_id", std::to_string(chunk->activeComponentKey()));
    for (const auto& component : components) {
        DocNode* node = list->addChild("component");
        node->setAttribute("id", id("component", component->key()));
        node->setAttribute("label", component->label());
        writeTransformElement(*node, component->transform());
        if (regionSet(component->region())) asset_xml::writeRegionElement(*node, component->region());
    }
}

// Writes the shared properties of each camera. Before 1.1.0 the entries of its frames are nested
// here too, since there is no separate list of frames. Groups come first, so that their elements
// exist when the cameras are placed in them.
void WriteState::writeCameras(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    DocNode* list = parent.addChild("cameras");
    // The nodes belong to the tree, and the map only points at them; it is used while this list is
    // built.
    std::map<Object::key_t, DocNode*> groups;
    if (!before(v1_1_0)) {
        list->setAttribute("next_id", std::to_string(chunk->nextKeys().cameras));
        list->setAttribute("next_group_id", std::to_string(chunk->nextKeys().cameraGroups));
        for (const auto& group : chunk->cameraGroups(0)) {
            DocNode* node = list->addChild("group");
            node->setAttribute("id", id("camera_group", group->key()));
            node->setAttribute("label", group->label());
            if (group->type() == CameraGroup::Folder) node->setAttribute("type", "folder");
            if (group->type() == CameraGroup::Station) node->setAttribute("type", "station");
            groups[group->key()] = node;
        }
    }
    const auto frames = chunk->frames();
    for (const auto& camera : chunk->cameras(0)) {
        // The same three tests are made in writesCamera and writeFrameCameras. They have to stay
        // equal: if a camera were left out here but named elsewhere, the reader would stop at an
        // unknown id.
        if (before(v1_4_0) && camera->isSlave()) continue;
        if (before(VersionNumber{1, 5, 0, -1}) && camera->type() == 1) continue;
        if (before(VersionNumber{1, 9, 0, -1}) && camera->hasPointCloud()) continue;
        DocNode* container = list;
        if (!before(v1_1_0) && camera->group()) container = groups.at(camera->group()->key());
        DocNode* node = container->addChild("camera");
        node->setAttribute("id", id("camera", camera->key()));
        if (const auto sensor = camera->sensor(); sensor && !only(v0_8_5) && !only(v0_9_0))
            node->setAttribute("sensor_id", id("sensor", sensor->key()));
        if (const auto component = camera->component(); component && !before(v1_7_0))
            node->setAttribute("component_id", id("component", component->key()));
        // Slaves reach this line from 1.4.0 on; in older versions they were skipped above and
        // appear as planes below.
        if (camera->isSlave()) node->setAttribute("master_id", id("camera", camera->masterKey()));
        if (!camera->label().empty()) node->setAttribute("label", camera->label());
        node->setAttribute("enabled", only(v0_8_5) ? (camera->enabled() ? "yes" : "no")
                                                   : (camera->enabled() ? "true" : "false"));
        if (camera->type() == 1) node->setAttribute("type", "keyframe");
        if (before(v1_4_0)) {
            // The rig can be asked for only when there is a sensor. A camera without one stands
            // for itself, and a single member writes no planes.
            const auto rig = camera->sensor() ? camera->planes() : std::vector<std::shared_ptr<CameraBase>>{camera};
            if (rig.size() >= 2)
                for (const auto& plane : rig) {
                    DocNode* element = node->addChild("plane");
                    element->setAttribute("id", id("camera", plane->key()));
                    element->setAttribute("label", plane->label());
                    if (const auto sensor = plane->sensor()) element->setAttribute("sensor_id", id("sensor", sensor->key()));
                }
        }
        // Older readers take the image size from the camera element. A size with a zero side is
        // left out, because it would hide the one known from the photo.
        if (before(v1_1_0) && camera->sensorWidth() != 0 && camera->sensorHeight() != 0) {
            DocNode* resolution = node->addChild("resolution");
            resolution->setAttribute("width", std::to_string(camera->sensorWidth()));
            resolution->setAttribute("height", std::to_string(camera->sensorHeight()));
        }
        // One entry per frame, in the order of the chunk's frames, since the reader counts them.
        if (before(v1_1_0) && !frames.empty()) {
            DocNode* list = node->addChild("frames");
            for (const auto& frame : frames) writeLegacyCameraFrame(*list, frame, camera);
        }
        asset_xml::writeMetaElement(*node, camera->meta());
        // The pose of a slave follows from its master, so only masters with a pose of their own
        // get one. The covariances belong to that pose and are written inside the same block.
        if (camera->isMaster() && camera->hasOwnTransform()) {
            const matrix4x4<double> matrix = camera->ownTransform();
            node->addChild("transform", formatDoubles(matrix.m, 16));
            const matrix3x3<double> rotation = camera->rotationCovariance();
            const matrix3x3<double> location = camera->locationCovariance();
            const auto nonZero = [](const matrix3x3<double>& m) {
                // Written as "not equal to zero", so that NaN counts as content and is not
                // silently dropped.
                for (double v : m.m)
                    if (!(v == 0)) return true;
                return false;
            };
            if (nonZero(rotation)) node->addChild("rotation_covariance", formatDoubles(rotation.m, 9));
            if (nonZero(location)) node->addChild("location_covariance", formatDoubles(location.m, 9));
        }
        // The empty class marks it as the camera's own calibration, as opposed to the one of its
        // sensor.
        if (camera->hasCalibration()) writeCalibration(*node, camera->ownCalibration(), version, "");
        if (!before(v1_3_0) && camera->hasRollingShutter()) {
            const RollingShutter shutter = camera->rollingShutter();
            if (!shutter.isZero()) {
                DocNode* element = node->addChild("rolling_shutter");
                element->addChild("rotation", formatDoubles(shutter.rotation.m, 9));
                const double translation[3] = {shutter.translation[0], shutter.translation[1], shutter.translation[2]};
                element->addChild("translation", formatDoubles(translation, 3));
            }
        }
        // In older versions the reference is part of ground control, so writing it here as well
        // would store it twice.
        if (!before(v1_1_0)) {
            if (camera->orientation() != 0) node->addChild("orientation", std::to_string(camera->orientation()));
            const CameraBase::Reference reference = camera->reference();
            if (reference.hasLocation || reference.hasRotation) {
                DocNode* element = node->addChild("reference");
                if (reference.hasLocation) {
                    element->setAttribute("x", formatNumber(reference.location[0]));
                    element->setAttribute("y", formatNumber(reference.location[1]));
                    element->setAttribute("z", formatNumber(reference.location[2]));
                }
                if (reference.hasRotation) {
                    element->setAttribute("yaw", formatNumber(reference.rotation[0]));
                    element->setAttribute("pitch", formatNumber(reference.rotation[1]));
                    element->setAttribute("roll", formatNumber(reference.rotation[2]));
                }
                // Only reached when there is a location or rotation; an accuracy alone does not
                // make an element.
                if (reference.hasLocationAccuracy) {
                    element->setAttribute("sx", formatNumber(reference.locationAccuracy[0]));
                    element->setAttribute("sy", formatNumber(reference.locationAccuracy[1]));
                    element->setAttribute("sz", formatNumber(reference.locationAccuracy[2]));
                }
                element->setAttribute("enabled", reference.locationEnabled ? "true" : "false");
                element->setAttribute("rotation_enabled", reference.rotationEnabled ? "true" : "false");
            }
        }
    }
}

// Writes markers with their groups. Before 1.1.0 the image positions are nested in the marker
// together with the frame number; later they are written per frame by writeFrameMarkers.
void WriteState::writeMarkers(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    DocNode* list = parent.addChild("markers");
    std::map<Object::key_t, DocNode*> groups;
    // The two counters appear with different versions: the one for markers from 1.1.0, groups and
    // their counter from 1.3.0. Before that, grouped markers go straight into the list.
    if (!before(v1_1_0)) list->setAttribute("next_id", std::to_string(chunk->nextKeys().markers));
    if (!before(v1_3_0)) {
        list->setAttribute("next_group_id", std::to_string(chunk->nextKeys().markerGroups));
        // Groups are written even when empty: a group the user made stays after the round trip.
        for (const auto& group : chunk->markerGroups(0)) {
            DocNode* node = list->addChild("group");
            node->setAttribute("id", id("marker_group", group->key()));
            node->setAttribute("label", group->label());
            groups[group->key()] = node;
        }
    }
    for (const auto& marker : chunk->markers(0)) {
        DocNode* container = list;
        if (!before(v1_3_0) && marker->group()) container = groups.at(marker->group()->key());
        DocNode* node = container->addChild("marker");
        node->setAttribute("id", id("marker", marker->key()));
        if (const auto sensor = marker->sensor()) node->setAttribute("sensor_id", id("sensor", sensor->key()));
        node->setAttribute("label", marker->label());
        // Only the exception is written, since a missing attribute reads as enabled.
        if (!marker->enabled()) node->setAttribute("enabled", only(v0_8_5) ? "no" : "false");
        if (marker->type() == 2) node->setAttribute("type", "fiducial");
        if (before(v1_1_0)) {
            const auto frames = chunk->frames();
            // The photo set of 0.8.5 holds the first frame only.
            for (std::size_t i = 0; i < (only(v0_8_5) ? std::min<std::size_t>(frames.size(), 1) : frames.size()); ++i) {
                const auto frameMarker = frames[i]->marker(marker->key());
                if (!frameMarker) continue;
                for (const auto& [key, projection] : frameMarker->projections()) {
                    // The older form cannot mark a projection as invalid, so such ones are left
                    // out; from 1.1.0 they are written with a mark.
                    if (key.type != object_type::Camera || !projection.valid) continue;
                    // namesCamera also accepts members of a rig, which are known by their plane
                    // ids in these versions.
                    if (!namesCamera(chunk->camera(key.key))) continue;
                    DocNode* location = node->addChild("location");
                    if (only(v0_8_5)) {
                        location->setAttribute("photo_id", id("camera", key.key));
                    } else {
                        location->setAttribute("camera_id", id("camera", key.key));
                        // The position of the frame and not its key, because the reader looks the
                        // frame up by index.
                        location->setAttribute("frame", std::to_string(i));
                        location->setAttribute("pinned", projection.pinned ? "true" : "false");
                    }
                    location->setAttribute("x", formatNumber(projection.x));
                    location->setAttribute("y", formatNumber(projection.y));
                }
            }
        }
        asset_xml::writeMetaElement(*node, marker->meta());
        const MarkerBase::Reference reference = marker->reference();
        // An element is written only for a marker with a location; accuracy and state go with it.
        if (!before(v1_1_0) && reference.hasLocation) {
            DocNode* element = node->addChild("reference");
            element->setAttribute("x", formatNumber(reference.location[0]));
            element->setAttribute("y", formatNumber(reference.location[1]));
            element->setAttribute("z", formatNumber(reference.location[2]));
            if (reference.hasAccuracy) {
                const vector3<double>& s = reference.accuracy;
                // The shortest form that loses nothing is chosen. (0.1, 0.1, 0.1) becomes "sxyz";
                // (0.02, 0.02, 0.05) becomes "sxy" with "sz"; (0.1, 0.2, 0.2) needs all three,
                // since the first test already finds the two horizontal values different.
                if (s[0] != s[1]) {
                    element->setAttribute("sx", formatNumber(s[0]));
                    element->setAttribute("sy", formatNumber(s[1]));
                    element->setAttribute("sz", formatNumber(s[2]));
                } else if (s[1] != s[2]) {
                    element->setAttribute("sxy", formatNumber(s[0]));
                    element->setAttribute("sz", formatNumber(s[2]));
                } else {
                    element->setAttribute("sxyz", formatNumber(s[0]));
                }
            }
            element->setAttribute("enabled", reference.enabled ? "true" : "false");
        }
    }
}

// Writes scale bars with the same version steps as the markers. The markers must be part of the
// archive, because the ends are named by id; writeChunk therefore uses the same switch for both.
void WriteState::writeScalebars(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    DocNode* list = parent.addChild("scalebars");
    std::map<Object::key_t, DocNode*> groups;
    if (!before(v1_1_0)) list->setAttribute("next_id", std::to_string(chunk->nextKeys().scalebars));
    if (!before(v1_3_0)) {
        list->setAttribute("next_group_id", std::to_string(chunk->nextKeys().scalebarGroups));
        for (const auto& group : chunk->scalebarGroups(0)) {
            DocNode* node = list->addChild("group");
            node->setAttribute("id", id("scalebar_group", group->key()));
            node->setAttribute("label", group->label());
            groups[group->key()] = node;
        }
    }
    for (const auto& bar : chunk->scalebars(0)) {
        DocNode* container = list;
        if (!before(v1_3_0) && bar->group()) container = groups.at(bar->group()->key());
        DocNode* node = container->addChild("scalebar");
        node->setAttribute("id", id("scalebar", bar->key()));
        node->setAttribute("label", bar->label());
        // The ends are two markers or two cameras. The ids come from the tables, which throw for
        // an end that is not in the chunk's lists.
        if (bar->marker1() && bar->marker2()) {
            node->setAttribute("marker1_id", id("marker", bar->marker1()->key()));
            node->setAttribute("marker2_id", id("marker", bar->marker2()->key()));
        } else if (bar->camera1() && bar->camera2()) {
            node->setAttribute("camera1_id", id("camera", bar->camera1()->key()));
            node->setAttribute("camera2_id", id("camera", bar->camera2()->key()));
        }
        if (!bar->enabled()) node->setAttribute("enabled", only(v0_8_5) ? "no" : "false");
        asset_xml::writeMetaElement(*node, bar->meta());
        const ScalebarBase::Reference reference = bar->reference();
        // Without a distance there is nothing to refer to, so accuracy and state are written only
        // along with one.
        if (reference.distancePresent) {
            DocNode* element = node->addChild("reference");
            element->setAttribute("d", formatNumber(reference.distance));
            if (reference.accuracyPresent) element->setAttribute("accuracy", formatNumber(reference.accuracy));
            element->setAttribute("enabled", reference.enabled ? "true" : "false");
        }
    }
}

// Writes the frames of a chunk, each with its cameras, marker positions, masks, tie points and
// products. The data itself goes into the queues and is written after the XML.
void WriteState::writeFrames(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    const auto frames = chunk->frames();
    if (frames.empty()) return;
    DocNode* list = parent.addChild("frames");
    list->setAttribute("next_id", std::to_string(chunk->nextKeys().frames));
    for (const auto& frame : frames) {
        DocNode* node = list->addChild("frame");
        node->setAttribute("id", id("frame", frame->key()));
        writeFrameCameras(*node, frame);
        writeFrameMarkers(*node, frame);
        // From 2.2.0 masks are a product with a key and have a list of their own. In older
        // versions writeFrameCameras puts them inside the camera entries, so they are never
        // written twice.
        if (!before(v2_2_0))
            if (const auto masks = frame->masks()) {
                DocNode* element = node->addChild("masks");
                // Goes through the cameras of the frame and not through the masks, so a mask whose
                // camera is gone is not written and cannot leave an unknown id behind.
                for (const auto& camera : frame->cameras(0))
                    if (masks->hasMask(camera->key())) {
                        DocNode* entry = element->addChild("mask");
                        entry->setAttribute("camera_id", id("camera", camera->key()));
                        entry->setAttribute("path", queue(masks_, maskCounter_, "mask", masks->mask(camera->key())));
                    }
                element->setAttribute("id", std::to_string(masks->key()));
            }
        writeTiePoints(*node, frame);
        writeFrameAssets(*node, frame);
    }
}

// Writes each product of the frame. The specific writers fill an element that was created here,
// and the key is added at the end because it is the same for all kinds.
void WriteState::writeFrameAssets(DocNode& parent, const std::shared_ptr<Frame>& frame) {
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    // Before several products of a kind per frame, only the chunk's default one is written, without its key.
    const bool keyed = !before(v1_4_0);
    // Takes the products of one kind, leaves out what the version cannot hold and calls the given
    // writer. A product of an unexpected class becomes a null pointer in the cast, which the
    // writer reports as an error.
    const auto each = [&](int typeId, const char* name, const auto& write) {
        for (const auto& asset : frame->assets(typeId)) {
            if (!keyed && asset->key() != chunk->defaultAssetKey(typeId)) continue;
            DocNode* element = parent.addChild(name);
            write(*element, asset);
            if (keyed) element->setAttribute("id", std::to_string(asset->key()));
        }
    };
    each(object_type::DepthMaps, "depth_maps", [&](DocNode& element, const std::shared_ptr<Asset>& asset) {
        writeDepthMaps(element, std::dynamic_pointer_cast<DepthMaps>(asset));
    });
    if (!before(v2_0_0))
        each(object_type::Trajectory, "trajectory", [&](DocNode& element, const std::shared_ptr<Asset>& asset) {
            writeTrajectory(element, std::dynamic_pointer_cast<Trajectory>(asset));
        });
    each(object_type::PointCloud, "dense_cloud", [&](DocNode& element, const std::shared_ptr<Asset>& asset) {
        writePointCloud(element, std::dynamic_pointer_cast<PointCloud>(asset));
    });
    each(object_type::MeshModel, "model", [&](DocNode& element, const std::shared_ptr<Asset>& asset) {
        writeModel(element, std::dynamic_pointer_cast<MeshModel>(asset));
    });
}

// Writes the depth maps of one frame, or in the older layout of one "frame" child. The image data
// goes to the queue; the element keeps the camera, the level and the calibration.
void WriteState::writeDepthMaps(DocNode& node, const std::shared_ptr<DepthMaps>& depthMaps) {
    if (!depthMaps) throw null_depth_maps();
    const auto frame = depthMaps->frame();
    if (!frame) throw null_frame();
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    // Versions before 1.5.0 know a single level. At least one is always tried, so a set that
    // reports no levels still has its level 0 looked at.
    const std::uint64_t levels = before(v1_5_0) ? 1 : std::max<std::uint64_t>(depthMaps->levelCount(), 1);
    for (const Object::key_t cameraKey : depthMaps->cameraKeys()) {
        // A depth map of a camera the archive leaves out would name an id the reader refuses.
        if (!namesCamera(chunk->camera(cameraKey))) continue;
        for (std::uint64_t level = 0; level < levels; ++level) {
            const auto depthMap = depthMaps->depthMap(cameraKey, level);
            // Levels are taken from 0 upwards until one is missing.
            if (!depthMap) break;
            const std::string name = queueDepth(depthMap);
            DocNode* element = node.addChild("depth_map");
            element->setAttribute("camera_id", id("camera", cameraKey));
            // Left out when there is one level, as a missing attribute reads as level 0.
            if (levels > 1) element->setAttribute("level", std::to_string(level));
            element->setAttribute("path", name);
            writeCalibration(*element, depthMap->calibration, version, "");
        }
    }
    asset_xml::writeMetaElement(node, depthMaps->meta());
}

// Archives before frames hold one chunk-level element: the tie points of every frame merged into one set
// (one entry with every track, its point, its colour and its frame) and the projections per camera.
void WriteState::writeChunkTiePoints(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    const auto frames = chunk->frames();
    auto merged = std::make_shared<TiePoints>();
    PendingTiePoints pending;
    MetaData meta;
    bool any = false;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const auto tiePoints = frames[index]->tiePoints();
        if (!tiePoints) continue;
        // The metadata of the last frame with tie points is written, because the single element
        // has room for one set. Type and bands come from the first frame that has tracks.
        meta = tiePoints->meta();
        const auto tracks = tiePoints->tracks();
        if (!tracks || tracks->trackCount() == 0) continue;
        if (!any) {
            merged->setDataType(tiePoints->dataType());
            merged->setBands(tiePoints->bands());
        }
        any = true;
        // The sets are merged with the identity, so the coordinates stay as they are. The frame
        // numbers are appended in step with the tracks: frames with 3 and 2 tracks give {0, 0, 0,
        // 1, 1}. Changing the order of merging without the same change there would move tracks to
        // other frames.
        merged->merge(tiePoints, matrix4x4<double>::identity());
        pending.trackFrames.insert(pending.trackFrames.end(), static_cast<std::size_t>(tracks->trackCount()),
                                   static_cast<std::uint32_t>(index));
    }
    if (!any) return;
    pending.tiePoints = merged;
    pending.combined = true;
    DocNode* node = parent.addChild("point_cloud");
    const std::string points = "points" + std::to_string(pointsCounter_++) + ".ply";
    node->addChild("points")->setAttribute("path", points);
    // The name for the tracks stays empty in this entry. write() takes that as a sign to store
    // tracks and points together in the one member.
    pending.points[chunk->activeComponentKey()] = points;
    for (const ProjectionKey& key : merged->projectionKeys()) {
        if (key.owner.type != object_type::Camera) continue;
        if (!namesCamera(chunk->camera(key.owner.key))) continue;
        const auto projections = merged->projections(key, false, nullptr);
        // An empty list would create a member without content for each camera that sees nothing.
        if (!projections || projections->records.empty()) continue;
        const std::string name = "projections" + std::to_string(projectionsCounter_++) + ".ply";
        DocNode* element = node->addChild("projections");
        element->setAttribute(only(v0_8_5) ? "photo_id" : "camera_id", id("camera", key.owner.key));
        element->setAttribute("path", name);
        pending.projections[key] = name;
    }
    asset_xml::writeMetaElement(*node, meta);
    // The merged set is held by the queue, since no frame owns it and it would otherwise be gone
    // before it is written.
    tiePoints_.push_back(std::move(pending));
}

// The extension follows the content of the image. The counter is shared by all layouts, so a name
// is used once per archive.
std::string WriteState::queueDepth(const std::shared_ptr<DepthMap>& depthMap) {
    const std::string name = "depth" + std::to_string(depthCounter_++) + depthExtension(depthMap->depthData);
    depthMaps_.push_back({depthMap, name});
    return name;
}

// Archives before frames keep each product kind of the chunk in one element with a "frame" child per frame,
// empty for a frame without the chunk's default product of that kind.
void WriteState::writeChunkProducts(DocNode& node, const std::shared_ptr<Chunk>& chunk) {
    const auto frames = chunk->frames();
    // The first loop finds out whether any frame has the product, so that no element is written
    // for a kind the chunk lacks. After that each frame gets a child, filled or not: with three
    // frames and a model in the last, two empty children come before it and keep its position.
    const auto perFrame = [&](const char* name, const auto& product, const auto& write) {
        bool any = false;
        for (const auto& frame : frames) any = any || static_cast<bool>(product(frame));
        if (!any) return;
        DocNode* element = node.addChild(name);
        for (const auto& frame : frames) {
            DocNode* child = element->addChild("frame");
            if (const auto asset = product(frame)) write(*child, asset);
        }
    };
    // Depth maps and point clouds have this form in 1.0.0 only. For 0.9.0 and 0.9.1 the depth maps
    // are nested in the cameras by writeLegacyCameraFrame.
    if (only(v1_0_0)) {
        perFrame("depth_maps", [](const std::shared_ptr<Frame>& frame) { return frame->depthMaps(); },
                 [&](DocNode& element, const auto& asset) { writeDepthMaps(element, asset); });
        perFrame("dense_cloud", [](const std::shared_ptr<Frame>& frame) { return frame->pointCloud(); },
                 [&](DocNode& element, const auto& asset) { writePointCloud(element, asset); });
    }
    // 0.8.5 keeps one model, that of the first frame, directly in the element. readChunkModel
    // recognises this by the mesh child.
    if (only(v0_8_5)) {
        if (!frames.empty())
            if (const auto model = frames.front()->model()) writeModel(*node.addChild("model"), model);
    } else {
        perFrame("model", [](const std::shared_ptr<Frame>& frame) { return frame->model(); },
                 [&](DocNode& element, const auto& asset) { writeModel(element, asset); });
    }
}

// Queues the cloud and describes it. The extension of the member changes with 1.2.0, and the
// description of coordinate system, type and bands is added from 1.3.0.
void WriteState::writePointCloud(DocNode& node, const std::shared_ptr<PointCloud>& cloud) {
    if (!cloud) throw null_point_cloud();
    const std::string name =
        "dense_points" + std::to_string(pointCloudCounter_++) + (before(v1_2_0) ? ".oct" : ".oc3");
    pointClouds_.push_back({cloud, name});
    node.addChild("points")->setAttribute("path", name);
    writeMatrixText(node, cloud->transform());
    asset_xml::writeMetaElement(node, cloud->meta());
    if (before(v1_3_0)) return;
    DocNode* params = node.addChild("params");
    if (const CoordinateSystem crs = cloud->crs(); crs.isValid()) params->addChild("crs", crs.wkt(true));
    params->addChild("dataType", formatDataTypeName(static_cast<DataType>(cloud->dataType())));
    writeBands(*params, cloud->bands());
}

// Queues the positions and writes the mask as intervals of indices, which the reader joins again
// into the same set.
void WriteState::writeTrajectory(DocNode& node, const std::shared_ptr<Trajectory>& trajectory) {
    if (!trajectory) throw null_trajectory();
    const std::string name = "trajectory" + std::to_string(trajectoryCounter_++) + ".ply";
    trajectories_.push_back({trajectory, name});
    node.addChild("points")->setAttribute("path", name);
    if (const auto mask = trajectory->mask()) {
        DocNode* element = node.addChild("mask");
        for (const auto& range : mask->ranges()) {
            DocNode* interval = element->addChild("interval");
            interval->setAttribute("first", std::to_string(range.first));
            interval->setAttribute("last", std::to_string(range.last));
        }
    }
    // The identity is not written, because the reader assumes it when the element is missing. The
    // comparison is made so that a NaN counts as different and is written.
    const matrix4x4<double> transform = trajectory->transform();
    bool identity = true;
    const matrix4x4<double> unit = matrix4x4<double>::identity();
    for (int i = 0; i < 16; ++i)
        if (!(transform.m[i] == unit.m[i])) identity = false;
    if (!identity) writeMatrixText(node, transform);
    asset_xml::writeMetaElement(node, trajectory->meta());
}

// Writes the mesh, the textures and their pages. From 1.6.0 all textures are listed with keys;
// before that the element holds the pages of the active diffuse texture alone.
void WriteState::writeModel(DocNode& node, const std::shared_ptr<MeshModel>& model) {
    if (!model) throw null_model();
    if (!model->frame()) throw null_frame();
    PendingModelEntry pending;
    pending.model = model;
    const std::string base = "model" + std::to_string(modelCounter_++);
    pending.mesh = base + ".ply";
    node.addChild("mesh")->setAttribute("path", pending.mesh);
    const bool lists = !before(v1_6_0);
    std::vector<std::shared_ptr<Texture>> textures;
    if (lists)
        textures = model->textures();
    else if (const auto diffuse = model->activeTexture(Texture::Diffuse))
        textures.push_back(diffuse);
    DocNode* list = nullptr;
    if (lists && !textures.empty()) {
        list = node.addChild("textures");
        int next = 0;
        // One more than the largest key, so that the reader can give free keys to textures without
        // an id.
        for (const auto& texture : textures) next = std::max(next, static_cast<int>(texture->key()) + 1);
        list->setAttribute("next_id", std::to_string(next));
    }
    MetaData meta = model->meta();
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const auto& texture = textures[i];
        DocNode* owner = &node;
        if (lists) {
            owner = list->addChild("texture");
            owner->setAttribute("id", std::to_string(texture->key()));
            owner->setAttribute("type", textureTypeText(texture->type()));
            // The active texture is marked per type, so several textures of a model may carry
            // "true".
            owner->setAttribute("active", model->textureKeyOfType(texture->type()) == texture->key() ? "true" : "false");
            if (!texture->label().empty()) owner->setAttribute("label", texture->label());
        }
        const std::set<std::uint64_t> pages = model->texturePageSet(texture->key());
        for (const std::uint64_t page : pages) {
            // The bytes are fetched here to learn the format. They are not kept: the queue stores
            // the names, and write() fetches the pages again one by one, which keeps memory low
            // for large textures.
            const shared_buffer bytes = model->texturePageData(texture->key(), page);
            const ImageFormat format = bytes.empty() ? ImageFormatNone : detectImageFormat(bytes);
            // A page of no known format has no name the reader could choose a decoder by.
            if (format == ImageFormatNone) continue;
            // The name grows only as far as needed. One texture with one page gives "model0.jpg";
            // with two textures, page 1 of the second gives "model0_1_1.jpg", where the first
            // number is the position of the texture and the second the page.
            std::string name = base;
            if (textures.size() >= 2) name += "_" + std::to_string(i);
            // Page 0 goes without a number when it is alone, and the reader then takes 0. As soon
            // as there are several pages, each has its number.
            const bool numbered = page != 0 || pages.size() > 1;
            if (numbered) name += "_" + std::to_string(page);
            name += imageFormatExtension(format);
            pending.pages[texture->key()][page] = name;
            DocNode* element = owner->addChild(lists ? "page" : "texture");
            element->setAttribute("path", name);
            if (numbered) element->setAttribute("id", std::to_string(page));
        }
        if (lists) {
            MeshModel::writeTextureParams(*owner, *texture);
            asset_xml::writeMetaElement(*owner, texture->meta());
        } else {
            // Older layouts have no element for the texture's metadata, so it is joined with that
            // of the model, and moveBuildTextureMeta deals with it on reading.
            meta.merge(texture->meta());
        }
    }
    if (!before(v1_3_0)) model->writeModelElements(node);
    asset_xml::writeMetaElement(node, meta);
    models_.push_back(std::move(pending));
}

// Writes what belongs to the cameras of one frame: photo, image, mask, thumbnail, vignetting and
// metadata. Encoded data is queued and named here.
void WriteState::writeFrameCameras(DocNode& parent, const std::shared_ptr<Frame>& frame) {
    const auto cameras = frame->cameras(0);
    if (cameras.empty()) return;
    DocNode* list = parent.addChild("cameras");
    const auto images = frame->images();
    const auto masks = frame->masks();
    const auto thumbnails = frame->thumbnails();
    for (const auto& camera : cameras) {
        const auto base = camera->cameraBase();
        if (!base) continue;
        // The same tests as in writeCameras. An entry here for a camera that has no element there
        // would be refused by the reader.
        if (before(v1_4_0) && base->isSlave()) continue;
        if (before(VersionNumber{1, 5, 0, -1}) && base->type() == 1) continue;
        if (before(VersionNumber{1, 9, 0, -1}) && base->hasPointCloud()) continue;
        DocNode* node = list->addChild("camera");
        node->setAttribute("camera_id", id("camera", camera->key()));
        // Before 1.4.0 a rig's members are the planes of its master's entry.
        std::vector<std::shared_ptr<Camera>> planes{camera};
        // For a rig the entry of the master carries the data of all members. The position in this
        // list is the plane number that the reader hands to cameraForPlane, so the order must be
        // that of planes().
        if (before(v1_4_0) && base->isMaster() && base->hasSensor() && base->planes().size() >= 2) planes = camera->planes();
        for (std::size_t k = 0; k < planes.size(); ++k) {
            const auto& plane = planes[k];
            if (!plane) throw null_camera();
            // The plane number is added only for a rig, so the entry of a single camera looks the
            // same in all versions.
            const auto child = [&](const char* name) {
                DocNode* element = node->addChild(name);
                if (planes.size() >= 2) element->setAttribute("plane", std::to_string(k));
                return element;
            };
            const Object::key_t key = plane->key();
            if (const auto photo = plane->photo()) {
                DocNode* element = child("photo");
                element->setAttribute("path", photoPath(photo->path()));
                if (photo->layer() != 0) element->setAttribute("layer", std::to_string(photo->layer()));
                asset_xml::writeMetaElement(*element, photo->meta());
            }
            // Stored images have a place in the archive from 1.9.0 on. In an older one they are
            // left out, while the path of the photo is still written.
            if (images && images->hasImage(key) && !before(VersionNumber{1, 9, 0, -1}))
                child("image")->setAttribute("path", queue(images_, imageCounter_, "image", images->image(key)));
            // From 2.2.0 the masks are written in the list of the frame.
            if (masks && masks->hasMask(key) && before(v2_2_0))
                child("mask")->setAttribute("path", queue(masks_, maskCounter_, "mask", masks->mask(key)));
            if (thumbnails && thumbnails->hasThumbnail(key))
                child("thumbnail")->setAttribute("path", queue(thumbnails_, thumbnailCounter_, "thumb",
                                                                thumbnails->thumbnail(key)));
            if (const Vignetting vignetting = plane->vignetting(); vignetting.hasBands())
                if (DocNode* element = doc_xml::writeVignetting(*node, vignetting); element && planes.size() >= 2)
                    element->setAttribute("plane", std::to_string(k));
            if (DocNode* meta = doc_xml::writeMeta(*node, plane->meta()); meta && planes.size() >= 2)
                meta->setAttribute("plane", std::to_string(k));
        }
    }
}

// Tells whether the camera gets an element of its own in this version. Slaves need 1.4.0,
// keyframes 1.5.0 and cameras with a point cloud 1.9.0.
bool WriteState::writesCamera(const std::shared_ptr<CameraBase>& camera) const {
    if (!camera) return false;
    if (before(v1_4_0) && camera->isSlave()) return false;
    if (before(VersionNumber{1, 5, 0, -1}) && camera->type() == 1) return false;
    if (before(VersionNumber{1, 9, 0, -1}) && camera->hasPointCloud()) return false;
    return true;
}

// Tells whether the XML contains the id of the camera in any form. It is wider than writesCamera:
// before 1.4.0 a slave has no element, but its id appears as a plane of its master. Callers use it
// before they write an id that the reader will look up.
bool WriteState::namesCamera(const std::shared_ptr<CameraBase>& camera) const {
    if (!camera) return false;
    const auto table = ids_.find("camera");
    if (table == ids_.end() || !table->second.count(camera->key())) return false;
    if (!before(v1_4_0) || !camera->isSlave()) return writesCamera(camera);
    const auto chunk = camera->chunk();
    // The path of a slave in older versions: its master must be written and have a sensor, and the
    // rig must have at least two members, which are the conditions under which writeCameras writes
    // planes. The loop then confirms that the slave is one of them.
    if (!chunk) return false;
    const auto master = chunk->camera(camera->masterKey());
    if (!writesCamera(master) || !master->sensor()) return false;
    const auto rig = master->planes();
    if (rig.size() < 2) return false;
    for (const auto& plane : rig)
        if (plane && plane->key() == camera->key()) return true;
    return false;
}

// Writes the description of a frame's tie points and queues them. A set without tracks is left
// out, because points and projections are meaningless without them.
void WriteState::writeTiePoints(DocNode& parent, const std::shared_ptr<Frame>& frame) {
    const auto tiePoints = frame->tiePoints();
    if (!tiePoints) return;
    const auto tracks = tiePoints->tracks();
    if (!tracks || tracks->trackCount() == 0) return;
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    PendingTiePoints pending;
    pending.frame = frame;
    pending.tiePoints = tiePoints;
    DocNode* node = parent.addChild("point_cloud");
    pending.tracks = "tracks" + std::to_string(tracksCounter_++) + ".ply";
    node->addChild("tracks")->setAttribute("path", pending.tracks);
    for (const Object::key_t component : tiePoints->componentKeys()) {
        // Before 1.7.0 there are no components, so the points of the active one stand for the
        // whole set.
        if (before(v1_7_0) && component != chunk->activeComponentKey()) continue;
        const auto points = tiePoints->componentPoints(component);
        // Components without points are left out, so the archive does not get empty members.
        if (!points || points->recordCount() == 0) continue;
        const std::string name = "points" + std::to_string(pointsCounter_++) + ".ply";
        DocNode* element = node->addChild("points");
        if (!before(v1_7_0)) element->setAttribute("component_id", std::to_string(component));
        element->setAttribute("path", name);
        pending.points[component] = name;
    }
    // Archives before 1.4.0 have no elements of their own for rig members: their projections name the
    // master and the member's plane.
    const bool planes = before(v1_4_0) && chunk->cameraCount(0x10) > 0;
    for (const ProjectionKey& key : tiePoints->projectionKeys()) {
        // Only camera sources the archive carries: a projection naming a camera left out would be refused.
        if (key.owner.type != object_type::Camera) continue;
        const auto camera = chunk->camera(key.owner.key);
        if (!camera) continue;
        // The projection is named after the master when the plane form is in use, and after its
        // own camera otherwise. The queue below keeps the original key, because that is how the
        // data is found in the set when it is written.
        const Object::key_t named = planes ? camera->masterKey() : key.owner.key;
        if (planes && !camera->hasSensor()) throw null_sensor();
        // Both conditions concern the camera that is named, which in the plane form is the master:
        // it must have an element and an id in this chunk.
        if (!writesCamera(planes ? chunk->camera(named) : camera) || !ids_["camera"].count(named)) continue;
        const std::string name = "projections" + std::to_string(projectionsCounter_++) + ".ply";
        DocNode* element = node->addChild("projections");
        element->setAttribute("camera_id", id("camera", named));
        if (planes) element->setAttribute("plane", std::to_string(camera->planeIndex()));
        element->setAttribute("path", name);
        // Written only when it differs from what the reader would assume.
        if (key.keypointType != defaultKeypointType(key.owner.type))
            element->setAttribute("keypoint_type", std::to_string(key.keypointType));
        pending.projections[key] = name;
    }
    if (!before(v1_3_0)) {
        DocNode* params = node->addChild("params");
        params->addChild("dataType", formatDataTypeName(tiePoints->dataType()));
        writeBands(*params, tiePoints->bands());
    }
    asset_xml::writeMetaElement(*node, tiePoints->meta());
    tiePoints_.push_back(std::move(pending));
}

// Writes the image positions of the markers in one frame from 1.1.0 on. Markers without
// projections are passed over, and the list is created when the first one needs it, so a frame
// without positions gets no empty element.
void WriteState::writeFrameMarkers(DocNode& parent, const std::shared_ptr<Frame>& frame) {
    const auto markers = frame->markers(0);
    if (!this->markers || markers.empty()) return;
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    // Before 1.4.0 rig members have no elements of their own: a projection names the master and the plane.
    const bool planes = before(v1_4_0) && chunk->cameraCount(0x10) > 0;
    DocNode* list = nullptr;
    for (const auto& marker : markers) {
        const auto projections = marker->projections();
        if (projections.empty()) continue;
        if (!list) list = parent.addChild("markers");
        DocNode* node = list->addChild("marker");
        node->setAttribute("marker_id", id("marker", marker->key()));
        for (const auto& [key, projection] : projections) {
            if (key.type != object_type::Camera) continue;
            const auto base = chunk->camera(key.key);
            if (!base) continue;
            const auto camera = frame->camera(key.key);
            // The plane form needs a sensor and a camera in this frame, since the plane number
            // comes from them. Otherwise the projection is named by its own camera, if that one is
            // written.
            const bool viaPlane = planes && camera && base->hasSensor();
            const Object::key_t named = viaPlane ? base->masterKey() : key.key;
            // A projection on a camera the archive leaves out would name an id its reader refuses.
            if (!ids_["camera"].count(named) || !writesCamera(chunk->camera(named))) continue;
            DocNode* location = node->addChild("location");
            location->setAttribute("camera_id", id("camera", named));
            if (viaPlane) location->setAttribute("plane", std::to_string(camera->planeIndex()));
            location->setAttribute("pinned", projection.pinned ? "true" : "false");
            // An invalid projection is kept, with its pinned state but without coordinates. The
            // reader restores it as invalid at (0, 0).
            if (projection.valid) {
                location->setAttribute("x", formatNumber(projection.x));
                location->setAttribute("y", formatNumber(projection.y));
            } else {
                location->setAttribute("valid", "false");
            }
        }
    }
}

// Writes the references and accuracies for versions before 1.1.0, in the form that
// readGroundControl reads. One record is made per object that has a reference value; objects
// without one are left out.
void WriteState::writeGroundControl(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    DocNode* node = parent.addChild("ground_control");
    const bool oldest = only(v0_8_5);
    const auto flag = [&](bool value) { return oldest ? (value ? "1" : "0") : (value ? "true" : "false"); };
    const auto idOf = [&](const std::string& kind, Object::key_t key) {
        const auto& table = ids_[kind];
        const auto found = table.find(key);
        return std::to_string(found == table.end() ? 0 : found->second);
    };
    for (const auto& camera : chunk->cameras(0)) {
        const CameraBase::Reference reference = camera->reference();
        if (!reference.hasLocation && !reference.hasRotation) continue;
        // Rig members that appear as planes have an id too, and their references can be written.
        if (!namesCamera(camera)) continue;
        DocNode* record = node->addChild("record");
        record->setAttribute(oldest ? "photo_id" : "camera_id", idOf("camera", camera->key()));
        record->setAttribute("enabled", flag(reference.locationEnabled));
        if (reference.hasLocation) {
            record->setAttribute("x", formatNumber(reference.location[0]));
            record->setAttribute("y", formatNumber(reference.location[1]));
            record->setAttribute("z", formatNumber(reference.location[2]));
        }
        if (reference.hasRotation) {
            record->setAttribute("yaw", formatNumber(reference.rotation[0]));
            record->setAttribute("pitch", formatNumber(reference.rotation[1]));
            record->setAttribute("roll", formatNumber(reference.rotation[2]));
        }
    }
    // Scale bars depend on the markers, so the same switch leaves both out.
    if (markers) {
        for (const auto& marker : chunk->markers(0)) {
            const MarkerBase::Reference reference = marker->reference();
            if (!reference.hasLocation) continue;
            DocNode* record = node->addChild("record");
            record->setAttribute("marker_id", idOf("marker", marker->key()));
            record->setAttribute("enabled", flag(reference.enabled));
            record->setAttribute("x", formatNumber(reference.location[0]));
            record->setAttribute("y", formatNumber(reference.location[1]));
            record->setAttribute("z", formatNumber(reference.location[2]));
        }
        for (const auto& bar : chunk->scalebars(0)) {
            const ScalebarBase::Reference reference = bar->reference();
            if (!reference.distancePresent) continue;
            DocNode* record = node->addChild("record");
            record->setAttribute("scalebar_id", idOf("scalebar", bar->key()));
            record->setAttribute("enabled", flag(reference.enabled));
            record->setAttribute("d", formatNumber(reference.distance));
        }
    }
    const ChunkAccuracy accuracy = chunk->accuracy();
    // 0.8.5 lists the accuracies as "param" beside the records, later versions as "property"
    // inside "settings".
    DocNode* settings = oldest ? node : node->addChild("settings");
    const std::pair<const char*, double> entries[] = {{"accuracy_tiepoints", accuracy.tiepoint},
                                                      {"accuracy_cameras", accuracy.cameraLocation[0]},
                                                      {"accuracy_markers", accuracy.markerLocation[0]},
                                                      {"accuracy_scalebars", accuracy.scalebar},
                                                      {"accuracy_projections", accuracy.markerProjection}};
    for (const auto& [name, value] : entries) {
        DocNode* entry = settings->addChild(oldest ? "param" : "property");
        entry->setAttribute("name", name);
        entry->setAttribute("value", formatNumber(value));
    }
}

// Writes the first frame in the 0.8.5 form, where each photo carries all it needs. Cameras without
// a photo are left out, because the element is built around the path.
void WriteState::writePhotoSet(DocNode& parent, const std::shared_ptr<Chunk>& chunk) {
    if (chunk->frameCount() == 0) throw null_frame();
    const auto frame = chunk->frameAt(0);
    DocNode* set = parent.addChild("photo_set");
    const auto masks = frame->masks();
    for (const auto& camera : frame->cameras(0)) {
        const auto photo = camera->photo();
        const auto base = camera->cameraBase();
        if (!photo || !base) continue;
        DocNode* node = set->addChild("photo");
        node->setAttribute("id", id("camera", camera->key()));
        node->setAttribute("enabled", base->enabled() ? "yes" : "no");
        DocNode* location = node->addChild("location");
        std::string path = photoPath(photo->path());
        // The reader accepts both slashes, but the form with forward slashes is independent of the
        // system that wrote it.
        std::replace(path.begin(), path.end(), '\\', '/');
        location->setAttribute("path", path);
        if (photo->layer() != 0) location->setAttribute("image_index", std::to_string(photo->layer()));
        if (masks && masks->hasMask(camera->key())) {
            // Masks are turned into outline text here, since this version has no mask images. The
            // name shares its counter with the other masks.
            const std::string name = "photo" + std::to_string(maskCounter_++) + ".contour";
            const std::string text = contourText(masks->mask(camera->key()));
            masks_.push_back({shared_buffer(text.data(), text.size()), name});
            DocNode* contour = node->addChild("contour");
            contour->setAttribute("path", name);
            // Matches contourText, which outlines the masked pixels: on reading, the inside is
            // masked and no inversion takes place.
            contour->setAttribute("strip", "interior");
        }
        const auto param = [&](const std::string& name, const std::string& value) {
            DocNode* element = node->addChild("meta");
            element->setAttribute("name", name);
            element->setAttribute("value", value);
        };
        // The size travels as two ordinary properties. readPhotoSet takes them out again and
        // stores them under the proper keys.
        param("width", std::to_string(camera->width()));
        param("height", std::to_string(camera->height()));
        const MetaData meta = photo->meta();
        std::map<std::string, std::string> legacy;
        // The metadata is looked up by the long keys and written under the short names. The map
        // puts the properties in order of name, so the output does not depend on the order of the
        // table. Keys without a short name are not written.
        for (const LegacyName& entry : kLegacyNames)
            if (meta.contains(entry.key)) legacy[entry.legacy] = meta.value(entry.key);
        for (const auto& [name, value] : legacy) param(name, value);
        if (const auto sensor = base->sensor()) {
            // The classes match what readPhotoSet expects, which in turn hands both calibrations
            // to assignLegacySensor. Cameras that shared a sensor come together again because they
            // carry equal values.
            if (sensor->hasUserCalibration()) writeCalibration(*node, sensor->userCalibration(), version, "user");
            if (sensor->hasCalibration()) writeCalibration(*node, sensor->storedCalibration(), version, "refined");
        }
        if (base->hasTransform()) {
            DocNode* transform = node->addChild("transform", formatDoubles(base->transform().m, 16));
            transform->setAttribute("class", "refined");
        }
    }
}

void WriteState::writeLegacyCameraFrame(DocNode& frames, const std::shared_ptr<Frame>& frame,
                                        const std::shared_ptr<CameraBase>& base) {
    // The element is created before the tests, so a frame in which this camera has no photo still
    // takes its place in the count.
    DocNode* node = frames.addChild("frame");
    const auto camera = frame->camera(base->key());
    if (!camera || !camera->photo()) return;
    const auto photo = camera->photo();
    DocNode* image = node->addChild("image");
    image->setAttribute("path", photoPath(photo->path()));
    if (photo->layer() != 0) image->setAttribute("layer", std::to_string(photo->layer()));
    if (const auto masks = frame->masks(); masks && masks->hasMask(camera->key()))
        node->addChild("mask")->setAttribute("path", queue(masks_, maskCounter_, "mask", masks->mask(camera->key())));
    // These two versions keep the depth map with the camera, and 0.9.1 adds the calibration to it.
    if (only(v0_9_0) || only(v0_9_1))
        if (const auto depthMaps = frame->depthMaps(); depthMaps && depthMaps->hasDepthMap(camera->key()))
            if (const auto depthMap = depthMaps->depthMap(camera->key(), 0)) {
                DocNode* depth = node->addChild("depth");
                depth->setAttribute("path", queueDepth(depthMap));
                if (only(v0_9_1)) writeCalibration(*depth, depthMap->calibration, version, "");
            }
    if (const auto thumbnails = frame->thumbnails(); thumbnails && thumbnails->hasThumbnail(camera->key()))
        node->addChild("thumbnail")
            ->setAttribute("path", queue(thumbnails_, thumbnailCounter_, "thumb", thumbnails->thumbnail(camera->key())));
}

// Builds the XML, which fills the queues, and then writes the members one after the other. The XML
// has to be finished first because it is the first member and already contains the names of all
// others. A failure throws and leaves an incomplete file behind.
bool WriteState::write(const ProgressCallback& progress) {
    // The queues and counters are emptied, so a second call on the same state starts its names
    // from 0 again and does not repeat the members of the first.
    images_.clear();
    masks_.clear();
    thumbnails_.clear();
    tiePoints_.clear();
    depthMaps_.clear();
    pointClouds_.clear();
    trajectories_.clear();
    models_.clear();
    depthCounter_ = pointCloudCounter_ = trajectoryCounter_ = modelCounter_ = 0;
    imageCounter_ = maskCounter_ = thumbnailCounter_ = 0;
    tracksCounter_ = pointsCounter_ = projectionsCounter_ = 0;
    auto root = makeDocNode("document");
    root->setAttribute("version", formatVersion(version, 3));
    writeChunks(*root);
    const std::string text = writeXml(*root);
    // The tree is no longer needed once it is text, and it is released before the large data is
    // encoded.
    root.reset();

    std::uint64_t total = text.size(), done = 0;
    for (const auto* list : {&images_, &masks_, &thumbnails_})
        for (const auto& entry : *list) total += entry.bytes.size();
    for (const auto& pending : tiePoints_) {
        total += pending.tiePoints->tracksDataSize() + pending.tiePoints->pointsDataSize() +
                 pending.tiePoints->projectionsDataSize();
    }
    for (const auto& entry : depthMaps_) total += entry.object->depthData.size();
    for (const auto& entry : pointClouds_) total += std::max<std::int64_t>(entry.object->fileCount(), 0);
    for (const auto& entry : models_) total += entry.model->meshDataSize();
    // Adds what was just written and checks for a request to stop, so a long save can end between
    // two members.
    const auto report = [&](std::uint64_t size) {
        done += size;
        progress.progress(100.0 * static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
        progress.checkAbort();
    };

    ZipWriter zip;
    zip.setCompressionLevel(compressionLevel);
    // Level 0 means no compression at all, so the method is changed too; members are then stored
    // as they are.
    if (compressionLevel == 0) zip.setCompressionMethod(zip::Stored);
    zip.open(path_);
    runSaveTestHook(SaveStage::BeforeFirstMember);
    {
        std::ostream& out = zip.createFile("doc.xml", compressionLevel != 0);
        // The text is written in two halves only so that the hook can run while a member is open.
        // The result is the same as with a single write.
        const std::size_t half = text.size() / 2;
        out.write(text.data(), static_cast<std::streamsize>(half));
        runSaveTestHook(SaveStage::InsideMember);
        out.write(text.data() + half, static_cast<std::streamsize>(text.size() - half));
        // The stream is tested before the member is closed, and closing is itself a step that can
        // fail, for instance on a full disk.
        if (!out || !zip.closeMember()) throw file_io_error("Can't write file: doc.xml in " + path_);
    }
    report(text.size());
    // Encoded images are copied as they are: compressing JPEG or PNG again gains nothing.
    const auto copyStored = [&](const std::vector<PendingBytesEntry>& list) {
        for (const auto& entry : list) {
            const std::string bytes(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
            // Contour text is compressible, unlike encoded images.
            const bool deflate = compressionLevel != 0 && entryExtension(entry.name) == ".contour";
            if (!zip.addFile(entry.name, bytes, deflate))
                throw file_io_error("Can't write file: " + entry.name + " in " + path_);
            report(entry.bytes.size());
        }
    };
    copyStored(images_);
    copyStored(masks_);
    const bool compress = compressionLevel != 0;
    // Opens a member, lets the given function encode into it and closes it. Only one member can be
    // open at a time, so the functions passed in must not create others.
    const auto encoded = [&](const std::string& name, const auto& writeTo) {
        std::ostream& out = zip.createFile(name, compress);
        writeTo(out);
        if (!out || !zip.closeMember()) throw file_io_error("Can't write file: " + name + " in " + path_);
    };
    for (const auto& pending : tiePoints_) {
        const auto& tiePoints = pending.tiePoints;
        // Empty for the combined form, whose tracks go into the member with the points.
        if (!pending.tracks.empty())
            encoded(pending.tracks, [&](std::ostream& out) { tracks_export_ply(tiePoints->tracks().get(), ProgressCallback(), out); });
        report(tiePoints->tracksDataSize());
        for (const auto& [component, name] : pending.points) {
            const auto points = tiePoints->componentPoints(component);
            encoded(name, [&](std::ostream& out) {
                // The combined member takes the tracks, their points, if there are any, and the
                // frame number of each track. The records pointer is null for a set without points
                // in this component.
                if (pending.combined)
                    combined_tracks_export_ply(tiePoints->tracks().get(), points ? &points->records : nullptr,
                                               ProgressCallback(), out, &pending.trackFrames);
                else
                    points_export_ply(points.get(), ProgressCallback(), out);
            });
        }
        report(tiePoints->pointsDataSize());
        // Thousands of small per-camera members: they are encoded and deflated ahead on all cores, in
        // batches that keep memory bounded, and written in their fixed order.
        std::vector<std::pair<ProjectionKey, std::string>> entries(pending.projections.begin(), pending.projections.end());
        const bool deflateAhead = compress && zip.compressionMethod() == zip::Deflate;
        // With 1200 projections the batches have 512, 512 and 176 entries. At most one batch is
        // held in memory in encoded form.
        constexpr std::size_t kBatch = 512;
        for (std::size_t first = 0; first < entries.size(); first += kBatch) {
            const std::size_t count = std::min(kBatch, entries.size() - first);
            // Each thread writes only to the elements with its own index, so the two vectors need
            // no lock. Both are sized before the loop and do not grow in it.
            std::vector<std::string> texts(count);
            std::vector<ZipPrecompressed> packed(deflateAhead ? count : 0);
            std::atomic<bool> packFailed{false};
            ParallelExceptionHolder failure;
#pragma omp parallel for schedule(dynamic)
            // The index is signed because older OpenMP versions require it.
            for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(count); ++i) {
                // A parallel loop cannot be left early, so after a failure the remaining rounds do
                // nothing.
                if (failure.failed()) continue;
                try {
                    const auto projections = tiePoints->projections(entries[first + i].first, false, nullptr);
                    std::ostringstream out;
                    projections_export_ply(projections.get(), out, false);
                    texts[i] = out.str();
                    if (deflateAhead) {
                        if (!zip::precompress(texts[i].data(), texts[i].size(), zip.compressionLevel(), packed[i]))
                            packFailed = true;
                        // The plain text is released as soon as its packed form exists; swapping
                        // with an empty string gives the memory back, which clear() need not do.
                        std::string().swap(texts[i]);
                    }
                } catch (...) {
                    // An exception must not leave a parallel region, as that would end the
                    // program. It is kept and thrown again after the loop, in the calling thread.
                    failure.capture(std::current_exception());
                }
            }
            failure.rethrowIfFailed();
            if (packFailed) throw file_io_error("Can't compress tie point projections for " + path_);
            // Writing to the archive is done by one thread and in index order, so the file does
            // not depend on which thread finished first.
            for (std::size_t i = 0; i < count; ++i) {
                const std::string& name = entries[first + i].second;
                // Without deflating ahead, the text is handed over as it is and the writer
                // compresses it or not.
                const bool written = deflateAhead ? zip.addPrecompressed(name, packed[i]) : zip.addFile(name, texts[i], compress);
                if (!written) throw file_io_error("Can't write file: " + name + " in " + path_);
                progress.checkAbort();
            }
        }
        report(tiePoints->projectionsDataSize());
    }
    // Depth images are stored compressed already.
    for (const auto& entry : depthMaps_) {
        if (!zip.addFile(entry.path, entry.object->depthData, false))
            throw file_io_error("Can't write file: " + entry.path + " in " + path_);
        report(entry.object->depthData.size());
    }
    for (const auto& entry : trajectories_) {
        // The positions are fetched once and held by the local pointer while they are encoded.
        const auto data = entry.object->positions();
        encoded(entry.path, [&](std::ostream& out) { trajectory_export_ply(data.get(), ProgressCallback(), out); });
    }
    for (const auto& entry : pointClouds_) {
        // Each cloud is opened for the time of its own export and released at the end of the
        // round, so two of them are not open together.
        const auto editor = PointCloudEditor::open(entry.object, true);
        encoded(entry.path, [&](std::ostream& out) {
            if (!pointCloudStoreBackend()->exportOC3(*editor, out, ProgressCallback()))
                throw file_io_error("Can't write file: " + entry.path + " in " + path_);
        });
        report(static_cast<std::uint64_t>(std::max<std::int64_t>(entry.object->fileCount(), 0)));
    }
    for (const auto& entry : models_) {
        const MeshModelServices services = meshModelServices();
        // The mesh writer is a service that may be missing. This is tested before the member is
        // created.
        if (!services.writePly) throw file_io_error("Can't write file: " + entry.mesh + " in " + path_);
        const auto record = entry.model->modelObject(false);
        if (!record) throw null_model();
        encoded(entry.mesh, [&](std::ostream& out) {
            PlyWriteOptions options;
            // The options follow what the model really has, so the file contains no columns of
            // default values.
            options.colors = entry.model->hasVertexColors();
            options.confidence = entry.model->hasVertexConfidence();
            options.faceCameras = entry.model->hasFaceCameras();
            if (!services.writePly(*record, out, options, ProgressCallback()))
                throw file_io_error("Can't write file: " + entry.mesh + " in " + path_);
        });
        report(entry.model->meshDataSize());
        for (const auto& [key, pages] : entry.pages)
            for (const auto& [page, name] : pages) {
                // The page is fetched again under the key and number noted in writeModel and is
                // stored without compression, being an encoded image.
                const std::string bytes = bytesText(entry.model->texturePageData(key, page));
                if (!zip.addFile(name, bytes, false)) throw file_io_error("Can't write file: " + name + " in " + path_);
                report(bytes.size());
            }
    }
    copyStored(thumbnails_);
    // Closing writes the central directory of the ZIP. Until then the file cannot be opened as an
    // archive, even though all members are in it.
    zip.close();
    progress.progress(100);
    return true;
}

}  // namespace archive
