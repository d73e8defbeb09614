#pragma once

// The mesh model of a frame: a triangle mesh with its textures, its colour data description, a
// level-of-detail package beside its container, its face selection and filter, and an undo history of
// face edits. The mesh and the texture pages are kept in model.zip and read member by member on demand;
// once stored, the mesh stays in memory only while somebody holds it (or a caller pinned it).
//
// All models share the model type mutex; it guards the handles, the textures and the page maps for short
// sections and is never held while a container is read or written. On-demand reads of one member are
// serialised by a pool mutex chosen by the model and the member.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/doc_node.h"
#include "core/shared_buffer.h"
#include "core/signal.h"
#include "crs/coordinate_system.h"
#include "document/asset.h"
#include "document/asset_edits.h"
#include "document/mesh.h"
#include "document/range_set.h"
#include "document/view_records.h"
#include "geom/oriented_bbox.h"
#include "image/any_image.h"

class Chunk;
class CrsTransformer;
class MeshModel;
class MeshModelCmd;
class Model;
class ShapesRegion;
class Texture;

namespace mesh_model_change {
constexpr int Mesh = 256;
constexpr int Textures = 512;
constexpr int ActiveTexture = 2048;
constexpr int Lod = 4096;
}  // namespace mesh_model_change

// Data held in memory and/or stored as a container member.
template <class Value>
struct DataHandle {
    enum State : std::int32_t { Stored = 0, Loaded = 1, Unsaved = 2 };
    Value value{};
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::int32_t state = Unsaved;
};
using MeshHandle = DataHandle<std::shared_ptr<Mesh>>;
using PageHandle = DataHandle<shared_buffer>;

// Options of the PLY writer for the container's mesh member.
struct PlyWriteOptions {
    bool binary = true;
    bool normals = false;
    bool colors = false;
    bool confidence = false;
    bool faceCameras = false;
    bool texCoords = true;
};

// What the model libraries register at start-up: the readers of the mesh member (PLY, Draco), the PLY
// writer, the level-of-detail builder and the chunk's raster transform for texture export. Missing readers
// and writers fail the reads and stores that need them; without a builder a model has no level of detail.
struct MeshModelServices {
    std::function<bool(Mesh& mesh, std::istream& in, const ProgressCallback& progress)> readPly;
    std::function<bool(Mesh& mesh, std::istream& in, const ProgressCallback& progress)> readDraco;
    std::function<bool(const Model& model, std::ostream& out, const PlyWriteOptions& options,
                       const ProgressCallback& progress)>
        writePly;
    std::function<bool(const std::shared_ptr<MeshModel>& model, const std::string& path,
                       const oriented_bbox3<double>& region, const ProgressCallback& progress)>
        buildLevelOfDetail;
    std::function<any_image(const Chunk& chunk, const any_image& image, int mode)> rasterTransform;
};
void setMeshModelServices(const MeshModelServices& services);
MeshModelServices meshModelServices();

// The bytes under which a page image is stored: TIFF for codes 0 and 2 (256 x 256 tiles, deflate, a
// predictor fitting the element type), any other format without options. "Empty image" for no pixels.
shared_buffer encodeTexturePage(const any_image& image, int format);

class MeshModel : public Asset {
public:
    // The texture kinds that travel between models and model files, in the order they are moved.
    enum class TextureType : std::int32_t { DiffuseMap = 0, NormalMap = 1, OcclusionMap = 2, DisplacementMap = 5 };
    using FaceSet = RangeSet<unsigned long>;
    using FaceSetPtr = std::shared_ptr<FaceSet>;
    struct PageScale {
        double x = 1.0;
        double y = 1.0;
    };
    // Six doubles: minimum x, y, z, then maximum x, y, z.
    using Box = std::array<double, 6>;

    // A new model in memory with an empty mesh: loaded and modified.
    MeshModel();
    // The model a frame document names, read on first use.
    explicit MeshModel(const std::string& path);
    // Removes the files written for the model that no store took over.
    ~MeshModel() override;

    // ---- Asset slots.
    // Stores the flag and announces non-zero flags; the frame is not marked.
    void setModified(bool modified, int flags) override;
    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    // The bytes of the mesh, the pages and the level of detail (plus one).
    std::int64_t fileCount() const override;
    std::int64_t modifiedCount() const override;
    std::set<std::string> files() const override;
    void applyTransform(const matrix4x4<double>& matrix) override;
    bool isActive() const override;
    bool hasSelection() const override;
    std::uint64_t storageSize() const;

