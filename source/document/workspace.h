#pragma once

// The document: the chunks of a project, where the project lives on disk (the .qlx pointer file and the
// project.zip of the project folder), the geoid grids registered with it, the lock that marks it as edited
// by this process, and the files and folders that must be deleted when it is saved or discarded.
//
// Folders and files created since the last save are deleted when the document is discarded; those it
// stopped using are deleted only after the next successful save, so the project on disk never loses what
// its saved document still names. Nothing outside the project folder is ever deleted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "core/signal.h"
#include "document/object_collection.h"
#include "image/metadata/object.h"

class CameraGroup;
class Chunk;
class CoordinateOperationContext;
class MarkerGroup;
class ScalebarGroup;

namespace workspace_flags {
constexpr int Chunks = 1;
constexpr int ActiveChunk = 2;
constexpr int Data = 4;
constexpr int Geoids = 8;
}  // namespace workspace_flags

class Workspace : public Object {
public:
    Workspace();
    ~Workspace() override;

    // A new document held by a shared pointer (documents must be, to create chunks).
    static std::shared_ptr<Workspace> create();

    void clear();
    // Releases the chunks and metadata but keeps paths, lock and geoids, so that load reads them again.
    bool unload();
    void load(const ProgressCallback& progress);
    bool isLoaded() const { return loaded_.load(); }
    void setLoaded(bool loaded) { loaded_.store(loaded); }

    // ---- Chunks (chunks, findChunk, chunk, chunksByKeys load what they return).
    std::vector<std::shared_ptr<Chunk>> chunkList() const;
    std::vector<std::shared_ptr<Chunk>> chunks();
    std::size_t chunkCount() const;
    std::shared_ptr<Chunk> chunkAt(std::size_t index) const;
    std::size_t chunkIndex(key_t key) const;
    KeyList chunkKeys() const;
    std::shared_ptr<Chunk> findChunk(key_t key);
    std::shared_ptr<Chunk> activeChunkRef() const;
    std::shared_ptr<Chunk> chunk();
    void setActiveChunk(const std::shared_ptr<Chunk>& chunk);
    key_t activeChunkKey() const;
    // Stores the active key without check or announcement (project reader, saveProject).
    void setActiveChunkKey(key_t key);
    std::vector<std::shared_ptr<Chunk>> chunksByKeys(const KeySet& keys);
    KeySet allChunkKeys() const;
    KeySet selectedChunkKeys() const;
    KeySet enabledChunkKeys() const;
    KeySet transformedChunkKeys() const;
    std::size_t selectedChunkCount();
    void setChunksEnabled(const KeySet& keys, bool enabled);
    std::uint32_t nextChunkKey() const;
    void setNextChunkKey(std::uint32_t key);

    // A new chunk (with its folder when the document has a project folder), optionally a copy of the
    // source's structure.
    std::shared_ptr<Chunk> createChunk(key_t key, const std::shared_ptr<Chunk>& source);
    // The project reader's insertion of a chunk read from the document: no folder, no announcement
    // ("Duplicate element keys not allowed" for a repeated key).
    void insertChunk(const std::shared_ptr<Chunk>& chunk);
    // A new chunk under the next key with one frame, labelled "Chunk N".
    std::shared_ptr<Chunk> addChunk();
    // A copy labelled "Copy of " and the source label, made active; null when the key names no chunk.
    std::shared_ptr<Chunk> duplicateChunk(key_t key);
    void removeChunks(const KeySet& keys);
    void removeChunk(key_t key);
    // Callers pass every key: a chunk whose key the list omits leaves the document.
    void reorderChunks(const KeyList& keys);
    void sortChunks();
    void moveSelectedChunks(const std::shared_ptr<Chunk>& target);

    // ---- Paths and the project folder.
    std::string path() const;
    void setPath(const std::string& path);
    std::string filesPath() const;
    // Another project folder gives up the lock and makes the document read-only until locked again.
    void setFilesPath(const std::string& path);
    // The project folder (the folder of project.zip); empty when the document has none.
    std::string filesFolder() const;
    std::string lockFilePath() const;
    std::string jobDatabasePath() const;
    std::string geoidsPath() const;
    std::set<std::string> files();

    bool absolutePaths() const;
    void setAbsolutePaths(bool absolute);
    void clearCloudLink();

    // ---- Modification state.
    void markModified();
    void onChanged() override { markModified(); }
    void setModifiedFlag(bool modified, int flags);
    bool isModified(bool deep) const;
    void setModified(bool modified, bool deep);

