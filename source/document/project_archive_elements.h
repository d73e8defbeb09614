#pragma once

// The two passes behind ProjectArchiveReader and ProjectArchiveWriter: the element readers and writers of
// "doc.xml", which only build or read elements and queue every data entry they meet, and the drivers that
// move the queued data after "doc.xml" kind by kind. Internal to the archive code.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "core/shared_buffer.h"
#include "core/version_number.h"
#include "document/doc_xml_chunk.h"
#include "document/object_key.h"
#include "document/tie_points.h"
#include "image/filters/polygon_masks.h"
#include "image/metadata/meta_data.h"

class Calibration;
class Camera;
class CameraBase;
class CameraGroup;
class Chunk;
class Component;
class DepthMap;
class DepthMaps;
class DocNode;
class Frame;
class MarkerBase;
class Masks;
class MeshModel;
class PointCloud;
class Trajectory;
class ScalebarBase;
class Sensor;
class Workspace;
class ZipReader;

namespace archive {

// A member name from "doc.xml" is only ever a name inside the archive: one that could lead anywhere else
// when extracted (".." components, absolute names, backslashes, drive letters) is refused, naming the entry.
void checkMemberName(const std::string& name);

// A "calibration" element: "type" (the sensor type name, `fallbackType` when absent or unknown), a
// "resolution" child and the parameter children.
Calibration readCalibrationElement(const DocNode& element, int fallbackType);

// The contour text of a mask entry: a polygon count, then per polygon a point count and its x y pairs.
// Counts that the text cannot hold are refused ("Invalid contour file: " and the name).
PolygonSet readContourFile(const std::string& text, const std::string& name);
// The mask image of the outlines: 0 inside, 255 outside, as PNG bytes.
shared_buffer contourMask(const PolygonSet& polygons, std::uint64_t width, std::uint64_t height,
                          const std::string& name);

// Points at which a test child can be made to stop while an archive is saved (never set in the programs).
enum class SaveStage { BeforeFirstMember, InsideMember, BeforeRename, AfterRename };
void setSaveTestHook(std::function<void(SaveStage)> hook);
void runSaveTestHook(SaveStage stage);

struct PendingCameraEntry {
    std::shared_ptr<Camera> camera;
    std::string path;
};

struct PendingMaskEntry {
    std::shared_ptr<Masks> masks;  // empty: the frame's default masks
    std::shared_ptr<Camera> camera;
    std::string path;
    // Contour entries: 1 when the outlines enclose the masked pixels, 0 when they enclose the kept ones
    // (legacy photo sets whose strip is not interior).
    int inside = 1;
};

// The tie point entries of one frame, as the reader queues them and the writer names them.
struct PendingTiePoints {
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Chunk> chunk;  // reader, combined form: the chunk whose frames the tracks name
    std::shared_ptr<TiePoints> tiePoints;  // writer: the frame's tie points
    std::string tracks;
    std::map<Object::key_t, std::string> points;
    std::map<ProjectionKey, std::string> projections;
    MetaData meta;
    std::vector<std::string> bands;
    int dataType = -1;
    // Archives before frames: the points entry holds every track with its point and colour, and there is
    // no tracks entry.
    bool combined = false;
    // Combined form over several frames: the frame index of every track, in track order.
    std::vector<std::uint32_t> trackFrames;
};

// A product whose data travels in one member of the archive.
template <class T>
struct PendingDataEntry {
    std::shared_ptr<T> object;
    std::string path;
};

// A model's mesh member and its texture page members by texture key and page.
struct PendingModelEntry {
    std::shared_ptr<MeshModel> model;
    std::string mesh;
    std::map<int, std::map<std::uint64_t, std::string>> pages;
};

class ReadState {
public:
    ReadState(std::shared_ptr<Workspace> document, std::string path);

    // Both passes into staged chunks: the document is not touched.
    void read(const ProgressCallback& progress);
    // Hands the staged chunks, keys and metadata over to the document.
    void install();

