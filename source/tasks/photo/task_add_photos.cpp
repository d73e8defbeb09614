/*
 * Turns a list of image files into cameras with photos, sensors and references in a chunk. process
 * splits the names into folder records, and addPhotos loads their headers, lets a layout arrange
 * them and passes the result to addPhotoGroups, which creates the cameras through addCameraSet and
 * then sets references. The layouts only build records and leave the document alone; in a camera
 * record the outer index is the frame and the inner one the plane. Loading must come first because
 * the layouts index the layers it fills in.
 */
#include "tasks/photo/task_add_photos.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/message_digest.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/photo.h"
#include "document/workspace.h"
#include "image/formats/image_tags.h"
#include "image/image_format.h"
#include "image/image_io.h"
#include "image/metadata/photo_bands.h"
#include "image/metadata/photo_geometry.h"
#include "image/metadata/photo_position.h"
#include "tasks/photo/photo_import_checks.h"
#include "tasks/photo/photo_import_metadata.h"
#include "tasks/photo/photo_reference.h"
#include "document/sensor_identity.h"
#include "document/sensor_matcher.h"
#include "tasks/photo/sensor_side_files.h"

namespace {

// Both separators are accepted, so "a\b/c.jpg" gives "c.jpg"; a name without a separator comes
// back whole.
std::string fileNameOf(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

MetaData metaOf(const ImageInfo& header) {
    MetaData meta;
    meta.setImageInfo(header, false);
    return meta;
}

TaskAddPhotos::PhotoRecord photoRecord(const TaskAddPhotos::FileRecord& file, std::size_t layer) {
    TaskAddPhotos::PhotoRecord record;
    record.path = file.path;
    record.layer = std::int32_t(layer);
    record.stat = file.stat;
    record.header = file.layers[layer];
    return record;
}

// The result has one frame holding one plane, so callers may append further frames or add planes
// to frames[0] without a check.
TaskAddPhotos::CameraRecord singlePlaneCamera(const std::string& label, const TaskAddPhotos::FileRecord& file,
                                              std::size_t layer) {
    TaskAddPhotos::CameraRecord camera;
    camera.label = label;
    camera.frames.push_back({photoRecord(file, layer)});
    return camera;
}

std::string tagText(const ImageInfo& header, int tag) {
    const auto found = header.tags.find(tag);
    return found == header.tags.end() ? std::string() : found->second.toString();
}

}  // namespace

bool isOwnScanImage(const ImageInfo& header) {
    // The camera type is a key of the program's own namespace, which only the full reading keeps.
    MetaData meta;
    meta.setImageInfo(header, true);
    const std::string type = meta.value("Camera/CameraType");
    const auto software = header.tags.find(ImageTag::Software);
    // Searching backwards from position 0 can match only at the start, so text after the name,
    // such as a version, does not matter.
    const bool ours = software != header.tags.end() && software->second.toString().rfind("Corvantis", 0) == 0;
    return ours && (type == "tls" || type == "depth_sensor");
}

// ---- Loading.

void TaskAddPhotos::loadFolderRecords(std::vector<FolderRecord>& folders, const ProgressCallback& progress) {
    // The total includes files that are skipped later, and the visited count does too, so the
    // progress stays in step.
    std::size_t total = 0;
    for (const FolderRecord& folder : folders) total += folder.files.size();
    progress.status("Loading photos...");

    PhotoFileGuard guard;
    std::vector<FolderRecord> kept;
    std::size_t visited = 0;
    for (FolderRecord& folder : folders) {
        std::vector<FileRecord> files = folder.files;
        // Natural order puts "IMG2" before "IMG10". The order matters beyond display: several
        // layouts pair the i-th file of one folder with the i-th file of another.
        std::stable_sort(files.begin(), files.end(), [](const FileRecord& a, const FileRecord& b) {
            return naturalCompare(a.path.c_str(), b.path.c_str()) < 0;
        });
        FolderRecord loaded;
        loaded.path = folder.path;
        loaded.name = folder.name;
        for (FileRecord& file : files) {
            progress.progress(total == 0 ? 0.0 : double(visited) * 100.0 / double(total));
            ++visited;
            // Besides checking, this call receives the stat and layers to fill, since process
            // hands over records that hold just a path. An empty answer means the file is usable,
            // and the code below then reads layers[0] without a test.
            const std::string problem = guard.check(file.path, file.stat, file.layers);
            if (!problem.empty()) {
                std::cerr << "Warning: skipped " << file.path << ": " << problem << std::endl;
                continue;
            }
            if (file.layers.size() >= 2) {
                if (isOwnScanImage(file.layers[0])) file.layers.resize(1);
            }
            if (file.layers.size() >= 2) {
                const ImageInfo& first = file.layers[0];
                const ImageInfo& second = file.layers[1];
                // A second layer of another size with at least as many channels is not treated as
                // a plane or frame of its own, and the file is cut to its first layer. For
                // example, 4000x3000 followed by 1000x750, both with three channels, keeps one
                // layer; a smaller one-channel layer after three channels stays.
                if ((second.width != first.width || second.height != first.height) && first.channels <= second.channels)
                    file.layers.resize(1);
            }
            const std::string make = tagText(file.layers[0], ImageTag::Make);
            if (file.layers.size() >= 2 && make == "TETRACAM INC.") {
                // Later layers inherit the first layer's tags, with their own values winning. Tags
                // that only the first layer carries are then also found when another layer's
                // header is used by itself.
                for (std::size_t k = 1; k < file.layers.size(); ++k) {
                    ImageTagMap merged = file.layers[0].tags;
                    for (const auto& entry : file.layers[k].tags) merged[entry.first] = entry.second;
                    file.layers[k].tags = merged;
                }
            } else if (file.layers.size() >= 2 && make == "Apple") {
                file.layers.resize(1);
            }
            loaded.files.push_back(std::move(file));
        }
        // Folders left without files are dropped, so the layouts do not produce empty groups or
        // cameras for them.
        if (!loaded.files.empty()) kept.push_back(std::move(loaded));
    }
    folders = std::move(kept);
}

void TaskAddPhotos::process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    const TaskAddPhotosParams& p = params_;
    if (p.filenames.empty()) throw std::runtime_error("Empty file list");
    const auto layout = std::int32_t(p.layout);
    // The range is tested here so that a bad value fails before any file is read; the switch in
    // addPhotos comes only after loading.
    if (layout < 0 || layout > 3) throw std::runtime_error("Unsupported image layout");

