/*
 * Manages a project's ordered chunks, its paths, lock file, geoid grids and modified state, and
 * drives loading and saving. Chunk lists are copied under mutex(), and chunks are then loaded on
 * demand after it is released. Most edits set the modified flag and then emit changed, unless the
 * object's flag silences it. File deletions are not done at once: they wait in one pair of lists
 * for a save and another for a discard, both guarded by removalMutex_. The lock file and the
 * folders for chunks are derived from filesPath_, so steps that need the old location must run
 * before that path changes.
 */
#include "document/workspace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <numeric>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "core/variant.h"
#include "crs/coordinate_operation_context.h"
#include "crs/geodetic_grid.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/chunk_order.h"
#include "document/document_xml.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/processing_settings.h"
#include "document/project_dump.h"
#include "document/save_commit.h"
#include "image/metadata/lock_file.h"
#include "image/metadata/project_info.h"

sigslot::signal<Workspace*, int> Workspace::changed;
sigslot::signal<Workspace*> Workspace::saved;
sigslot::signal<Workspace*> Workspace::loadedSignal;

namespace {

const ProgressCallback& silentProgress() {
    static const ProgressCallback silent;
    return silent;
}

// A function-local static is built on first use, so this works even when called during the
// start-up of other static objects.
std::mutex& currentMutex() {
    static std::mutex mutex;
    return mutex;
}

// The pointer is weak, so being current does not keep a document alive. Callers hold
// currentMutex() while they touch it.
std::weak_ptr<Workspace>& currentDocument() {
    static std::weak_ptr<Workspace> document;
    return document;
}

// A null context gives an empty set; null grids and grids without a path are skipped, and repeated
// paths collapse into one.
std::set<std::string> gridPaths(const std::shared_ptr<CoordinateOperationContext>& context) {
    std::set<std::string> paths;
    if (context)
        for (const auto& grid : context->grids)
            if (grid && !grid->path.empty()) paths.insert(grid->path);
    return paths;
}

// Accepts null, so lookups that found nothing can pass their result straight in. The callers here
// have released mutex() by then.
void loadChunk(const std::shared_ptr<Chunk>& chunk) {
    if (chunk && !chunk->isLoaded()) chunk->load(silentProgress());
}

}  // namespace

Workspace::Workspace()
    : Object(object_type::Workspace, kNoKey), coordinateContext_(std::make_shared<CoordinateOperationContext>()) {
    // While the flag is set, notifyChanged emits nothing, so stamping the creation data cannot
    // announce a document that is still being built. The earlier value is put back afterwards.
    const bool previous = setFlag(true);
    stampCreationInfo(*this);
    setFlag(previous);
    modified_.store(true);
}

Workspace::~Workspace() {
    // An exception that left a destructor would end the program, so failures of the clean-up are
    // printed instead. Destroying the workspace counts as a discard: files queued since the last
    // save or load are removed.
    try {
        discardPendingFiles();
        unlock();
    } catch (const std::exception& e) {
        printException(e);
    }
}

std::shared_ptr<Workspace> Workspace::create() {
    return std::make_shared<Workspace>();
}

void Workspace::setCurrent(const std::shared_ptr<Workspace>& document) {
    std::lock_guard<std::mutex> lock(currentMutex());
    currentDocument() = document;
}

std::shared_ptr<Workspace> Workspace::current() {
    std::lock_guard<std::mutex> lock(currentMutex());
    // Gives null once the last owner has released the document.
    return currentDocument().lock();
}

void Workspace::notifyChanged(int flags) {
    // A change made while the flag is set is dropped, not kept for later.
    if (!flag()) changed.emit(this, flags);
}