    VersionNumber version;

private:
    void readDocument(const DocNode& root);
    std::shared_ptr<Chunk> newChunk(Object::key_t key);
    void readChunk(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readSensors(const DocNode* node, const std::shared_ptr<Chunk>& chunk);
    void readComponents(const DocNode* node, const std::shared_ptr<Chunk>& chunk);
    void readCameras(const DocNode* node, const std::shared_ptr<Chunk>& chunk);
    std::shared_ptr<CameraBase> readCamera(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readMarkers(const DocNode* node, const std::shared_ptr<Chunk>& chunk);
    void readScalebars(const DocNode* node, const std::shared_ptr<Chunk>& chunk);
    void readFrames(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readFrameCameras(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readFrameMarkers(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readFrameMasks(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readTiePoints(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readDepthMaps(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readPointCloud(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readTrajectory(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readModel(const DocNode& node, const std::shared_ptr<Frame>& frame);
    void readChunkProducts(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readChunkModel(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readChunkTiePoints(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void installTiePoints(const PendingTiePoints& pending, const std::shared_ptr<TiePoints>& tiePoints,
                          const std::vector<std::int32_t>& trackFrames);
    void readPhotoSet(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readGroundControl(const DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void readStructureCamera(const DocNode& node);
    void assignLegacySensor(const std::shared_ptr<Chunk>& chunk, const std::shared_ptr<CameraBase>& camera,
                            std::uint64_t width, std::uint64_t height, const Calibration* user,
                            const Calibration* adjusted);
    void readLegacyCameraFrames(const DocNode& node, const std::shared_ptr<CameraBase>& camera,
                                const std::shared_ptr<Chunk>& chunk);
    void loadEntries(ZipReader& zip, const ProgressCallback& progress);
    std::string resolvePhotoPath(const std::string& path) const;
    std::string queuedPath(const std::string& path) const;

    std::shared_ptr<Workspace> document_;
    std::string path_;
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::shared_ptr<Chunk> legacyChunk_;
    std::uint32_t nextChunkKey_ = 0;
    bool hasNextChunkKey_ = false;
    Object::key_t activeChunkKey_ = kNoKey;
    std::shared_ptr<Chunk> activeChunk_;
    MetaData documentMeta_;
    std::map<int, std::shared_ptr<Sensor>> sensors_;
    doc_xml::PendingFiducials fiducials_;
    std::map<int, std::shared_ptr<Component>> components_;
    std::map<int, std::shared_ptr<CameraGroup>> cameraGroups_;
    std::map<int, std::shared_ptr<CameraBase>> cameras_;
    std::map<int, std::shared_ptr<MarkerBase>> markers_;
    std::map<int, std::shared_ptr<ScalebarBase>> scalebars_;
    std::vector<PendingCameraEntry> images_;
    std::vector<PendingMaskEntry> masks_;
    std::vector<PendingCameraEntry> thumbnails_;
    std::vector<PendingTiePoints> tiePoints_;
    std::vector<PendingDataEntry<DepthMap>> depthMaps_;
    std::vector<PendingDataEntry<PointCloud>> pointClouds_;
    std::vector<PendingDataEntry<Trajectory>> trajectories_;
    std::vector<PendingModelEntry> models_;
    // Marker projections of archives before frames, applied once the chunk's frames exist.
    struct LegacyLocation {
        std::shared_ptr<MarkerBase> marker;
        int cameraId;
        std::size_t frame;
        bool pinned;
        float x, y;
    };
    std::vector<LegacyLocation> legacyLocations_;
};

struct PendingBytesEntry {
    shared_buffer bytes;
    std::string name;
};

class WriteState {
public:
    WriteState(std::shared_ptr<Workspace> document, std::string path);

    bool write(const ProgressCallback& progress);

    VersionNumber version{2, 2, 0, -1};
    bool absolutePaths = false;
    int compressionLevel = 6;
    bool markers = true;
    KeySet chunkKeys;

private:
    bool before(const VersionNumber& other) const { return version < other; }
    bool only(const VersionNumber& other) const { return version == other; }
    std::string id(const std::string& kind, Object::key_t key) const;
    void buildIds(const std::shared_ptr<Chunk>& chunk);
    void writeChunks(DocNode& root);
    void writeChunk(DocNode& parent, const std::shared_ptr<Chunk>& chunk);
    void writeSensors(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeComponents(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeCameras(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeMarkers(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeScalebars(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeFrames(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeFrameCameras(DocNode& node, const std::shared_ptr<Frame>& frame);
    void writeFrameMarkers(DocNode& node, const std::shared_ptr<Frame>& frame);
    void writeTiePoints(DocNode& node, const std::shared_ptr<Frame>& frame);
    void writeFrameAssets(DocNode& node, const std::shared_ptr<Frame>& frame);
    void writeDepthMaps(DocNode& node, const std::shared_ptr<DepthMaps>& depthMaps);
    void writePointCloud(DocNode& node, const std::shared_ptr<PointCloud>& cloud);
    void writeTrajectory(DocNode& node, const std::shared_ptr<Trajectory>& trajectory);
    void writeModel(DocNode& node, const std::shared_ptr<MeshModel>& model);
    void writeChunkProducts(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeChunkTiePoints(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    std::string queueDepth(const std::shared_ptr<DepthMap>& depthMap);
    bool writesCamera(const std::shared_ptr<CameraBase>& camera) const;
    // Whether the archive gives the camera an id its reader maps: its own element, or before 1.4.0 a plane
    // of its master's element.
    bool namesCamera(const std::shared_ptr<CameraBase>& camera) const;
    void writePhotoSet(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeGroundControl(DocNode& node, const std::shared_ptr<Chunk>& chunk);
    void writeLegacyCameraFrame(DocNode& frames, const std::shared_ptr<Frame>& frame,
                                const std::shared_ptr<CameraBase>& camera);
    std::string photoPath(const std::string& path) const;
    std::string queue(std::vector<PendingBytesEntry>& list, int& counter, const std::string& prefix,
                      const shared_buffer& bytes);

    std::shared_ptr<Workspace> document_;
    std::string path_;
    std::map<std::string, std::map<Object::key_t, int>> ids_;
    std::vector<PendingBytesEntry> images_;
    std::vector<PendingBytesEntry> masks_;
    std::vector<PendingBytesEntry> thumbnails_;
    std::vector<PendingTiePoints> tiePoints_;
    std::vector<PendingDataEntry<DepthMap>> depthMaps_;
    std::vector<PendingDataEntry<PointCloud>> pointClouds_;
    std::vector<PendingDataEntry<Trajectory>> trajectories_;
    std::vector<PendingModelEntry> models_;
    int depthCounter_ = 0;
    int pointCloudCounter_ = 0;
    int trajectoryCounter_ = 0;
    int modelCounter_ = 0;
    int tracksCounter_ = 0;
    int pointsCounter_ = 0;
    int projectionsCounter_ = 0;
    int imageCounter_ = 0;
    int maskCounter_ = 0;
    int thumbnailCounter_ = 0;
};

}  // namespace archive
