/*
 * Turns the contents of a frame into an XML element and back: photos, vignetting and meta of
 * cameras, marker projections, and the paths of asset containers. Writing walks the frame
 * directly, while the dump decides which kinds take part, collects the version needed and selects
 * the older plane form of rigs. Reading first parses the element into local lists, where a bad id
 * throws, then lets a hook of the caller create missing frame objects, and applies the lists last.
 * One static table ties element names to asset types for both directions.
 */
#include "document/doc_xml_frame.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/variant.h"
#include "document/asset.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/depth_maps.h"
#include "document/doc_xml_common.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/images.h"
#include "document/marker.h"
#include "document/masks.h"
#include "document/mesh_model.h"
#include "document/orthomosaic.h"
#include "document/photo.h"
#include "document/point_cloud.h"
#include "document/processing_settings.h"
#include "document/project_dump.h"
#include "document/project_paths.h"
#include "document/shapes.h"
#include "document/thumbnails.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/workspace.h"

namespace doc_xml {

namespace {

// Ties an element name to an asset type for the writer and the reader alike. Renaming an element
// here changes the file format, and documents saved earlier would no longer match.
struct AssetEntry {
    const char* element;
    int typeId;
    int kind;
    // True for types a frame can hold several of, which are written with an id and attached by it.
    // Otherwise one asset is written, without an id.
    bool keyed;
    std::function<std::shared_ptr<Asset>(const std::string&)> make;
};

template <class T>
std::shared_ptr<Asset> fromPath(const std::string& path) {
    return std::make_shared<T>(path);
}

template <class T>
std::shared_ptr<Asset> withPath(const std::string& path) {
    auto asset = std::make_shared<T>();
    asset->setPath(path);
    return asset;
}

// In the order the entries are written.
const std::vector<AssetEntry>& assetEntries() {
    // Built on first use and kept for the whole run, so the reader can hold pointers to entries.
    // Names and types cross over in one place: "point_cloud" holds TiePoints, while PointCloud is
    // stored as "dense_cloud".
    static const std::vector<AssetEntry> entries = {
        {"images", object_type::Images, 6, false, fromPath<Images>},
        {"masks", object_type::Masks, 7, true, fromPath<Masks>},
        {"thumbnails", object_type::Thumbnails, 9, false, fromPath<Thumbnails>},
        {"point_cloud", object_type::TiePoints, 11, false, fromPath<TiePoints>},
        {"depth_maps", object_type::DepthMaps, 8, true, fromPath<DepthMaps>},
        {"trajectory", object_type::Trajectory, 20, true, fromPath<Trajectory>},
        {"dense_cloud", object_type::PointCloud, 10, true, fromPath<PointCloud>},
        {"model", object_type::MeshModel, 12, true, fromPath<MeshModel>},
        {"tiled_model", object_type::TiledModel, 13, true, fromPath<TiledModel>},
        {"elevation", object_type::Elevation, 14, true, fromPath<Elevation>},
        {"orthomosaic", object_type::Orthomosaic, 15, true, fromPath<Orthomosaic>},
    };
    return entries;
}

// The result is relative to the folder of basePath, not to the container file itself. Backslashes
// become slashes, so the stored text does not depend on the platform that saved it.
std::string relativeTo(const std::string& path, const std::string& basePath) {
    std::string out = filesystem::relativePath(path, filesystem::parentPath(basePath), true);
    for (char& ch : out)
        if (ch == '\\') ch = '/';
    return out;
}

// Photos usually lie outside the project: "../" steps are folded away so that the path reads as the user
// gave it.
std::string resolvePhotoPath(const std::string& path, const std::string& folder) {
    const std::string absolute = filesystem::absolutePath(path, folder, true);
    // A path with "://" is returned before the next step, because lexical normalising would shrink
    // the double slash to a single one and spoil it.
    if (absolute.find("://") != std::string::npos) return absolute;
    // This works on the text alone, so the file need not exist and links are not followed. For
    // example, /work/p/0/0/../../../img/a.jpg becomes /work/img/a.jpg.
    std::string normal = std::filesystem::path(absolute).lexically_normal().generic_string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Writes one element per camera or, in the older form, one per rig master that gathers what its
// members hold. A frame without cameras gets no list element.
void writeCameras(ProjectDump& dump, DocNode& parent, Frame& frame, const std::string& basePath) {
    if (!accepts(dump, 2)) return;
    const auto cameras = frame.cameras(0);
    if (cameras.empty()) return;
    // Photo paths stay as they are in cloud mode or when the document asks for absolute paths;
    // otherwise they are made relative to the container's folder.
    bool keepPaths = processingSettings().cloudMode;
    if (const auto chunk = frame.chunk())
        if (const auto document = chunk->document()) keepPaths = keepPaths || document->absolutePaths();
    // Readers before 1.4.0 knew a rig as one camera whose planes carry the photos of its members.
    const bool planeForm = targetOlderThan(dump, 1, 4, 0);
    DocNode* list = parent.addChild("cameras");
    for (const auto& camera : cameras) {
        std::vector<std::shared_ptr<Camera>> planes{camera};
        if (planeForm) {
            const auto base = camera->cameraBase();
            // A slave gets no element of its own in this form, because its photo, vignetting and
            // meta go under its master.
            if (base && !base->isMaster()) continue;
            // A master with key 5 and three planes gives one element with camera_id 5, whose
            // photos carry plane 0, 1 and 2. A master with a single plane is written like an
            // ordinary camera.
            if (base && base->isMaster() && base->planes().size() > 1) {
                if (!base->hasSensor()) throw null_sensor();
                planes = camera->planes();
            }
        }
        DocNode* node = list->addChild("camera");
        node->setAttribute("camera_id", keyText(camera->key()));
        // A lone camera gets no plane number; the reader takes a missing plane to mean the named
        // camera itself.
        const bool numbered = planes.size() > 1;
        for (std::size_t plane = 0; plane < planes.size(); ++plane) {
            const auto& member = planes[plane];
            if (!member) throw null_camera();
            const auto mark = [&](DocNode* element) {
                if (element && numbered) element->setAttribute("plane", std::to_string(plane));
            };
            if (const auto photo = member->photo()) {
                std::string path = photo->path();
                if (!keepPaths && !path.empty() && !basePath.empty()) path = relativeTo(path, basePath);
                DocNode* element = node->addChild("photo");
                mark(element);
                element->setAttribute("path", path);
                if (photo->layer() != 0) element->setAttribute("layer", Variant(static_cast<std::int64_t>(photo->layer())));
                writeMeta(*element, photo->meta());
            }
            const Vignetting vignetting = member->vignetting();
            if (vignetting.hasBands()) mark(writeVignetting(*node, vignetting));
            mark(writeMeta(*node, member->meta()));
        }
    }
}

// Writes the projections, meta and covariance that markers have in this frame. A projection may
// sit on a camera or on a point cloud; other key types are passed over.
void writeMarkers(ProjectDump& dump, DocNode& parent, Frame& frame) {
    if (!accepts(dump, 4)) return;
    const auto markers = frame.markers(0);
    if (markers.empty()) return;
    const auto chunk = frame.chunk();
    // Projections on rig members are written against their master when the readers know planes only.
    const bool planeForm = targetOlderThan(dump, 1, 4, 0) && chunk && chunk->cameraCount(0x10) > 0;
    DocNode* list = parent.addChild("markers");
    for (const auto& marker : markers) {
        DocNode* node = list->addChild("marker");
        node->setAttribute("marker_id", keyText(marker->key()));
        for (const auto& [key, p] : marker->projections()) {
            int cameraId = -1, cloudId = -1, plane = -1;
            if (key.type == object_type::Camera) {
                if (!frame.camera(key.key)) continue;
                cameraId = key.key;
                if (planeForm) {
                    // The chunk's camera knows the rig layout. If key 7 is plane 2 of master 5,
                    // this writes camera_id 5 and plane 2, which cameraOfPlane in the reader turns
                    // back into 7.
                    const auto base = chunk->camera(key.key);
                    if (!base || !base->hasSensor()) throw null_sensor();
                    cameraId = base->masterKey();
                    plane = base->planeIndex();
                }
            } else if (key.type == object_type::PointCloud) {
                cloudId = key.key;
            } else {
                continue;
            }
            DocNode* location = node->addChild("location");
            if (cameraId != -1) location->setAttribute("camera_id", keyText(cameraId));
            if (cloudId != -1) location->setAttribute("dense_cloud_id", keyText(cloudId));
            if (plane >= 0) location->setAttribute("plane", std::to_string(plane));
            location->setAttribute("pinned", p.pinned ? "true" : "false");
            // An invalid projection keeps just its reference and pinned state; its coordinates are
            // left out and read back as 0.
            if (!p.valid) {
                location->setAttribute("valid", "false");
                continue;
            }
            location->setAttribute("x", floatText(p.x));
            location->setAttribute("y", floatText(p.y));
            if (p.z != 0.0f) location->setAttribute("z", floatText(p.z));
            // dx and dy go together: if dz alone is 0.5, the element gets dx and dy of 0 as well.
            // Zeros omitted here match the reader's defaults.
            if (p.dx != 0.0f || p.dy != 0.0f || p.dz != 0.0f) {
                location->setAttribute("dx", floatText(p.dx));
                location->setAttribute("dy", floatText(p.dy));
                if (p.dz != 0.0f) location->setAttribute("dz", floatText(p.dz));
            }
            if (p.size != 0.0f) location->setAttribute("size", floatText(p.size));
            if (p.time != 0.0) location->setAttribute("time", numberText(p.time));
        }
        writeMeta(*node, marker->meta());
        const auto covariance = marker->positionCovariance();
        bool any = false;
        for (double value : covariance) any = any || value != 0.0;
        if (any) node->addChild("position_covariance", numbersText(covariance.data(), 9));
    }
}

}  // namespace

// Raises the needed version on the dump as it finds features, so the caller must write the version
// attribute afterwards. A null frame gives false and leaves the element untouched.
bool writeFrameContents(ProjectDump& dump, DocNode& element, const std::shared_ptr<Frame>& frame,
                        const std::string& basePath, const std::map<const Asset*, std::string>& staged) {
    // The asset's own path wins; the staged map helps during a first save, when the asset has none
    // yet. An empty result means that no container is known.
    auto pathOf = [&](const Asset& asset) {
        const std::string path = asset.path();
        if (!path.empty()) return path;
        const auto found = staged.find(&asset);
        return found == staged.end() ? std::string() : found->second;
    };
    if (!frame) return false;
    requireVersion(dump, 1, 2, 0);
    if (const auto chunk = frame->chunk())
        for (const auto& camera : chunk->cameras(0))
            if (camera->isSlave()) {
                // One slave is enough to need the rig format, so the search stops at the first.
                requireVersion(dump, 1, 4, 0);
                break;
            }
    for (const auto& marker : frame->markers(0))
        for (const auto& [key, projection] : marker->projections())
            if (projection.time != 0.0) requireVersion(dump, 2, 3, 0);
    writeCameras(dump, element, *frame, basePath);
    writeMarkers(dump, element, *frame);
    for (const AssetEntry& entry : assetEntries()) {
        if (!accepts(dump, entry.kind)) continue;
        for (const auto& asset : frame->assetsOfType(entry.typeId)) {
            const std::string path = pathOf(*asset);
            // An asset that has never been stored has no container to name.
            if (path.empty() && !basePath.empty()) continue;
            DocNode* node = element.addChild(entry.element);
            if (entry.keyed) node->setAttribute("id", keyText(asset->key()));
            // Without a base path the entry just records that the asset exists, with its id if the
            // type has one.
            if (!basePath.empty()) node->setAttribute("path", relativeTo(path, basePath));
            // Types without an id have room for one entry. The break follows the write, so if the
            // first asset was skipped for lack of a path, the next one is tried.
            if (!entry.keyed) break;
        }
    }
    // Shapes stay outside the table, as reading may combine two paths into one object. They are
    // written just when both their container path and the base path are known.
    if (accepts(dump, 16))
        if (const auto shapes = frame->shapesUnloaded()) {
            const std::string path = pathOf(*shapes);
            if (!path.empty() && !basePath.empty()) {
                DocNode* node = element.addChild("shapes");
                node->setAttribute("path", relativeTo(path, basePath));
            }
        }
    return true;
}

// Returns false with nothing changed when the frame is null or has no chunk; bad ids throw. Kinds
// the dump does not accept are skipped without being checked.
bool readFrameContents(ProjectDump& dump, const DocNode& element, const std::shared_ptr<Frame>& frame,
                       const std::string& basePath, const std::string& projectFolder,
                       const std::function<void()>& beforeApply) {
    if (!frame) return false;
    const auto chunk = frame->chunk();
    if (!chunk) return false;
    const std::string folder = filesystem::parentPath(basePath);
    const bool cloud = processingSettings().cloudMode;
    auto resolveAsset = [&](const std::string& path) {
        return projectFolder.empty() ? filesystem::absolutePath(path, folder, true)
                                     : resolveInsideProject(path, folder, projectFolder);
    };

    // Everything is read and checked first, so that a failed read leaves the frame as it was.
    // Cameras and markers by key: a frame read from its container gets its per-frame objects only after
    // the check.
    std::vector<std::pair<int, std::shared_ptr<Photo>>> photos;
    // The lists keep document order and may hold a key twice. The apply pass then calls the setter
    // twice, so the later vignetting, photo or covariance is the one set last.
    std::vector<std::pair<int, Vignetting>> vignettings;
    std::vector<std::pair<int, MetaData>> cameraMetas, markerMetas;
    std::vector<std::tuple<int, ObjectKey, Marker::Projection>> projections;
    std::vector<std::pair<int, std::array<double, 9>>> covariances;
    struct AssetRead {
        // Points into the static table, which outlives this read.
        const AssetEntry* entry;
        int key;
        std::string path;
    };
    std::vector<AssetRead> assets;
    std::string shapesPath, contoursPath;
    bool haveShapes = false;

    // A camera known to the chunk is enough, because its frame object may be created later by
    // beforeApply. The key is returned so that the check fits into an expression.
    auto cameraFor = [&](int key) {
        if (key < 0 || !(frame->camera(key) || chunk->camera(key))) throw std::runtime_error("Invalid camera id");
        return key;
    };
    // Older documents name a rig member by its master and its plane.
    auto cameraOfPlane = [&](int key, const DocNode& node) {
        // Without a plane, the key names the camera itself. Otherwise camera_id 5 with plane 2 is
        // looked up in the chunk, and the key of the rig member found there is used from then on.
        const std::int64_t plane = intAttribute(node, "plane", -1);
        if (plane < 0) return cameraFor(key);
        const auto named = key >= 0 ? chunk->camera(key) : nullptr;
        if (!named) throw std::runtime_error("Invalid camera id");
        if (!named->hasSensor()) throw null_sensor();
        const auto member = chunk->cameraPlane(key, static_cast<int>(plane));
        if (!member) throw std::runtime_error("Invalid camera id");
        return static_cast<int>(member->key());
    };

    // Elements with unknown names match no table entry and are ignored. One of them is the frame's
    // own meta, which loadFrameXml reads itself.
    for (const DocNode* child : element.children()) {
        const std::string& name = child->name();
        if (name == "cameras") {
            if (!accepts(dump, 2)) continue;
            for (const DocNode* node : child->findChildren("camera")) {
                if (intAttribute(*node, "camera_id", -1) == -1) throw std::runtime_error("Missing camera id");
                const int key = keyAttribute(*node, "camera_id");
                for (const DocNode* photoNode : node->findChildren("photo")) {
                    const int target = cameraOfPlane(key, *photoNode);
                    std::string path = photoNode->attribute("path");
                    // In cloud mode the stored path is taken as it stands, just as writeCameras
                    // leaves it unchanged there.
                    if (!cloud) {
                        // Separators are turned before resolving; on systems that use "/", a text
                        // like "..\img\a.jpg" would otherwise count as a single name.
                        for (char& ch : path)
                            if (ch == '\\') ch = '/';
                        if (!path.empty()) path = resolvePhotoPath(path, folder);
                    }
                    auto photo = std::make_shared<Photo>();
                    photo->setPath(path);
                    const std::int64_t layer = intAttribute(*photoNode, "layer", 0);
                    if (layer >= 0) photo->setLayer(static_cast<std::uint64_t>(layer));
                    if (const DocNode* meta = photoNode->findChild("meta")) photo->setMeta(readMeta(meta));
                    photos.emplace_back(target, photo);
                }
                for (const DocNode* vignetting : node->findChildren("vignetting")) {
                    const Vignetting value = readVignetting(*vignetting);
                    // Vignetting without bands is dropped here, so it cannot overwrite what the
                    // camera already has.
                    if (value.hasBands()) vignettings.emplace_back(cameraOfPlane(key, *vignetting), value);
                }
                for (const DocNode* meta : node->findChildren("meta")) {
                    const MetaData value = readMeta(meta);
                    if (value.size() != 0) cameraMetas.emplace_back(cameraOfPlane(key, *meta), value);
                }
            }
        } else if (name == "markers") {
            if (!accepts(dump, 4)) continue;
            for (const DocNode* node : child->findChildren("marker")) {
                if (intAttribute(*node, "marker_id", -1) == -1) throw std::runtime_error("Missing marker id");
                const int markerKey = keyAttribute(*node, "marker_id");
                const int marker = markerKey;
                if (markerKey < 0 || !(frame->marker(markerKey) || chunk->marker(markerKey))) throw std::runtime_error("Invalid marker.marker_id: " + node->attribute("marker_id"));
                for (const DocNode* item : node->children()) {
                    if (item->name() == "position_covariance") {
                        std::array<double, 9> covariance{};
                        if (readNumbers(item->text(), covariance.data(), 9)) covariances.emplace_back(marker, covariance);
                    } else if (item->name() == "location") {
                        std::int64_t cameraId = intAttribute(*item, "camera_id", -1);
                        // photo_id is accepted as a second name for camera_id and wins when both
                        // are present, because the value read before serves as its default.
                        cameraId = intAttribute(*item, "photo_id", cameraId);
                        const std::int64_t cloudId = intAttribute(*item, "dense_cloud_id", -1);
                        ObjectKey reference;
                        if (cameraId < 0) {
                            if (cloudId < 0) throw std::runtime_error("Missing camera id");
                            reference = ObjectKey{object_type::PointCloud, static_cast<int>(cloudId)};
                        } else {
                            reference = ObjectKey{
                                object_type::Camera,
                                cameraOfPlane(keyAttribute(*item, item->hasAttribute("photo_id") ? "photo_id" : "camera_id"),
                                              *item)};
                        }
                        // The defaults mirror writeMarkers, which leaves out zeros and marks just
                        // the invalid projections. A location without a valid attribute therefore
                        // counts as valid.
                        Marker::Projection p;
                        p.x = static_cast<float>(doubleAttribute(*item, "x", 0));
                        p.y = static_cast<float>(doubleAttribute(*item, "y", 0));
                        p.z = static_cast<float>(doubleAttribute(*item, "z", 0));
                        p.dx = static_cast<float>(doubleAttribute(*item, "dx", 0));
                        p.dy = static_cast<float>(doubleAttribute(*item, "dy", 0));
                        p.dz = static_cast<float>(doubleAttribute(*item, "dz", 0));
                        p.size = static_cast<float>(doubleAttribute(*item, "size", 0));
                        p.time = doubleAttribute(*item, "time", 0);
                        p.pinned = boolAttribute(*item, "pinned", false);
                        p.valid = boolAttribute(*item, "valid", true);
                        projections.emplace_back(marker, reference, p);
                    }
                }
                if (const DocNode* meta = node->findChild("meta")) markerMetas.emplace_back(marker, readMeta(meta));
            }
        } else if (name == "shapes" || name == "contours") {
            if (!accepts(dump, name == "shapes" ? 16 : 17)) continue;
            const std::string path = child->attribute("path");
            if (path.empty()) continue;
            (name == "shapes" ? shapesPath : contoursPath) = resolveAsset(path);
            haveShapes = true;
        } else {
            for (const AssetEntry& entry : assetEntries()) {
                if (name != entry.element) continue;
                // The name has been matched, so the search ends here, and neither the path nor the
                // id of an unaccepted kind is looked at.
                if (!accepts(dump, entry.kind)) break;
                const std::string path = child->attribute("path");
                if (path.empty()) break;
                const std::int64_t id = intAttribute(*child, "id", 0);
                // The upper limit itself is refused: 4294967295 throws, while 4294967294 passes
                // and becomes the int -2 in the next line. A missing id counts as 0.
                if (id < 0 || id >= 0xFFFFFFFFll) throw std::runtime_error("Invalid " + name + " id: " + child->attribute("id"));
                assets.push_back({&entry, static_cast<int>(id), resolveAsset(path)});
                break;
            }
        }
    }

    // The hook has to run before the loops below: they look objects up in the frame and silently
    // pass over entries whose camera or marker is still missing.
    if (beforeApply) beforeApply();
    for (const auto& [key, photo] : photos)
        if (const auto camera = frame->camera(key)) {
            // The flag goes back to its earlier value and not simply to false, so a caller who had
            // raised it finds it raised.
            const bool previous = camera->setFlag(true);
            camera->setPhoto(photo);
            camera->setFlag(previous);
        }
    for (const auto& [key, vignetting] : vignettings)
        if (const auto camera = frame->camera(key)) camera->setVignetting(vignetting);
    for (const auto& [key, meta] : cameraMetas)
        if (const auto camera = frame->camera(key)) camera->mergeMeta(meta);
    for (const auto& [key, meta] : markerMetas)
        if (const auto marker = frame->marker(key)) marker->mergeMeta(meta);
    for (const auto& [key, reference, projection] : projections)
        if (const auto marker = frame->marker(key)) marker->setProjection(reference, projection);
    for (const auto& [key, covariance] : covariances)
        if (const auto marker = frame->marker(key)) marker->setPositionCovariance(covariance);
    for (const AssetRead& read : assets) {
        const auto asset = read.entry->make(read.path);
        if (read.entry->keyed) {
            // The chunk is given a base for this type and key before the frame attaches its asset.
            // If another frame brought the same id earlier, that base is reused; otherwise one is
            // made under the stored key, so ids survive loading.
            if (!chunk->assetBase(read.entry->typeId, read.key))
                chunk->addAssetWithKey(read.entry->typeId, read.key, nullptr);
            frame->setAssetByKey(read.entry->typeId, read.key, asset);
        } else {
            frame->setAsset(read.entry->typeId, asset);
        }
    }
    // Both paths were gathered over the whole element first, so shapes and contours end up in one
    // object whichever came first.
    if (haveShapes) frame->setShapes(std::make_shared<Shapes>(shapesPath, contoursPath));
    return true;
}

}  // namespace doc_xml