void Workspace::clear() {
    // Both steps work out their folder from filesPath_, so they must run before the paths are
    // cleared below.
    discardPendingFiles();
    unlock();
    std::vector<std::shared_ptr<Chunk>> released;
    {
        std::lock_guard<std::mutex> lock(mutex());
        released = chunks_.items();
        chunks_.clear();
        coordinateContext_ = std::make_shared<CoordinateOperationContext>();
        path_.clear();
        filesPath_.clear();
    }
    // The copied list keeps the chunks alive past the locked block, so detach runs without mutex()
    // held and may call back into the workspace.
    for (const auto& chunk : released) chunk->detach();
    setMeta(MetaData());
    loaded_.store(true);
    // This comes after setMeta, so whatever that call does to the modified flag does not last.
    // There are no chunks left to visit, hence the shallow form.
    setModified(false, false);
    notifyChanged(workspace_flags::Chunks);
}

// Unlike clear, this keeps the paths, the lock and the coordinate context, so a later load can
// read the same container again. Unsaved changes cause a warning but do not stop it.
bool Workspace::unload() {
    if (modified_.load()) std::cout << "Warning: unloading modified document" << std::endl;
    std::vector<std::shared_ptr<Chunk>> released;
    {
        std::lock_guard<std::mutex> lock(mutex());
        released = chunks_.items();
        chunks_.clear();
    }
    // The references are dropped outside the locked block, so a chunk that dies here is not
    // destroyed under mutex().
    released.clear();
    const bool previous = setFlag(true);
    setMeta(MetaData());
    setFlag(previous);
    loaded_.store(false);
    modified_.store(false);
    return true;
}

void Workspace::load(const ProgressCallback& progress) {
    if (loaded_.load()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // A second check is needed because another thread may have finished loading while this one
    // waited for the guard.
    if (loaded_.load()) return;
    discardPendingFiles();
    try {
        ProjectDump context;
        loadDocumentXml(context, sharedPtr(), filesPath(), progress);
    } catch (...) {
        // Paths that createChunk or setGeoids queue during the read would name data already in the
        // project. Forgetting the queues, after success as well as failure, keeps a later discard
        // from deleting it.
        clearPendingRemovals(true, true);
        throw;
    }
    clearPendingRemovals(true, true);
}

// ---- Chunks.

std::vector<std::shared_ptr<Chunk>> Workspace::chunkList() const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.items();
}

std::vector<std::shared_ptr<Chunk>> Workspace::chunks() {
    auto result = chunkList();
    // mutex() is a plain std::mutex that must not be locked twice by one thread, so loading starts
    // after chunkList has released it.
    for (const auto& chunk : result) loadChunk(chunk);
    return result;
}

std::size_t Workspace::chunkCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.size();
}

std::shared_ptr<Chunk> Workspace::chunkAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.at(index);
}

std::size_t Workspace::chunkIndex(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.indexOf(key);
}

KeyList Workspace::chunkKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.keysInOrder();
}

std::shared_ptr<Chunk> Workspace::findChunk(key_t key) {
    std::shared_ptr<Chunk> result;
    {
        std::lock_guard<std::mutex> lock(mutex());
        result = chunks_.find(key);
    }
    loadChunk(result);
    return result;
}

// Falls back to the first chunk when none is active. It does not load the chunk; chunk() does that
// on top.
std::shared_ptr<Chunk> Workspace::activeChunkRef() const {
    std::lock_guard<std::mutex> lock(mutex());
    if (auto active = chunks_.active()) return active;
    return chunks_.at(0);
}

std::shared_ptr<Chunk> Workspace::chunk() {
    auto result = activeChunkRef();
    loadChunk(result);
    return result;
}

void Workspace::setActiveChunk(const std::shared_ptr<Chunk>& chunk) {
    // Null stands for no active chunk.
    const key_t key = chunk ? chunk->key() : kNoKey;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Choosing the chunk that is already active neither marks the document modified nor emits
        // a signal.
        if (chunks_.activeKey() == key) return;
        chunks_.setActiveKey(key);
    }
    modified_.store(true);
    notifyChanged(workspace_flags::ActiveChunk);
}

Object::key_t Workspace::activeChunkKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.activeKey();
}

// Sets the key alone, with no modified mark and no signal, in contrast to setActiveChunk.
void Workspace::setActiveChunkKey(key_t key) {
    std::lock_guard<std::mutex> lock(mutex());
    chunks_.setActiveKey(key);
}

