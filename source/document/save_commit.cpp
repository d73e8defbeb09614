/*
 * Collects the file replacements and removals of one save, records them in a journal, and then
 * carries them out. The static helpers hand their work to the commit of the calling thread, or do
 * it at once when there is none. A commit and a recovery end in the same carry-out step, which
 * therefore has to accept renames that are already done. Throughout, contents are synced before a
 * rename and folders after it, because a new name lasts through a crash only once its folder is
 * synced.
 */
#include "document/save_commit.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <set>
#include <unistd.h>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"

namespace {

// One pointer per thread: a helper thread started during a save finds null here, so its
// replacements and removals happen at once instead of joining the commit.
thread_local SaveCommit* currentCommit = nullptr;

std::function<void(SaveCommit::Stage)>& testHook() {
    static std::function<void(SaveCommit::Stage)> hook;
    return hook;
}

void reach(SaveCommit::Stage stage) {
    if (testHook()) testHook()(stage);
}

const char* const kJournalName = "save.journal";

// Paths in the journal are relative to the project folder, so that a project folder renamed after a
// crash still finds its journal's files.
std::string toJournal(const std::string& path, const std::string& folder) {
    return filesystem::relativePath(path, folder, true);
}

std::string fromJournal(const std::string& path, const std::string& folder) {
    return filesystem::absolutePath(path, folder, true);
}

// The pointer file of a project folder "<name>.files" is "<name>.qlx" beside it.
std::string pointerFileOf(const std::string& projectFolder) {
    const std::string parent = filesystem::parentPath(projectFolder);
    std::string name = filesystem::fileName(projectFolder);
    const std::string suffix = ".files";
    // "/p/a.files" gives "/p/a.qlx". The strict comparison keeps a folder named just ".files" from
    // ending up with an empty name; it gives ".files.qlx".
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return (parent.empty() ? std::string() : parent + "/") + name + ".qlx";
}

void syncDescriptor(int descriptor, const std::string& path) {
    // EINVAL and EROFS mean that the descriptor does not support syncing, so they are tolerated;
    // other errors stop the save.
    if (::fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS) throwFileError("Can't sync file", errno, path);
}

}  // namespace

void syncFile(const std::string& path) {
    // A read-only descriptor is enough: fsync flushes the file's data whichever descriptor wrote
    // it.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throwFileError("Can't open file", errno, path);
    try {
        syncDescriptor(descriptor, path);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    ::close(descriptor);
}

void syncFolder(const std::string& path) {
    // Best effort: a folder that cannot be opened or synced is passed over silently. An empty path
    // stands for the current folder.
    const int descriptor = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

void writeFileSynced(const std::string& path, const std::string& data) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throwFileError("Can't write file", errno, path);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(descriptor, data.data() + done, data.size() - done);
        // A signal may interrupt a write before it transfers anything, so it is retried. A short
        // write only advances the offset: if 4096 of 10000 bytes are taken, the next call starts
        // at 4096 with 5904 left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            const int code = errno;
            ::close(descriptor);
            throwFileError("Can't write file", code, path);
        }
        done += static_cast<std::size_t>(n);
    }
    try {
        syncDescriptor(descriptor, path);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(descriptor) != 0) throwFileError("Can't write file", errno, path);
}

// Commits on one thread may nest: the new one becomes current and remembers the outer one. They
// must be destroyed in reverse order on the thread that made them, as local variables are.
SaveCommit::SaveCommit(const std::string& projectFolder) : projectFolder_(projectFolder), previous_(currentCommit) {
    currentCommit = this;
}

SaveCommit::~SaveCommit() {
    currentCommit = previous_;
    if (committed_) return;
    // A save that failed before its commit point leaves the project as it was: its new files go.
    for (const Rename& rename : renames_) filesystem::removeFile(rename.temporary);
}

std::string SaveCommit::temporaryPath(const std::string& target) {
    return target + ".tmp";
}