    // ---- Mesh handle and statistics (answered without loading the mesh).
    MeshHandle dataHandle() const;
    void pinMesh(const std::shared_ptr<Mesh>& mesh);
    std::uint64_t meshDataSize() const;
    std::uint64_t faceCount() const { return faceCount_.load(); }
    std::uint64_t vertexCount() const { return vertexCount_.load(); }
    bool hasUV() const { return hasUV_.load(); }
    bool hasVertexColors() const { return hasVertexColors_.load(); }
    bool hasVertexConfidence() const { return hasVertexConfidence_.load(); }
    bool hasFaceCameras() const { return hasFaceCameras_.load(); }

    // ---- Attributes.
    int dataType() const;
    void setDataType(int type);
    std::vector<std::string> bands() const;
    // Bands named "alpha" (any case) are dropped.
    void setBands(const std::vector<std::string>& bands);
    std::string lodPath() const;
    bool hasLod() const { return !lodPath().empty(); }
    std::uint64_t lodSize() const;
    bool isLodDirty() const { return lodDirty_.load(); }
    void setLodDirty(bool dirty) { lodDirty_.store(dirty); }
    // The counterpart's own colour, else the model's, else the default model colour.
    std::uint32_t color() const;
    bool hasOwnColor() const;
    void setColor(std::uint32_t color);
    void resetColor();
    static std::uint32_t defaultColor();
    static void setDefaultColor(std::uint32_t color);
    // The model's own block data, else the counterpart's.
    oriented_bbox3<double> blockRegion() const;
    void setBlockRegion(const oriented_bbox3<double>& region);
    std::vector<std::int32_t> blockIndex() const;
    void setBlockIndex(const std::vector<std::int32_t>& index);
    std::vector<std::int32_t> blockNodes() const;
    void setBlockNodes(const std::vector<std::int32_t>& nodes);
    // Metadata, colour and block data of a model this one replaces or accompanies.
    void copyAttributes(const MeshModel& other);
    CoordinateSystem crs() const;
    matrix4x4<double> crsTransform() const;
    matrix4x4<double> poseMatrix() const;
    bool isReferenced() const;
    // The vertex colours passed through the chunk's display conversion (8-bit RGB without a chunk).
    std::vector<std::uint8_t> vertexColorBytes(const std::shared_ptr<Mesh>& mesh) const;

    // The "pages", "block" and "params" elements of the container document.
    void writeModelElements(DocNode& root) const;
    void readModelElements(const DocNode& root);

    // ---- Textures.
    std::shared_ptr<Texture> createTexture(int key, int type, const std::shared_ptr<Texture>& templateTexture);
    std::shared_ptr<Texture> addTexture(int type);
    std::shared_ptr<Texture> addTextureLike(const std::shared_ptr<Texture>& templateTexture);
    std::vector<std::shared_ptr<Texture>> textures() const;
    std::shared_ptr<Texture> textureByKey(int key) const;
    std::map<int, std::uint64_t> textureKeySet() const;
    std::vector<std::shared_ptr<Texture>> texturesOfType(int type) const;
    std::set<int> textureKeysOfType(int type) const;
    // The texture of the current key, else the first one; null without textures.
    std::shared_ptr<Texture> currentTexture() const;
    // The current texture when of that type, else the first of the type.
    std::shared_ptr<Texture> activeTexture(int type) const;
    int textureKeyOfType(int type) const;
    void setActiveTexture(int type, int key);
    void setActiveTextureKey(int key);
    int activeTextureKey() const;
    void setTexturePage(int key, std::uint64_t page, const shared_buffer& bytes);
    void setActiveTexturePage(std::uint64_t page, const shared_buffer& bytes, int type);
    PageHandle texturePage(int key, std::uint64_t page) const;
    void cacheTexturePage(int key, std::uint64_t page, const shared_buffer& bytes);
    std::uint64_t texturePageCount(int key) const;
    bool hasTexturePage(int key, std::uint64_t page) const;
    bool hasTexturePages(int key) const { return texturePageCount(key) != 0; }
    std::set<std::uint64_t> texturePageSet(int key) const;
    std::uint64_t activeTexturePageCount(int type) const;
    bool hasActiveTexturePage(std::uint64_t page, int type) const;
    bool hasTexture(int type) const;
    std::set<std::uint64_t> activeTexturePageSet(int type) const;
    void removeTexturePages(int key, const std::set<std::uint64_t>& pages);
    void removeTexturePage(int key, std::uint64_t page);
    void removeActiveTexturePage(std::uint64_t page, int type);
    void removeAllTexturePages(int key);
    void removeTextures(const std::set<int>& keys);
    void removeTexture(int key);
    void removeTexturesOfType(int type);
    // Every texture and page; the keys start again at 0 and the texture metadata groups go.
    void removeTextures();
    PageScale pageScale(int page) const;
    void setPageScale(int page, const PageScale& scale);
    // The "params" child of a texture element.
    static void writeTextureParams(DocNode& element, const Texture& texture);
    static void readTextureParams(const DocNode& element, Texture& texture);
    // Page bytes as they are to be exported: unchanged when nothing asks for a conversion.
    shared_buffer exportTextureImage(const shared_buffer& bytes, int mode, bool keepAlpha, int format) const;
    any_image applyRasterTransform(const shared_buffer& bytes, int mode, bool keepAlpha) const;
    // The page as the chunk shows it, alpha kept; the decoded page without a chunk.
    any_image displayImage(const shared_buffer& bytes) const;