std::vector<std::shared_ptr<Chunk>> Workspace::chunksByKeys(const KeySet& keys) {
    std::vector<std::shared_ptr<Chunk>> result;
    {
        std::lock_guard<std::mutex> lock(mutex());
        result = chunks_.itemsByKeys(keys);
    }
    for (const auto& chunk : result) loadChunk(chunk);
    return result;
}

KeySet Workspace::allChunkKeys() const {
    return chunks_.keySet(*this, 0);
}

// This query and the two after it go through chunkList, so they do not load chunks;
// selectedChunkCount goes through chunks() and does.
KeySet Workspace::selectedChunkKeys() const {
    KeySet keys;
    for (const auto& chunk : chunkList())
        if (chunk->selected()) keys.insert(chunk->key());
    return keys;
}

KeySet Workspace::enabledChunkKeys() const {
    KeySet keys;
    for (const auto& chunk : chunkList())
        if (chunk->enabled()) keys.insert(chunk->key());
    return keys;
}

KeySet Workspace::transformedChunkKeys() const {
    KeySet keys;
    for (const auto& chunk : chunkList())
        if (chunk->hasTransform()) keys.insert(chunk->key());
    return keys;
}

std::size_t Workspace::selectedChunkCount() {
    std::size_t count = 0;
    for (const auto& chunk : chunks())
        if (chunk->selected()) ++count;
    return count;
}

// Every chunk is loaded, including those not named in keys. Keys without a chunk are ignored.
void Workspace::setChunksEnabled(const KeySet& keys, bool enabled) {
    for (const auto& chunk : chunks())
        if (keys.count(chunk->key())) chunk->setEnabled(enabled);
}

std::uint32_t Workspace::nextChunkKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return chunks_.nextKey();
}

void Workspace::setNextChunkKey(std::uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex());
    chunks_.setNextKey(key);
}

// Prepares the chunk and its folder first and inserts it last, so other threads do not find a
// half-prepared chunk in the list. Without a files path the chunk gets no folder and no path.
std::shared_ptr<Chunk> Workspace::createChunk(key_t key, const std::shared_ptr<Chunk>& source) {
    const std::shared_ptr<Workspace> self = sharedPtr();
    const std::shared_ptr<Chunk> chunk = Chunk::create(self, key);
    if (source) chunk->copyStructure(*source);
    const std::string folder = filesFolder();
    std::string chunkFolder;
    bool createdFolder = false;
    if (!folder.empty()) {
        // With folder /a/doc.files and key 7 the chunk's path becomes /a/doc.files/7/chunk.zip.
        chunkFolder = folder + "/" + std::to_string(static_cast<std::uint32_t>(key));
        filesystem::createDirectories(folder);
        // The result is kept so that the error path removes a folder made by this call and leaves
        // one that was already there.
        createdFolder = filesystem::createDirectory(chunkFolder);
        chunk->setPath(chunkFolder + "/chunk.zip");
    }
    try {
        std::lock_guard<std::mutex> lock(mutex());
        chunks_.insert(chunk);
    } catch (...) {
        // The folder belongs to no chunk: do not leave it behind.
        if (createdFolder) removeDocumentFolder(chunkFolder, folder, folder);
        chunk->detach();
        throw;
    }
    // Queued once the insertion has succeeded: until the next save the folder belongs to unsaved
    // work, and a discard removes it.
    if (!chunkFolder.empty()) addFolderToRemoveOnDiscard(chunkFolder);
    modified_.store(true);
    notifyChanged(workspace_flags::Chunks);
    return chunk;
}

// Only adds to the list: it sets no path, queues no folder, marks nothing modified and emits no
// signal, so all that is left to the caller.
void Workspace::insertChunk(const std::shared_ptr<Chunk>& chunk) {
    std::lock_guard<std::mutex> lock(mutex());
    chunks_.insert(chunk);
}