std::string SaveCommit::journalPath(const std::string& projectFolder) {
    return projectFolder + "/" + kJournalName;
}

SaveCommit* SaveCommit::current() {
    return currentCommit;
}

void SaveCommit::setTestHook(std::function<void(Stage)> hook) {
    testHook() = std::move(hook);
}

void SaveCommit::replaceFile(const std::string& target, const std::string& temporary) {
    // Synced before it is listed, so that the journal never names a temporary file whose contents
    // a crash could still lose.
    syncFile(temporary);
    renames_.push_back({target, temporary});
    if (renames_.size() == 1) reach(Stage::AfterFirstTemporary);
}

void SaveCommit::removeFile(const std::string& path) {
    // The empty parent marks the entry as a file; carryOut chooses the kind of removal by it.
    removals_.push_back({path, std::string()});
}

// The parent must not be empty, or the entry would be taken for a file.
void SaveCommit::removeFolder(const std::string& path, const std::string& parent) {
    removals_.push_back({path, parent});
}

void SaveCommit::afterCommit(std::function<void()> action) {
    actions_.push_back(std::move(action));
}

void SaveCommit::commit() {
    if (committed_) return;
    // With no project folder, or nothing to rename or remove, no journal is written. A commit with
    // both lists empty just runs its actions.
    if (!projectFolder_.empty() && (!renames_.empty() || !removals_.empty())) {
        reach(Stage::BeforeJournal);
        auto root = makeDocNode("journal");
        root->setAttribute("version", "1");
        const std::string pointer = pointerFileOf(projectFolder_);
        for (const Rename& rename : renames_) {
            DocNode* node = root->addChild("rename");
            // The pointer file lies beside the project folder, so a flag replaces its path and
            // recover derives the path from the folder's current name.
            if (rename.target == pointer) {
                node->setAttribute("pointer", "true");
            } else {
                node->setAttribute("target", toJournal(rename.target, projectFolder_));
            }
            node->setAttribute("temporary", rename.temporary == pointer + ".tmp"
                                                ? std::string()
                                                : toJournal(rename.temporary, projectFolder_));
        }
        for (const Removal& removal : removals_) {
            DocNode* node = root->addChild("remove");
            node->setAttribute("path", toJournal(removal.path, projectFolder_));
            if (!removal.parent.empty()) node->setAttribute("parent", toJournal(removal.parent, projectFolder_));
        }
        const std::string journal = journalPath(projectFolder_);
        // The journal goes through its own temporary file, so recover never finds one half written
        // under the real name.
        writeFileSynced(journal + ".tmp", writeXml(*root));
        filesystem::rename(journal + ".tmp", journal);
        // Has to come before the first target is touched: otherwise a crash could keep some of the
        // renames and lose the journal that lists the rest.
        syncFolder(projectFolder_);
        reach(Stage::AfterJournal);
        carryOut(projectFolder_, renames_, removals_);
        // Removed only once everything is carried out; until then a crash leaves the list to be
        // gone through again.
        filesystem::removeFile(journal);
        syncFolder(projectFolder_);
    } else {
        carryOut(projectFolder_, renames_, removals_);
    }
    // Set before the actions run, so an action that throws does not make the destructor treat the
    // save as failed. The actions after it are then skipped, and a second commit() returns at
    // once.
    committed_ = true;
    for (const auto& action : actions_) action();
}