    // ---- Build parameters in the metadata.
    // The metadata with the keys of older projects under their current names.
    MetaData buildMeta() const;
    int faceSize() const;
    void setFaceSize(int size);
    void moveBuildTextureMeta();

    // ---- Container and mesh access.
    // The mesh, read from the container when only stored there; with pin it stays in memory.
    std::shared_ptr<Mesh> data(bool pin = false) const;
    // Installs a new mesh as unsaved and refreshes the statistics (256).
    void setData(const std::shared_ptr<Mesh>& mesh);
    void statistics();
    shared_buffer texturePageData(int key, std::uint64_t page, bool cache = false) const;
    void save(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<MeshModel> copyToContainer(const std::string& path, const ProgressCallback& progress);
    void updateLod(const oriented_bbox3<double>& region, bool force, const ProgressCallback& progress);
    void updateBlockLod(const ProgressCallback& progress);

    // ---- Derived models and data operations.
    std::shared_ptr<MeshModel> copyModel(bool cache) const;
    static std::shared_ptr<MeshModel> croppedCopy(const MeshModel& source, const oriented_bbox3<double>& region,
                                                  double tolerance);
    static std::shared_ptr<MeshModel> facesCopy(const MeshModel& source, const std::vector<std::int32_t>& faces);
    void setModel(const Model& record);
    static std::shared_ptr<MeshModel> fromModel(const Model& record);
    std::shared_ptr<Model> modelObject(bool cache) const;
    // Appends the other model's mesh and pages; the merged mesh is stored by the next save.
    void merge(const MeshModel& other, const matrix4x4<float>& matrix);
    void transformMesh(const matrix4x4<double>& matrix);
    // Empties the mesh, clears the edit history; the emptied mesh is stored by the next save.
    void clearMesh();
    void compactTexturePages();
    Box meshInfo(const matrix4x4<double>& matrix) const;
    Box meshBounds(const CrsTransformer& transformer) const;
    double estimateResolution() const;
    double texelSize() const;
    std::int32_t pickFace(const vector3<float>& origin, const vector3<float>& point, vector3<float>& hit, int mode,
                          bool cull) const;
    // Repairs the mesh; the repaired mesh is stored by the next save.
    void repairMesh();
    std::vector<std::uint8_t> displayColors() const;
    shared_buffer activeTexturePageData(std::uint64_t page, int type) const;

    // ---- Edit history.
    bool executeCommand(const std::shared_ptr<MeshModelCmd>& command);
    bool undo();
    bool redo();
    bool canUndo() const;
    bool canRedo() const;
    std::shared_ptr<MeshModelCmd> lastUndoCommand() const;
    std::shared_ptr<MeshModelCmd> lastRedoCommand() const;
    std::shared_ptr<MeshModelCmd> takeLastCommand();
    void clearCommands();
    void removeSelection(bool crop);
    void cropSelection() { removeSelection(true); }
    void addFaces(const std::vector<Mesh::FaceTypeP>& faces);
    void addGeometry(const std::vector<Mesh::VertexTypeP>& vertices, const ColorArray& colors,
                     const std::vector<Mesh::FaceTypeP>& faces);
    // In-place cuts; the selection and filter are cut to the faces that remain.
    void cropToRegion(const oriented_bbox3<double>& region, bool removeInside, double tolerance);
    void cropToShapes(const ShapesRegion& shapes, const CrsTransformer& transformer, double tolerance);

    // ---- Face selection and filter (null: nothing selected, every face shown).
    FaceSetPtr selection() const;
    FaceSetPtr filter() const;
    std::uint64_t selectedFaceCount() const { return selectedFaceCount_.load(); }
    bool hasFilter() const;
    bool isFaceSelected(std::uint64_t face) const;
    bool isFaceHidden(std::uint64_t face) const;
    void setSelection(const FaceSetPtr& selection);
    void clearSelection() { setSelection(nullptr); }
    void setFilter(const FaceSetPtr& filter);
    void resetFilter() { setFilter(nullptr); }
    void filterBySelection();
    void setFaceSelected(std::uint64_t face, bool selected);
    void setFaceHidden(std::uint64_t face, bool hidden);
    void invertSelection();
    bool growSelection(int steps);
    bool shrinkSelection(int steps);
    void selectFacesByVertexMask(const std::vector<Mesh::FaceTypeP>& faces, const std::vector<std::uint8_t>& mask,
                                 bool any, bool add, const std::vector<bool>& turnedAway);
    // Unmarks the marked vertices that the depth image shows behind a nearer surface or that no face facing
    // the viewer uses; flags the faces turned away. Nothing happens with an empty depth image.
    void cullHiddenVertices(const ViewCamera& camera, const typed_image<float>& depth, std::vector<std::uint8_t>& mask,
                            std::vector<bool>& turnedAway) const;
    void selectInViewArea(const ViewCamera& camera, bool circle, bool any, bool add, const typed_image<float>& depth,
                          double x, double y, double extentX, double extentY);
    // Mode 0 replaces the selection, -1 subtracts, any other value adds.
    void selectAtPoint(const ViewCamera& camera, const vector2<double>& point, int mode);
    void selectByMask(const ViewCamera& camera, const any_image& mask, int mode, const typed_image<float>& depth);
    void selectByArea(const ViewCamera& camera, const SelectionArea& area, int mode, const typed_image<float>& depth);

    static sigslot::signal<MeshModel*> selectionChanged;
    static sigslot::signal<MeshModel*> filterChanged;

private:
    friend class MeshModelCmd;

    void readDocument(const std::string& path);
    // A new model of the mesh with the source's metadata and colour.
    static std::shared_ptr<MeshModel> derivedModel(const MeshModel& source, const std::shared_ptr<Mesh>& mesh);
    // A new model in memory with this one's attributes, statistics, bands, page scales and face sets.
    std::shared_ptr<MeshModel> blankCopy() const;
    // Installs a clone of the mesh as unsaved.
    void installMeshCopy(const std::shared_ptr<Mesh>& mesh);
    // The textures like this model's (new keys) with their pages; `pageDone` hears each page's size.
    void copyTexturesInto(MeshModel& copy, bool cache, const std::function<void(std::uint64_t bytes)>& pageDone) const;
    void afterCut(const std::shared_ptr<Mesh>& mesh, const std::vector<std::int32_t>& origins);
    std::shared_ptr<Mesh> readMesh(const MeshHandle& handle) const;
    shared_buffer readTexturePage(const PageHandle& handle) const;
    void rollbackFiles();
    void commitFiles();
    std::uint64_t editCount() const { return edits_.counted(); }
    std::unique_lock<std::recursive_mutex> editLock() const { return edits_.lock(); }

    MeshHandle meshData_;
    mutable std::weak_ptr<Mesh> meshCache_;
    std::map<int, PageScale> pageScales_;
    std::map<int, std::map<std::uint64_t, PageHandle>> texturePages_;
    std::vector<std::shared_ptr<Texture>> textures_;
    std::map<int, std::uint64_t> textureIndex_;
    int nextTextureKey_ = 0;
    std::atomic<int> activeTextureKey_{-1};
    std::map<int, int> textureKeys_;
    std::vector<std::string> bands_;
    int dataType_ = 2;
    std::string lodPath_;
    std::atomic<bool> lodDirty_{true};
    std::uint32_t color_ = 0;
    bool hasColor_ = false;
    oriented_bbox3<double> region_{matrix3x3<double>::identity(), {}, {}};
    std::vector<std::int32_t> blockIndex_;
    std::vector<std::int32_t> blockNodes_;
    std::atomic<std::uint64_t> faceCount_{0};
    std::atomic<std::uint64_t> vertexCount_{0};
    std::atomic<bool> hasUV_{false};
    std::atomic<bool> hasVertexColors_{false};
    std::atomic<bool> hasVertexConfidence_{false};
    std::atomic<bool> hasFaceCameras_{false};
    std::atomic<std::uint64_t> selectedFaceCount_{0};
    FaceSetPtr selection_;
    FaceSetPtr filter_;
    std::vector<std::string> tempFiles_;
    std::vector<std::string> obsoleteFiles_;
    std::deque<std::shared_ptr<MeshModelCmd>> undoBuffer_;
    std::deque<std::shared_ptr<MeshModelCmd>> redoBuffer_;
    std::shared_ptr<MeshModelCmd> lastCommand_;
    // Guards the plain fields that other threads read (attributes, selection, filter, history, file lists).
    mutable std::mutex fieldMutex_;
    AssetEdits edits_;
};