std::shared_ptr<Chunk> Workspace::addChunk() {
    key_t key;
    {
        // Chosen and reserved under one lock, so that two threads never pick the same key.
        std::lock_guard<std::mutex> lock(mutex());
        key = static_cast<key_t>(chunks_.nextKey());
        // If the next key is 3, this chunk takes 3 and the counter moves to 4. The key stays used
        // up even when createChunk throws.
        chunks_.setNextKey(std::max<std::uint32_t>(chunks_.nextKey(), static_cast<std::uint32_t>(key) + 1u));
    }
    const std::shared_ptr<Chunk> chunk = createChunk(key, nullptr);
    // A chunk added this way has at least one frame.
    if (chunk->frameCount() == 0) chunk->addFrame();
    long largest = 0;
    for (const auto& other : chunks()) {
        if (other == chunk) continue;
        const std::string label = other->label();
        if (label.size() < 6 || label.compare(0, 6, "Chunk ") != 0) continue;
        // "Chunk 12" counts as 12 and "Chunk 3 old" as 3, while "Chunk x" counts as 0.
        largest = std::max<long>(largest, static_cast<std::int32_t>(std::strtol(label.c_str() + 6, nullptr, 10)));
    }
    // The number follows the largest in use and gaps are not filled: after "Chunk 1" and "Chunk 4"
    // comes "Chunk 5".
    chunk->setLabel("Chunk " + std::to_string(largest + 1));
    return chunk;
}

std::shared_ptr<Chunk> Workspace::duplicateChunk(key_t key) {
    const std::shared_ptr<Chunk> source = findChunk(key);
    // An unknown key is answered with null, but a copy that fails to appear is an exception.
    if (!source) return nullptr;
    const std::shared_ptr<Workspace> self = sharedPtr();
    const std::shared_ptr<Chunk> copy = source->copyTo(self, static_cast<key_t>(nextChunkKey()), silentProgress());
    if (!copy) throw null_chunk();
    // The new label does not start with "Chunk ", so addChunk leaves it out of its numbering.
    copy->setLabel("Copy of " + source->label());
    setActiveChunk(copy);
    return copy;
}

void Workspace::removeChunks(const KeySet& keys) {
    std::vector<std::shared_ptr<Chunk>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex());
        removed = chunks_.itemsByKeys(keys);
        chunks_.removeKeys(keys);
    }
    for (const auto& chunk : removed) {
        // The folder is read while the chunk is still attached. It is queued for the next save
        // rather than deleted now, so the saved project on disk stays whole if the user discards
        // the change.
        const std::string folder = chunk->folder();
        if (!folder.empty()) addFolderToRemoveOnSave(folder);
        chunk->detach();
    }
    if (!activeChunkRef()) setActiveChunk(chunkAt(0));
    modified_.store(true);
    notifyChanged(workspace_flags::Chunks);
}

void Workspace::removeChunk(key_t key) {
    removeChunks(KeySet{key});
}

void Workspace::reorderChunks(const KeyList& keys) {
    // Declared outside the block so that the chunks it holds are released after mutex() is free.
    ObjectCollection<Chunk>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = chunks_.retainKeys(keys);
    }
    modified_.store(true);
    notifyChanged(workspace_flags::Chunks);
}

void Workspace::sortChunks() {
    const auto all = chunks();
    std::vector<std::string> labels;
    for (const auto& chunk : all) labels.push_back(chunk->label());
    // A list already in order is left alone, so sorting it does not mark the document modified or
    // emit a signal.
    bool ordered = true;
    for (std::size_t i = 1; i < labels.size(); ++i)
        ordered = ordered && naturalCompare(labels[i].c_str(), labels[i - 1].c_str()) >= 0;
    if (ordered) return;
    // Positions are sorted instead of chunks, which keeps labels and chunks matched by index.
    // Labels B, C, A give the order 2, 0, 1 and so the keys of A, B, C. Equal labels may change
    // places, as std::sort is not stable.
    std::vector<std::size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return naturalCompare(labels[a].c_str(), labels[b].c_str()) < 0; });
    KeyList keys;
    for (std::size_t i : order) keys.push_back(all[i]->key());
    reorderChunks(keys);
}