    // ---- Project lock.
    bool lock(bool force);
    void unlock();
    bool canLock() const;
    std::string lockOwner() const;
    bool isReadOnly() const { return readOnly_.load(); }
    // Imports that cannot be written back (calibration tool projects) leave the document read-only.
    void setReadOnly(bool readOnly) { readOnly_.store(readOnly); }

    // ---- Geoids.
    std::shared_ptr<CoordinateOperationContext> geoids() const;
    void setGeoids(const std::shared_ptr<CoordinateOperationContext>& context);

    // ---- Deferred removals.
    void addFolderToRemoveOnDiscard(const std::string& path);
    void addFolderToRemoveOnSave(const std::string& path);
    void addFileToRemoveOnDiscard(const std::string& path);
    void addFileToRemoveOnSave(const std::string& path);
    void clearPendingRemovals(bool onSave, bool onDiscard);
    void commitPendingRemovals();
    void discardPendingFiles();

    // ---- Saving and projects.
    // Writes project.zip (and the containers of every modified chunk and frame) through one save commit.
    void save(const ProgressCallback& progress);
    // Attaches the document to the project a pointer file names and reads its project.zip; false when the
    // file is not a pointer file.
    bool openProject(const std::string& path);
    // Writes the pointer file of a project whose folder is "<name>.files" beside it.
    static void writePointerFile(const std::string& path);
    // The same through the running save commit (the last step of writing a new project).
    static void savePointerFile(const std::string& path);

    // ---- Copies and document-wide operations.
    std::shared_ptr<Workspace> copy(const KeySet& keys);
    std::shared_ptr<Workspace> copy();
    std::shared_ptr<Workspace> saveProject(const std::string& path, const KeySet& keys,
                                           const ProgressCallback& progress);
    std::shared_ptr<Workspace> saveProject(const std::string& path, const ProgressCallback& progress);
    void importChunks(const std::shared_ptr<Workspace>& source, const KeySet& keys, const ProgressCallback& progress);
    void moveSelectedCameras(const std::shared_ptr<Chunk>& target, const std::shared_ptr<CameraGroup>& group);
    std::size_t selectedCameraCount();
    std::size_t selectedMarkerCount();
    std::size_t selectedCameraGroupCount();
    std::size_t selectedScalebarCount();
    std::size_t pointCloudCount();
    std::size_t modelCount();
    void setSelectedCamerasEnabled(bool enabled);
    void setSelectedMarkersEnabled(bool enabled);
    void setSelectedPointCloudsEnabled(bool enabled);
    void setSelectedModelsEnabled(bool enabled);
    void removeSelectedCameras(const ProgressCallback& progress);
    void removeSelectedMarkers();
    void removeSelectedScalebars();
    void resetSelectedCameras(const ProgressCallback& progress);
    void resetSelectedChunkTransforms();
    void moveSelectedMarkersToGroup(const std::shared_ptr<MarkerGroup>& group);
    void moveSelectedScalebarsToGroup(const std::shared_ptr<ScalebarGroup>& group);

    std::shared_ptr<Workspace> sharedPtr() { return std::static_pointer_cast<Workspace>(shared_from_this()); }

    // Emits the document signal unless notifications are blocked.
    void notifyChanged(int flags);

    // Every document's changes: the document and the flags.
    static sigslot::signal<Workspace*, int> changed;
    // Emitted by the application from its saving paths and from its loading and submission paths.
    static sigslot::signal<Workspace*> saved;
    static sigslot::signal<Workspace*> loadedSignal;

    // The process-wide current document of the scripting host.
    static void setCurrent(const std::shared_ptr<Workspace>& document);
    static std::shared_ptr<Workspace> current();

private:
    void removeListed(std::vector<std::string>& files, std::vector<std::string>& folders);

    ObjectCollection<Chunk> chunks_;
    std::vector<std::string> foldersToRemoveOnDiscard_;
    std::vector<std::string> foldersToRemoveOnSave_;
    std::vector<std::string> filesToRemoveOnDiscard_;
    std::vector<std::string> filesToRemoveOnSave_;
    // Guards the four lists above, which tasks and the main thread fill.
    mutable std::mutex removalMutex_;
    std::string path_;
    std::string filesPath_;
    std::atomic<bool> readOnly_{false};
    std::atomic<bool> lockHeld_{false};
    std::atomic<bool> loaded_{true};
    std::atomic<bool> modified_{true};
    std::shared_ptr<CoordinateOperationContext> coordinateContext_;
};