    std::vector<FolderRecord> folders;
    auto recordOf = [&](std::size_t from, std::size_t count) {
        FolderRecord folder;
        if (count > 0) folder.name = fileNameOf(p.filenames[from]);
        for (std::size_t i = from; i < from + count; ++i) {
            FileRecord file;
            file.path = p.filenames[i];
            folder.files.push_back(file);
        }
        return folder;
    };
    if (p.filegroups.empty()) {
        folders.push_back(recordOf(0, p.filenames.size()));
    } else {
        std::size_t start = 0;
        for (const std::int32_t size : p.filegroups) {
            const std::uint64_t n = std::uint64_t(std::int64_t(size));
            // The size is compared with what remains rather than added to start, which cannot
            // overflow. With five files and groups of 3 and 3, the second group asks for 3 of the
            // remaining 2 and throws.
            if (size < 0 || n > p.filenames.size() - start) throw std::runtime_error("Invalid file group size");
            folders.push_back(recordOf(start, std::size_t(n)));
            start += std::size_t(n);
        }
        for (std::size_t i = start; i < p.filenames.size(); ++i)
            std::cerr << "Warning: " << p.filenames[i] << " is after the last file group and is not added" << std::endl;
    }
    addPhotos(folders, chunk, progress);
}

void TaskAddPhotos::addPhotos(std::vector<FolderRecord>& folders, const std::shared_ptr<Chunk>& chunk,
                              const ProgressCallback& progress) {
    if (!chunk) throw std::runtime_error("Null chunk");
    loadFolderRecords(folders, progress);
    if (folders.empty()) throw std::runtime_error("Can't load photos");
    // This has to be computed after loading, which may cut multilayer files down to one layer.
    bool multilayer = false;
    for (const FolderRecord& folder : folders)
        for (const FileRecord& file : folder.files) multilayer = multilayer || file.layers.size() >= 2;

    std::vector<ChunkRecord> records;
    switch (params_.layout) {
    case TaskAddPhotosParams::ImageLayout::UndefinedLayout:
        // The metadata layout leaves the records empty when it finds no complete rig captures, and
        // that is the signal to place each image as a camera of its own.
        layoutByMetadata(folders, records);
        if (records.empty()) layoutSingleChunk(folders, records);
        break;
    case TaskAddPhotosParams::ImageLayout::FlatLayout:
        layoutSingleChunk(folders, records);
        break;
    case TaskAddPhotosParams::ImageLayout::MultiframeLayout:
        // With multilayer files the layers of a file are its camera's frames; otherwise the files
        // of a folder are.
        if (multilayer)
            layoutCameraPerMultilayerFile(folders, records);
        else
            layoutCameraPerFolder(folders, records);
        break;
    case TaskAddPhotosParams::ImageLayout::MultiplaneLayout:
        layoutByMetadata(folders, records);
        // Rig metadata takes precedence. Without it the planes come from the layers of each file
        // or, for single-layer files, from the files of each folder.
        if (records.empty()) {
            if (multilayer)
                layoutShotPerMultilayerFile(folders, records);
            else
                layoutRigPerFolder(folders, records);
        }
        break;
    default:
        throw std::runtime_error("Unsupported image layout");
    }
    if (records.empty()) throw std::runtime_error("Unsupported image layout");
    // The photos go into the one given chunk, so several chunk records are merged by moving their
    // groups over in order. The labels of the chunk records are not carried along.
    if (records.size() >= 2) {
        ChunkRecord joined;
        for (ChunkRecord& record : records)
            for (GroupRecord& group : record.groups) joined.groups.push_back(std::move(group));
        records.assign(1, std::move(joined));
    }
    for (ChunkRecord& record : records) addPhotoGroups(chunk, record);
}