void Workspace::moveSelectedChunks(const std::shared_ptr<Chunk>& target) {
    std::vector<std::pair<key_t, bool>> keys;
    for (const auto& chunk : chunks()) keys.emplace_back(chunk->key(), chunk->selected());
    bool anySelected = false;
    for (const auto& entry : keys) anySelected = anySelected || entry.second;
    // With nothing selected there is no reordering and hence no modified mark.
    if (!anySelected) return;
    // A null target is passed on as kNoKey.
    reorderChunks(moveKeysBefore(keys, target ? target->key() : kNoKey));
}

// ---- Paths.

std::string Workspace::path() const {
    std::lock_guard<std::mutex> lock(mutex());
    return path_;
}

void Workspace::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex());
    path_ = path;
}

std::string Workspace::filesPath() const {
    std::lock_guard<std::mutex> lock(mutex());
    return filesPath_;
}

void Workspace::setFilesPath(const std::string& path) {
    const std::string folder = filesystem::parentPath(path);
    const std::string newLock = folder.empty() ? std::string() : folder + "/lock";
    // The lock belongs to the folder, not to the file name. With /a/doc.files/x.zip it is
    // /a/doc.files/lock, so a new file name in the same folder keeps it. Otherwise the old lock
    // has to be released before filesPath_ changes, as unlock derives its path from there, and the
    // document stays read-only until lock() succeeds.
    if (newLock != lockFilePath()) {
        unlock();
        readOnly_.store(true);
    }
    std::lock_guard<std::mutex> lock(mutex());
    filesPath_ = path;
}

std::string Workspace::filesFolder() const {
    return filesystem::parentPath(filesPath());
}

std::string Workspace::lockFilePath() const {
    const std::string folder = filesFolder();
    return folder.empty() ? std::string() : folder + "/lock";
}

std::string Workspace::jobDatabasePath() const {
    const std::string folder = filesFolder();
    return folder.empty() ? std::string() : folder + "/job.db";
}

std::string Workspace::geoidsPath() const {
    const std::string folder = filesFolder();
    return folder.empty() ? std::string() : folder + "/geoids";
}

// Collects the container, the files of each chunk and the geoid grids; a path reported twice
// appears once. Chunks are loaded to answer this.
std::set<std::string> Workspace::files() {
    std::set<std::string> result;
    const std::string own = filesPath();
    if (!own.empty()) result.insert(own);
    for (const auto& chunk : chunks()) {
        const auto chunkFiles = chunk->files();
        result.insert(chunkFiles.begin(), chunkFiles.end());
    }
    for (const std::string& grid : gridPaths(geoids())) result.insert(grid);
    return result;
}

bool Workspace::absolutePaths() const {
    const MetaData data = meta();
    // The document's own entry wins; the processing settings decide only when it is absent.
    if (!data.contains("Project/AbsolutePaths")) return processingSettings().projectAbsolutePaths;
    return isTrueString(data.value("Project/AbsolutePaths"));
}

void Workspace::setAbsolutePaths(bool absolute) {
    setMetaValue("Project/AbsolutePaths", absolute ? "true" : "false");
}

void Workspace::clearCloudLink() {
    MetaData data = meta();
    // Without a project id the method stops here, and photo entries are left as they are.
    if (!data.contains("Project/CloudId")) return;
    data.remove("Project/CloudId");
    data.remove("Project/CloudSyncPending");
    setMeta(data);
    for (const auto& chunk : chunks())
        for (const auto& frame : chunk->frames())
            for (const auto& camera : frame->cameras(0x40))
                if (const auto photo = camera->photo()) {
                    MetaData photoMeta = photo->meta();
                    // Photos without the entry are passed over, so setMeta is not called on them
                    // for nothing.
                    if (!photoMeta.contains("File/CloudPath")) continue;
                    photoMeta.remove("File/CloudPath");
                    photo->setMeta(photoMeta);
                }
}

// ---- Modification state.

void Workspace::markModified() {
    modified_.store(true);
    notifyChanged(workspace_flags::Data);
}

void Workspace::setModifiedFlag(bool modified, int flags) {
    modified_.store(modified);
    // Zero flags change the state silently.
    if (flags != 0) notifyChanged(flags);
}