void SaveCommit::carryOut(const std::string& projectFolder, const std::vector<Rename>& renames,
                          const std::vector<Removal>& removals) {
    // A set, so that a folder receiving many files is synced once.
    std::set<std::string> folders;
    bool first = true;
    for (const Rename& rename : renames) {
        if (!first) reach(Stage::BetweenRenames);
        first = false;
        FileInfo info;
        // A rename done before a crash has no temporary file left: nothing to do then.
        if (!filesystem::fileInfo(rename.temporary, info)) continue;
        filesystem::replace(rename.target, rename.temporary);
        folders.insert(filesystem::parentPath(rename.target));
    }
    // The new names are made durable before any removal starts, so old files do not vanish ahead
    // of their replacements.
    for (const std::string& folder : folders) syncFolder(folder);
    for (const Removal& removal : removals) {
        reach(Stage::InRemovals);
        if (removal.parent.empty())
            removeDocumentFile(removal.path, projectFolder);
        else
            removeDocumentFolder(removal.path, removal.parent, projectFolder);
    }
}

bool SaveCommit::recover(const std::string& projectFolder) {
    const std::string journal = journalPath(projectFolder);
    FileInfo info;
    if (!filesystem::fileInfo(journal, info)) return false;
    std::unique_ptr<DocNode> root;
    try {
        root = parseXmlFile(journal);
    } catch (const std::exception& e) {
        // A journal is renamed into place whole; one that cannot be read was not written by a save.
        std::cout << "Warning: ignoring unreadable save journal " << journal << ": " << e.what() << std::endl;
        return false;
    }
    std::vector<Rename> renames;
    std::vector<Removal> removals;
    const std::string pointer = pointerFileOf(projectFolder);
    for (const DocNode* node : root->children()) {
        if (node->name() == "rename") {
            Rename rename;
            if (node->attribute("pointer") == "true") {
                // Both pointer paths are derived, not read: "/p/a.files" gives "/p/a.qlx" and
                // "/p/a.qlx.tmp". They lie outside the folder, so the inside check below is not
                // applied to them.
                rename.target = pointer;
                rename.temporary = pointer + ".tmp";
            } else {
                rename.target = fromJournal(node->attribute("target"), projectFolder);
                rename.temporary = fromJournal(node->attribute("temporary"), projectFolder);
                // Only files of this project are touched, whatever the journal says.
                if (!isInsideFolder(rename.target, projectFolder) || !isInsideFolder(rename.temporary, projectFolder))
                    continue;
            }
            renames.push_back(rename);
        } else if (node->name() == "remove") {
            Removal removal;
            removal.path = fromJournal(node->attribute("path"), projectFolder);
            if (node->hasAttribute("parent")) removal.parent = fromJournal(node->attribute("parent"), projectFolder);
            removals.push_back(removal);
        }
    }
    // If this is interrupted as well, the journal is still there and the next call starts over,
    // skipping renames whose temporary file is gone.
    carryOut(projectFolder, renames, removals);
    filesystem::removeFile(journal);
    syncFolder(projectFolder);
    std::cout << "Finished an interrupted save of " << projectFolder << std::endl;
    return true;
}

// While a save runs, the target keeps its old contents until the commit, so code that needs the
// new data earlier must read the temporary file.
void SaveCommit::replace(const std::string& target, const std::string& temporary) {
    if (SaveCommit* commit = current()) {
        commit->replaceFile(target, temporary);
        return;
    }
    syncFile(temporary);
    filesystem::replace(target, temporary);
    syncFolder(filesystem::parentPath(target));
}

// The folder argument matters only when no save runs; otherwise the commit passes its own.
void SaveCommit::removeFileLater(const std::string& path, const std::string& projectFolder) {
    if (SaveCommit* commit = current())
        commit->removeFile(path);
    else
        removeDocumentFile(path, projectFolder);
}

void SaveCommit::removeFolderLater(const std::string& path, const std::string& parent,
                                   const std::string& projectFolder) {
    if (SaveCommit* commit = current())
        commit->removeFolder(path, parent);
    else
        removeDocumentFolder(path, parent, projectFolder);
}

// An action given to a save that never commits is dropped without running. Whatever it captures by
// reference must live until the commit.
void SaveCommit::runAfterCommit(std::function<void()> action) {
    if (SaveCommit* commit = current())
        commit->afterCommit(std::move(action));
    else
        action();
}