// ---- Layouts.

std::string TaskAddPhotos::cameraLabel(const std::string& path, std::int32_t layer) const {
    std::string name = fileNameOf(path);
    if (params_.strip_extensions) {
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    // Layers are numbered from 1 in labels and the first gets no suffix: layer 2 of "IMG_1.tif"
    // becomes "IMG_1 [3]" when extensions are stripped.
    if (layer > 0) name += " [" + std::to_string(std::int64_t(layer) + 1) + "]";
    return name;
}

// Each layer of each file becomes a camera of its own, and each folder becomes one group in a
// single chunk record.
void TaskAddPhotos::layoutSingleChunk(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const {
    ChunkRecord chunk;
    for (const FolderRecord& folder : folders) {
        GroupRecord group;
        group.label = folder.name;
        for (const FileRecord& file : folder.files)
            for (std::size_t k = 0; k < file.layers.size(); ++k)
                group.cameras.push_back(singlePlaneCamera(cameraLabel(file.path, std::int32_t(k)), file, k));
        chunk.groups.push_back(std::move(group));
    }
    out.push_back(std::move(chunk));
}

void TaskAddPhotos::layoutChunkPerFolder(const std::vector<FolderRecord>& folders,
                                         std::vector<ChunkRecord>& out) const {
    for (const FolderRecord& folder : folders) {
        std::vector<ChunkRecord> one;
        // Called with a single folder, this yields exactly one record with one group, so the
        // front() calls below are valid. The folder name then moves from the group to the chunk.
        layoutSingleChunk({folder}, one);
        one.front().label = folder.name;
        one.front().groups.front().label.clear();
        out.push_back(std::move(one.front()));
    }
}

void TaskAddPhotos::layoutChunkPerMultilayerFile(const std::vector<FolderRecord>& folders,
                                                 std::vector<ChunkRecord>& out) const {
    for (const FolderRecord& folder : folders)
        for (const FileRecord& file : folder.files) {
            // Each file becomes a chunk of its own, labelled after the file, in which the layers
            // are separate cameras.
            ChunkRecord chunk;
            chunk.label = cameraLabel(file.path, 0);
            GroupRecord group;
            for (std::size_t k = 0; k < file.layers.size(); ++k)
                group.cameras.push_back(singlePlaneCamera(cameraLabel(file.path, std::int32_t(k)), file, k));
            chunk.groups.push_back(std::move(group));
            out.push_back(std::move(chunk));
        }
}

namespace {

// One camera per multilayer file, its layers as frames or as planes; a chunk record per folder.
void layoutPerMultilayerFile(const TaskAddPhotos& task, const std::vector<TaskAddPhotos::FolderRecord>& folders,
                             std::vector<TaskAddPhotos::ChunkRecord>& out, bool layersArePlanes) {
    for (const auto& folder : folders) {
        TaskAddPhotos::ChunkRecord chunk;
        chunk.label = folder.name;
        TaskAddPhotos::GroupRecord group;
        for (const auto& file : folder.files) {
            TaskAddPhotos::CameraRecord camera;
            camera.label = task.cameraLabel(file.path, 0);
            // Planes share one frame, which must exist before frames[0] is used below.
            if (layersArePlanes) camera.frames.emplace_back();
            for (std::size_t k = 0; k < file.layers.size(); ++k) {
                // A file with five layers gives one frame of five planes in the first case and
                // five frames of one plane in the second.
                if (layersArePlanes)
                    camera.frames[0].push_back(photoRecord(file, k));
                else
                    camera.frames.push_back({photoRecord(file, k)});
            }
            group.cameras.push_back(std::move(camera));
        }
        chunk.groups.push_back(std::move(group));
        out.push_back(std::move(chunk));
    }
}

}  // namespace

void TaskAddPhotos::layoutCameraPerMultilayerFile(const std::vector<FolderRecord>& folders,
                                                  std::vector<ChunkRecord>& out) const {
    layoutPerMultilayerFile(*this, folders, out, false);
}

void TaskAddPhotos::layoutFramePerMultilayerFile(const std::vector<FolderRecord>& folders,
                                                 std::vector<ChunkRecord>& out) const {
    for (const FolderRecord& folder : folders) {
        ChunkRecord chunk;
        chunk.label = folder.name;
        GroupRecord group;
        std::size_t m = 0;
        // The cameras stand for layer positions, so only files with the largest layer count take
        // part. Files with 4, 4 and 1 layers give four cameras of two frames each, and the third
        // file is left out.
        for (const FileRecord& file : folder.files) m = std::max(m, file.layers.size());
        for (const FileRecord& file : folder.files) {
            if (file.layers.size() != m) continue;
            if (group.cameras.empty()) {
                for (std::size_t k = 0; k < m; ++k)
                    group.cameras.push_back(singlePlaneCamera(cameraLabel(file.path, std::int32_t(k)), file, k));
            } else {
                for (std::size_t k = 0; k < m; ++k) group.cameras[k].frames.push_back({photoRecord(file, k)});
            }
        }
        chunk.groups.push_back(std::move(group));
        out.push_back(std::move(chunk));
    }
}

void TaskAddPhotos::layoutCameraPerFolder(const std::vector<FolderRecord>& folders,
                                          std::vector<ChunkRecord>& out) const {
    GroupRecord group;
    for (const FolderRecord& folder : folders) {
        CameraRecord camera;
        camera.label = folder.name;
        // Only the first layer of each file is used. Folders may differ in file count, and their
        // cameras then differ in frame count; addCameraSet adds frames to the chunk as needed.
        for (const FileRecord& file : folder.files) camera.frames.push_back({photoRecord(file, 0)});
        group.cameras.push_back(std::move(camera));
    }
    ChunkRecord chunk;
    chunk.groups.push_back(std::move(group));
    out.push_back(std::move(chunk));
}

namespace {

// The folders whose file count is the largest one; `extend` adds folder f's file i to camera i.
template <class Extend>
void layoutAcrossFolders(const std::vector<TaskAddPhotos::FolderRecord>& folders,
                         std::vector<TaskAddPhotos::ChunkRecord>& out, const TaskAddPhotos& task, Extend extend) {
    TaskAddPhotos::GroupRecord group;
    std::size_t n = 0;
    // Folders with fewer files are left out because their files cannot be paired by position: of
    // folders with 10, 10 and 9 files, the third is ignored.
    for (const auto& folder : folders) n = std::max(n, folder.files.size());
    for (const auto& folder : folders) {
        if (folder.files.size() != n) continue;
        // Taken before the inner loop, which fills the cameras itself; testing inside it would
        // send the second file of the first folder to extend.
        const bool first = group.cameras.empty();
        for (std::size_t i = 0; i < n; ++i) {
            if (first)
                group.cameras.push_back(singlePlaneCamera(task.cameraLabel(folder.files[i].path, 0), folder.files[i], 0));
            else
                extend(group.cameras[i], photoRecord(folder.files[i], 0));
        }
    }
    TaskAddPhotos::ChunkRecord chunk;
    chunk.groups.push_back(std::move(group));
    out.push_back(std::move(chunk));
}

}  // namespace

void TaskAddPhotos::layoutFramePerFolder(const std::vector<FolderRecord>& folders,
                                         std::vector<ChunkRecord>& out) const {
    // File i of each further folder becomes another frame of camera i, so a folder is one moment
    // in time.
    layoutAcrossFolders(folders, out, *this,
                        [](CameraRecord& camera, PhotoRecord photo) { camera.frames.push_back({std::move(photo)}); });
}

void TaskAddPhotos::layoutSensorPerFolder(const std::vector<FolderRecord>& folders,
                                          std::vector<ChunkRecord>& out) const {
    // File i of each further folder becomes another plane of camera i, so a folder holds the
    // images of one sensor. The frame at index 0 exists because singlePlaneCamera made it.
    layoutAcrossFolders(folders, out, *this,
                        [](CameraRecord& camera, PhotoRecord photo) { camera.frames[0].push_back(std::move(photo)); });
}

// Each folder is one shot: its files are the planes of a single frame, in natural order, and the
// first file becomes the master plane.
void TaskAddPhotos::layoutRigPerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const {
    GroupRecord group;
    for (const FolderRecord& folder : folders) {
        CameraRecord camera;
        camera.label = folder.name;
        camera.frames.emplace_back();
        for (const FileRecord& file : folder.files) camera.frames[0].push_back(photoRecord(file, 0));
        group.cameras.push_back(std::move(camera));
    }
    ChunkRecord chunk;
    chunk.groups.push_back(std::move(group));
    out.push_back(std::move(chunk));
}

void TaskAddPhotos::layoutShotPerMultilayerFile(const std::vector<FolderRecord>& folders,
                                                std::vector<ChunkRecord>& out) const {
    layoutPerMultilayerFile(*this, folders, out, true);
}

// Sorts the photos by capture and by plane, a plane being a rig index together with a layer
// number, and builds one multiplane camera per shot. Nothing is appended unless there are at least
// two planes and one complete capture, so the caller can test for an empty result and use another
// layout.
void TaskAddPhotos::layoutByMetadata(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const {
    using PlaneKey = std::pair<std::int32_t, std::int32_t>;
    std::map<PlaneKey, double> planes;
    std::map<std::string, std::map<PlaneKey, std::vector<PhotoRecord>>> captures;
    auto readIndex = [](const MetaData& meta, const std::string& key, int fallback) {
        if (!meta.contains(key)) return fallback;
        return parseIntOrBool(meta.value(key));
    };
    for (const FolderRecord& folder : folders)
        for (const FileRecord& file : folder.files) {
            const MetaData meta = metaOf(file.layers[0]);
            const int r1 = readIndex(meta, "Sensefly/RigCameraIndex", -1);
            // The Pix4D index wins over the Sensefly one, and -1 remains when neither is present.
            const int r = readIndex(meta, "Pix4D/RigCameraIndex", r1);
            // Files without a rig name or a rig index are no part of a rig and do not enter the
            // result.
            if (!meta.contains("Sensefly/RigName") && !meta.contains("Pix4D/RigName") && r == -1) continue;
            std::string id;
            // The loop does not stop at a hit, so when several of these keys are present the last
            // one in the list decides.
            for (const char* key : {"MicaSense/CaptureId", "DJI/CaptureUUID", "Pix4D/CaptureUUID"})
                if (meta.contains(key)) id = meta.value(key);
            // Without a capture id, photos with the same GPS date and time are taken as one shot.
            if (id.empty() && meta.contains("Exif/GPSTime") && meta.contains("Exif/GPSDate"))
                id = meta.value("Exif/GPSDate") + " " + meta.value("Exif/GPSTime");
            if (id.empty()) {
                id = filesystem::stemLower(file.path);
                // As a last resort the file name serves, cut at its last separator: "img_0001_3"
                // gives "img_0001", which it shares with "img_0001_4", so both become planes of
                // one shot.
                const std::size_t cut = id.find_last_of("_- ");
                if (cut != std::string::npos) id.resize(cut);
            }
            for (std::size_t k = 0; k < file.layers.size(); ++k) {
                const PlaneKey key{r, std::int32_t(k)};
                // The wavelength is kept per plane, not per photo; the last photo read for a plane
                // sets it.
                planes[key] = photoCentralWavelength(metaOf(file.layers[k]));
                captures[id][key].push_back(photoRecord(file, k));
            }
        }
    if (planes.size() < 2) return;
    std::vector<PlaneKey> order;
    for (const auto& entry : planes) order.push_back(entry.first);
    // The plane order is the same for all captures: by wavelength, then by rig index and layer for
    // ties. Planes at 840, 475 and 560 come out as 475, 560, 840, and the first of them becomes
    // the master in addCameraSet.
    std::stable_sort(order.begin(), order.end(), [&](const PlaneKey& a, const PlaneKey& b) {
        return std::make_tuple(planes[a], a.first, a.second) < std::make_tuple(planes[b], b.first, b.second);
    });

    GroupRecord group;
    for (auto& capture : captures) {
        std::size_t n = SIZE_MAX;
        bool even = true;
        for (auto& list : capture.second) {
            std::stable_sort(list.second.begin(), list.second.end(), [](const PhotoRecord& a, const PhotoRecord& b) {
                return naturalCompare(a.path.c_str(), b.path.c_str()) < 0;
            });
            // The first plane sets the expected number of photos. A capture with two photos of one
            // plane and one of another is skipped, because it is unclear which belong together.
            if (n == SIZE_MAX) n = list.second.size();
            even = even && list.second.size() == n;
        }
        if (!even || n == SIZE_MAX) continue;
        bool complete = true;
        // A capture must hold every plane seen anywhere in the set; otherwise its cameras would
        // have fewer planes than the others.
        for (const PlaneKey& key : order) complete = complete && capture.second.count(key) != 0;
        if (!complete) continue;
        // Several shots can share an id, for instance within the same GPS second. The i-th photo
        // of each plane in path order then forms the i-th camera.
        for (std::size_t i = 0; i < n; ++i) {
            CameraRecord camera;
            camera.frames.emplace_back();
            for (const PlaneKey& key : order) camera.frames[0].push_back(capture.second[key][i]);
            camera.label = cameraLabel(camera.frames[0][0].path, camera.frames[0][0].layer);
            group.cameras.push_back(std::move(camera));
        }
    }
    if (group.cameras.empty()) return;
    ChunkRecord chunk;
    chunk.groups.push_back(std::move(group));
    out.push_back(std::move(chunk));
}

// ---- Photo set checks.

bool TaskAddPhotos::hasDigitalZoom(const ChunkRecord& record) const {
    for (const GroupRecord& group : record.groups)
        for (const CameraRecord& camera : group.cameras)
            for (const auto& frame : camera.frames)
                for (const PhotoRecord& photo : frame) {
                    const auto found = photo.header.tags.find(ImageTag::DigitalZoomRatio);
                    if (found == photo.header.tags.end()) continue;
                    const double ratio = parseRational(found->second.toString());
                    // Ratios of 0 and 1 both count as no zoom, so one photo with a ratio such as
                    // 1.5 is enough for a true result.
                    if (ratio > 0 && ratio != 1) return true;
                }
    return false;
}

namespace {

using IdentityList = std::vector<SensorIdentity>;

// Groups the cameras under a key that ignores the property in question and looks for a key with
// two or more variants. The cameras are compared by the headers of their first frame, with the
// planes taken together as one list.
bool hasSeveralVariants(const TaskAddPhotos::ChunkRecord& record, bool orientation) {
    struct Less {
        bool operator()(const IdentityList& a, const IdentityList& b) const { return a < b; }
    };
    std::map<IdentityList, std::set<IdentityList, Less>, Less> variants;
    for (const auto& group : record.groups)
        for (const auto& camera : group.cameras) {
            IdentityList variant;
            if (!camera.frames.empty())
                for (const auto& photo : camera.frames[0]) variant.emplace_back(photo.header);
            IdentityList key;
            if (orientation) {
                // The focal length is removed from both sides so that a zoom change does not count
                // as a turned camera. The key is copied before it is turned to landscape, so
                // 4000x3000 and 3000x4000 share a key but stay two variants.
                clearFocalLength(variant);
                key = variant;
                orientLandscape(key);
            } else {
                // Here it is the other way round: both sides are turned to landscape, and only the
                // variant keeps the focal length. Photos at 24 and 35 mm then share a key and form
                // two variants.
                orientLandscape(variant);
                key = variant;
                clearFocalLength(key);
            }
            variants[key].insert(variant);
        }
    for (const auto& entry : variants)
        if (entry.second.size() >= 2) return true;
    return false;
}

}  // namespace

bool TaskAddPhotos::hasDifferentOrientation(const ChunkRecord& record) const {
    return hasSeveralVariants(record, true);
}

bool TaskAddPhotos::hasVariableZoom(const ChunkRecord& record) const {
    return hasSeveralVariants(record, false);
}

// ---- Camera creation.

bool canAssignChunkCrs(const std::shared_ptr<Chunk>& chunk) {
    // Tells whether the chunk may be given a new coordinate system without changing the meaning of
    // coordinates that it already holds.
    bool markerReference = false;
    for (const std::shared_ptr<MarkerBase>& marker : chunk->markers()) {
        const MarkerBase::Reference reference = marker->reference();
        if (marker->type() == 0 && reference.hasLocation && reference.enabled) markerReference = true;
    }
    auto unanchored = [](const std::vector<std::shared_ptr<AssetBase>>& bases) {
        for (const std::shared_ptr<AssetBase>& base : bases) {
            // A base with its own system or without a transform does not hinder the change. The
            // others do if they have no group, a group that is not fixed, or a group that has a
            // transform but no valid reference system.
            if (base->crs().isValid() || !base->hasTransform()) continue;
            const std::shared_ptr<AssetGroup> group = base->group();
            if (!group || !group->isFixed() || (!group->referenceCrs().isValid() && group->hasTransform()))
                return true;
        }
        return false;
    };
    const CoordinateSystem crs = chunk->crs();
    bool anchored = crs.isValid();
    // Assets are looked at only when the chunk already has a valid system; without one they do not
    // stand in the way.
    if (anchored) anchored = unanchored(chunk->assetBases(22)) || unanchored(chunk->assetBases(23));
    const bool local = !crs.isValid() || crs.kind == CrsLocal;
    // Located markers are no obstacle when the cameras have a system of their own. Even then the
    // chunk's system may be replaced only if it is missing or local, so a real one is kept.
    return (!markerReference || chunk->cameraCrs().isValid()) && !anchored && local;
}

void TaskAddPhotos::addPhotosToChunks(const std::shared_ptr<Workspace>& document, std::vector<ChunkRecord>& records,
                                      const std::shared_ptr<Chunk>& chunk) {
    if (!document) throw std::runtime_error("Null document");
    for (ChunkRecord& record : records) {
        std::shared_ptr<Chunk> target = chunk;
        // The given chunk is used only for a single record without a label. Otherwise each record
        // gets a new chunk, and the last one added stays active.
        if (!(records.size() == 1 && record.label.empty() && chunk)) {
            target = document->addChunk();
            document->setActiveChunk(target);
        }
        if (!record.label.empty()) target->setLabel(record.label);
        addPhotoGroups(target, record);
    }
}

void TaskAddPhotos::addPhotoGroups(const std::shared_ptr<Chunk>& chunk, ChunkRecord& record) {
    const TaskAddPhotosParams& p = params_;
    const std::shared_ptr<CameraGroup> defaultGroup = chunk->cameraGroup(Object::key_t(p.group));
    // Gathered before new cameras are added. Locations or rotations that existing cameras already
    // have must keep their meaning, so these flags block the changes of coordinate system and
    // angle convention below.
    bool hadLocation = false, hadRotation = false;
    for (const std::shared_ptr<CameraBase>& camera : chunk->cameras(camera_filter::Regular)) {
        const CameraBase::Reference reference = camera->reference();
        hadLocation = hadLocation || reference.hasLocation;
        hadRotation = hadRotation || reference.hasRotation;
    }
    SensorMatcher matcher(p.load_xmp_calibration, p.load_xmp_antenna);
    matcher.reset(chunk);

    std::vector<std::shared_ptr<CameraBase>> added;
    for (GroupRecord& groupRecord : record.groups) {
        std::shared_ptr<CameraGroup> group = defaultGroup;
        // A single group goes into the group chosen in the parameters. With two or more, each gets
        // a new labelled group and the chosen one is not used.
        if (record.groups.size() >= 2) {
            group = chunk->addCameraGroup();
            group->setLabel(groupRecord.label);
        }
        for (CameraRecord& camera : groupRecord.cameras) {
            const std::vector<std::shared_ptr<CameraBase>> cameras = addCameraSet(chunk, matcher, camera, group);
            added.insert(added.end(), cameras.begin(), cameras.end());
        }
    }
    chunk->sortCameras();
    // This must come before the references are read: it writes GPS and attitude values into the
    // photos' metadata, where referenceFromMeta looks for them.
    applyBlk3dSideFiles(chunk, added);

    if (!p.load_reference || chunk->frameCount() == 0) return;
    // References come from the photos of the first frame only, since a camera has one reference
    // for all its frames.
    const std::shared_ptr<Frame> frame = chunk->frameAt(0);
    std::size_t stored = 0, disabled = 0;
    for (const std::shared_ptr<CameraBase>& base : added) {
        const std::shared_ptr<Camera> camera = frame->camera(base->key());
        const std::shared_ptr<Photo> photo = camera ? camera->photo() : nullptr;
        if (!photo) continue;
        const MetaData meta = photo->meta();
        if (meta.size() == 0) continue;
        const CameraBase::Reference reference = referenceFromMeta(meta, p.load_xmp_orientation, p.load_xmp_accuracy);
        if (!reference.hasLocation && !reference.hasRotation) continue;
        // Cameras with depth take their reference as it is, without touching or testing the
        // coordinate systems.
        if (!base->hasDepth()) {
            if (!chunk->cameraCrs().isGeographic() && !hadLocation) {
                const CoordinateSystem wgs84(4326);
                // A chunk with a real system keeps it, and only the cameras are set to WGS 84.
                // Otherwise the chunk itself becomes WGS 84, and its transform and region are
                // reset because they were given in the former coordinates.
                if (chunk->crs().isValid() && chunk->crs().kind != CrsLocal) {
                    chunk->setCameraCrs(wgs84);
                } else if (canAssignChunkCrs(chunk)) {
                    chunk->setCrs(wgs84, CoordinateSystem());
                    chunk->resetTransform();
                    chunk->setRegion(oriented_bbox3<double>());
                }
                if (chunk->eulerAngles() != 1 && !hadRotation) chunk->setEulerAngles(1);
            }
            // If the cameras' system is still not geographic, for example because existing cameras
            // have locations in a projected one, the reference is dropped: its degrees would be
            // read as coordinates of that system.
            if (!chunk->cameraCrs().isGeographic()) continue;
        }
        base->setReference(reference);
        ++stored;
        if (reference.hasLocation && !reference.locationEnabled) ++disabled;
    }
    if (disabled > 0)
        std::cerr << "Warning: disabled " << disabled << "/" << stored << " reference records with zero GPS coordinates"
                  << std::endl;
}

std::vector<std::shared_ptr<CameraBase>> TaskAddPhotos::addCameraSet(const std::shared_ptr<Chunk>& chunk,
                                                                     SensorMatcher& matcher, CameraRecord& record,
                                                                     const std::shared_ptr<CameraGroup>& group) {
    std::vector<std::shared_ptr<CameraBase>> cameras;
    if (record.frames.empty()) return cameras;
    while (chunk->frameCount() < record.frames.size()) chunk->addFrame();

    // The first frame decides how many planes there are. Each plane gets a camera object, and the
    // first of them is the master of the rest.
    for (const PhotoRecord& plane : record.frames[0]) {
        const std::shared_ptr<CameraBase> camera = chunk->addCamera();
        camera->setLabel(cameraLabel(plane.path, plane.layer));
        camera->setGroup(group);
        if (!cameras.empty()) camera->setMaster(cameras.front());
        cameras.push_back(camera);
    }
    // The rig offsets of the planes come from the photos' poses only when every photo is a rendering of ours.
    bool ownRenderings = true;
    for (std::size_t f = 0; f < record.frames.size(); ++f) {
        const std::shared_ptr<Frame> frame = chunk->frameAt(f);
        // Planes beyond those of the first frame have no camera to go to and are ignored; a frame
        // with fewer planes leaves the remaining cameras without a photo there.
        for (std::size_t j = 0; j < record.frames[f].size() && j < cameras.size(); ++j) {
            PhotoRecord& photoRecord = record.frames[f][j];
            const std::shared_ptr<Camera> camera = frame->camera(cameras[j]->key());
            photoRecord.camera = camera;
            if (!camera) continue;
            auto photo = std::make_shared<Photo>();
            if (!photo->open(photoRecord.path, std::uint64_t(photoRecord.layer), &photoRecord.header,
                             &photoRecord.stat)) {
                std::cerr << "Warning: can't open photo " << photoRecord.path << std::endl;
                // The camera stays in the chunk without a photo in this frame, and the rest of the
                // set is still loaded.
                continue;
            }
            // One photo from elsewhere turns this off for the whole set, in whichever frame it
            // occurs.
            ownRenderings = ownRenderings && isOwnScanImage(photoRecord.header);
            camera->setPhoto(photo);
            // Only an orientation that is still 0 is replaced, so the first photo with another
            // value decides and later frames do not change it.
            if (cameras[j]->orientation() == 0) cameras[j]->setOrientation(photo->orientation());
            MetaData everything;
            // The full reading is needed here, as in isOwnScanImage, because the shorter one
            // leaves out the program's own keys.
            everything.setImageInfo(photoRecord.header, true);
            applyPhotoMetadata(everything, params_.load_xmp_shutter, *cameras[j], *camera);
        }
    }
    // Headers and paths are collected from the first frame in plane order, so index j means the
    // same plane in headers, paths, cameras and sensors.
    std::vector<ImageInfo> headers;
    std::vector<std::string> paths;
    for (const PhotoRecord& plane : record.frames[0]) {
        headers.push_back(plane.header);
        paths.push_back(plane.path);
    }
    const std::vector<std::shared_ptr<Sensor>> sensors = matcher.sensorsForLayers(headers);
    for (std::size_t j = 0; j < cameras.size() && j < sensors.size(); ++j) cameras[j]->setSensor(sensors[j]);
    if (ownRenderings) applyRenderedRigOffsets(cameras, headers);
    applyRpcModels(chunk, cameras, headers, paths, params_.load_rpc_txt);
    return cameras;
}