// The deep form also asks the chunks, but only loaded ones; an unloaded chunk counts as unmodified
// and is not loaded for the question.
bool Workspace::isModified(bool deep) const {
    if (modified_.load()) return true;
    if (!deep || !loaded_.load()) return false;
    for (const auto& chunk : chunkList())
        if (chunk->isLoaded() && chunk->isModified(true)) return true;
    return false;
}

// Emits no signal. The deep form passes the state on to loaded chunks.
void Workspace::setModified(bool modified, bool deep) {
    modified_.store(modified);
    if (!deep || !loaded_.load()) return;
    for (const auto& chunk : chunkList())
        if (chunk->isLoaded()) chunk->setModifiedDeep(modified, true);
}

// ---- Lock.

bool Workspace::lock(bool force) {
    // The path is fetched before the guard is taken, because lockFilePath itself locks mutex() and
    // a second lock by the same thread would hang. unlock and lockOwner keep the same order.
    const std::string lockPath = lockFilePath();
    // A document without a files path has no folder to contend for, so it counts as lockable.
    if (lockPath.empty()) return true;
    std::lock_guard<std::mutex> guard(mutex());
    if (lockHeld_.load()) return true;
    const bool held = LockFile(lockPath).lock(force);
    lockHeld_.store(held);
    // A refused lock leaves the document read-only.
    readOnly_.store(!held);
    return held;
}

void Workspace::unlock() {
    const std::string lockPath = lockFilePath();
    if (lockPath.empty()) return;
    std::lock_guard<std::mutex> guard(mutex());
    // The flags change only when the file was really released; after a failure the workspace still
    // regards the lock as held.
    if (lockHeld_.load() && LockFile(lockPath).unlock()) {
        readOnly_.store(true);
        lockHeld_.store(false);
    }
}

bool Workspace::canLock() const {
    const std::string lockPath = lockFilePath();
    return lockPath.empty() || LockFile(lockPath).isUnlocked();
}

std::string Workspace::lockOwner() const {
    const std::string lockPath = lockFilePath();
    if (lockPath.empty()) return std::string();
    std::lock_guard<std::mutex> guard(mutex());
    return LockFile(lockPath).owner();
}

// ---- Geoids.

std::shared_ptr<CoordinateOperationContext> Workspace::geoids() const {
    std::lock_guard<std::mutex> lock(mutex());
    return coordinateContext_;
}

void Workspace::setGeoids(const std::shared_ptr<CoordinateOperationContext>& context) {
    std::shared_ptr<CoordinateOperationContext> old;
    {
        std::lock_guard<std::mutex> lock(mutex());
        old = coordinateContext_;
        // Null is replaced by an empty context, so geoids() has an object to return.
        coordinateContext_ = context ? context : std::make_shared<CoordinateOperationContext>();
    }
    const auto before = gridPaths(old);
    const auto after = gridPaths(context);
    // Going from grids {a, b} to {b, c} queues a for removal on save and c for removal on discard,
    // and leaves b alone.
    for (const std::string& path : before)
        if (!after.count(path)) addFileToRemoveOnSave(path);
    for (const std::string& path : after)
        if (!before.count(path)) addFileToRemoveOnDiscard(path);
    modified_.store(true);
    notifyChanged(workspace_flags::Geoids);
}

// ---- Deferred removals.

void Workspace::addFolderToRemoveOnDiscard(const std::string& path) {
    std::lock_guard<std::mutex> lock(removalMutex_);
    foldersToRemoveOnDiscard_.push_back(path);
}

void Workspace::addFolderToRemoveOnSave(const std::string& path) {
    std::lock_guard<std::mutex> lock(removalMutex_);
    foldersToRemoveOnSave_.push_back(path);
}

void Workspace::addFileToRemoveOnDiscard(const std::string& path) {
    std::lock_guard<std::mutex> lock(removalMutex_);
    filesToRemoveOnDiscard_.push_back(path);
}

void Workspace::addFileToRemoveOnSave(const std::string& path) {
    std::lock_guard<std::mutex> lock(removalMutex_);
    filesToRemoveOnSave_.push_back(path);
}

