#pragma once

// The AddPhotos task: image files into cameras of a chunk. The files' layer headers are read first (unreadable
// files are left out with a warning), the layers are arranged into an image layout (single cameras, multi-frame
// or multi-plane cameras, rigs recognised from vendor metadata), and the layout becomes sensors, cameras, camera
// groups, frames and photos, with the reference data the photos' metadata gives.
//
// The GUI's add photos command calls the loading, layout and camera creation steps itself, so those are public.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/progress_callback.h"
#include "image/formats/image_info.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Camera;
class CameraBase;
class CameraGroup;
class Chunk;
class SensorMatcher;
class Workspace;

class TaskAddPhotos : public AbstractTask {
public:
    struct FileRecord {
        std::string path;
        FileInfo stat;
        std::vector<ImageInfo> layers;
    };

    struct FolderRecord {
        std::string path;
        std::string name;
        std::vector<FileRecord> files;
    };

    struct PhotoRecord {
        std::string path;
        std::int32_t layer = 0;
        FileInfo stat;
        ImageInfo header;
        // The per-frame camera that received the photo; filled by addCameraSet.
        std::shared_ptr<Camera> camera;
    };

    struct CameraRecord {
        std::string label;
        // frames[f][p]: the photo of plane p in frame f.
        std::vector<std::vector<PhotoRecord>> frames;
    };

    struct GroupRecord {
        std::string label;
        std::vector<CameraRecord> cameras;
    };

    struct ChunkRecord {
        std::string label;
        std::vector<GroupRecord> groups;
    };

    using Layout = void (TaskAddPhotos::*)(const std::vector<FolderRecord>&, std::vector<ChunkRecord>&) const;

    const TaskAddPhotosParams& params() const override { return params_; }
    TaskAddPhotosParams& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override { return chunk != nullptr; }
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override;
    using AbstractTask::process;

    // Sorts, stats and reads every file; keeps the folders and files that could be read. Never throws for an
    // unreadable file: it is left out with a "Warning: " line.
    static void loadFolderRecords(std::vector<FolderRecord>& folders, const ProgressCallback& progress);
    void addPhotos(std::vector<FolderRecord>& folders, const std::shared_ptr<Chunk>& chunk,
                   const ProgressCallback& progress);

    // ---- Layouts: each appends its chunk records to `out`.
    void layoutSingleChunk(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutChunkPerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutChunkPerMultilayerFile(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutCameraPerMultilayerFile(const std::vector<FolderRecord>& folders,
                                       std::vector<ChunkRecord>& out) const;
    void layoutFramePerMultilayerFile(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutCameraPerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutFramePerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutRigPerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutSensorPerFolder(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutShotPerMultilayerFile(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;
    void layoutByMetadata(const std::vector<FolderRecord>& folders, std::vector<ChunkRecord>& out) const;

    // The file name, without its extension when "strip_extensions" is set, with " [k+1]" for layer k > 0.
    std::string cameraLabel(const std::string& path, std::int32_t layer) const;

    // ---- Photo set checks for the GUI's warning.
    bool hasDigitalZoom(const ChunkRecord& record) const;
    bool hasDifferentOrientation(const ChunkRecord& record) const;
    bool hasVariableZoom(const ChunkRecord& record) const;

    // ---- Camera creation.
    void addPhotosToChunks(const std::shared_ptr<Workspace>& document, std::vector<ChunkRecord>& records,
                           const std::shared_ptr<Chunk>& chunk);
    void addPhotoGroups(const std::shared_ptr<Chunk>& chunk, ChunkRecord& record);
    std::vector<std::shared_ptr<CameraBase>> addCameraSet(const std::shared_ptr<Chunk>& chunk, SensorMatcher& matcher,
                                                          CameraRecord& record,
                                                          const std::shared_ptr<CameraGroup>& group);

private:
    TaskAddPhotosParams params_;
};

// Whether the chunk's coordinate system may be set from georeferenced data being imported: no enabled marker
// reference without a camera reference system, no georeferenced product that would lose its place, and a local
// system now.
bool canAssignChunkCrs(const std::shared_ptr<Chunk>& chunk);