// Forgets queued paths without touching the disk.
void Workspace::clearPendingRemovals(bool onSave, bool onDiscard) {
    std::lock_guard<std::mutex> lock(removalMutex_);
    if (onSave) {
        filesToRemoveOnSave_.clear();
        foldersToRemoveOnSave_.clear();
    }
    if (onDiscard) {
        filesToRemoveOnDiscard_.clear();
        foldersToRemoveOnDiscard_.clear();
    }
}

void Workspace::removeListed(std::vector<std::string>& files, std::vector<std::string>& folders) {
    std::vector<std::string> fileList, folderList;
    {
        std::lock_guard<std::mutex> lock(removalMutex_);
        // files and folders refer to two of the member lists cleared just below, so they must be
        // swapped out first or their paths would be lost.
        fileList.swap(files);
        folderList.swap(folders);
        // Acting on one pair cancels the other: after a discard, the folder of a removed chunk is
        // no longer due for deletion, and stays.
        filesToRemoveOnSave_.clear();
        foldersToRemoveOnSave_.clear();
        filesToRemoveOnDiscard_.clear();
        foldersToRemoveOnDiscard_.clear();
    }
    // Folder lookup and removal run after removalMutex_ has been released.
    const std::string project = filesFolder();
    for (const std::string& file : fileList) {
        // A geoid registered from elsewhere is the user's file, not the project's.
        if (!isInsideFolder(file, project)) {
            std::cout << "Warning: keeping file outside of the project: " << file << std::endl;
            continue;
        }
        SaveCommit::removeFileLater(file, project);
    }
    for (const std::string& folder : folderList) SaveCommit::removeFolderLater(folder, project, project);
}

// Carries out the save lists directly; save() hands its copies to a SaveCommit instead.
void Workspace::commitPendingRemovals() {
    removeListed(filesToRemoveOnSave_, foldersToRemoveOnSave_);
}

void Workspace::discardPendingFiles() {
    removeListed(filesToRemoveOnDiscard_, foldersToRemoveOnDiscard_);
}

// ---- Saving.

void Workspace::save(const ProgressCallback& progress) {
    const std::string container = filesPath();
    if (container.empty()) throw std::runtime_error("Empty files path");
    const std::string folder = filesystem::parentPath(container);
    filesystem::createDirectories(folder);
    // Declared before the commit object, so the workspace outlives the callback below that
    // captures this.
    const std::shared_ptr<Workspace> self = sharedPtr();
    SaveCommit commit(folder);
    ProjectDump context;
    saveDocumentXml(context, self, container, progress);
    const std::string pointer = path();
    if (!pointer.empty()) {
        FileInfo info;
        if (filesystem::fileInfo(pointer, info)) {
            // An existing pointer file only gets a new time stamp; its content is not rewritten.
            filesystem::touch(pointer);
        } else if (filesystem::parentPath(pointer) == filesystem::parentPath(folder)) {
            // A missing pointer file is written whole: an empty one would not open.
            savePointerFile(pointer);
        }
    }
    std::vector<std::string> removedFiles, removedFolders;
    {
        std::lock_guard<std::mutex> lock(removalMutex_);
        // The queues are copied, not emptied, so a save that throws before it commits leaves them
        // for the next attempt.
        removedFiles = filesToRemoveOnSave_;
        removedFolders = foldersToRemoveOnSave_;
    }
    const std::string project = folder;
    for (const std::string& file : removedFiles) {
        // The same limit as in removeListed: a file outside the project folder is kept and
        // reported.
        if (!isInsideFolder(file, project)) {
            std::cout << "Warning: keeping file outside of the project: " << file << std::endl;
            continue;
        }
        commit.removeFile(file);
    }
    for (const std::string& removed : removedFolders) commit.removeFolder(removed, project);
    // Both pairs are cleared once the commit is done. The save removals have been handed over, and
    // folders queued for discard now belong to the saved project, so a later discard must not
    // delete them.
    commit.afterCommit([this] { clearPendingRemovals(true, true); });
    commit.commit();
}
