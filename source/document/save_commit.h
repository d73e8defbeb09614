#pragma once

// One crash-safe commit for a save of the project folder. Every file that a save replaces is written to
// "<file>.tmp" and synced; the renames and the removals the save defers are then written to a journal in
// the project folder, which is synced and renamed into place (the commit point); then they are carried out
// and the journal removed. A save killed before the commit point leaves the old project (the ".tmp" files
// are ignored); one killed after it is finished from the journal when the project is next opened, before
// anything reads it. In-memory paths and modified flags change only after the commit.
//
// Writers do not hold a commit: they ask for the running one of their thread (SaveCommit::current), and
// work alone (syncing and renaming at once) when no save is running.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/project_paths.h"

class SaveCommit {
public:
    // The journal lives in the project folder; a commit without one (a document that is not a project)
    // renames at once.
    explicit SaveCommit(const std::string& projectFolder);
    // An uncommitted commit removes the temporary files it registered.
    ~SaveCommit();
    SaveCommit(const SaveCommit&) = delete;
    SaveCommit& operator=(const SaveCommit&) = delete;

    const std::string& projectFolder() const { return projectFolder_; }

    // "<target>.tmp".
    static std::string temporaryPath(const std::string& target);
    // Registers a finished temporary file to be synced now and renamed over the target at the commit.
    void replaceFile(const std::string& target, const std::string& temporary);
    // Registers a file or folder to remove after the commit; a folder must lie directly in `parent`.
    void removeFile(const std::string& path);
    void removeFolder(const std::string& path, const std::string& parent);
    // Runs after the commit (paths and flags of the in-memory document).
    void afterCommit(std::function<void()> action);

    // Syncs, writes the journal, carries it out. Throws when the journal cannot be written; the project is
    // then unchanged.
    void commit();
    bool committed() const { return committed_; }
    // The targets registered so far, in registration order: the places that files written in this save take
    // at the commit (a frame's document names its new asset containers by them).
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& rename : renames_) out.push_back(rename.target);
        return out;
    }

    // The commit of this thread's running save, or null.
    static SaveCommit* current();

    // Hands a finished temporary file over to the running save, or renames it at once (synced) when none runs.
    static void replace(const std::string& target, const std::string& temporary);
    // Removes after the running save commits, or at once.
    static void removeFileLater(const std::string& path, const std::string& projectFolder);
    static void removeFolderLater(const std::string& path, const std::string& parent, const std::string& projectFolder);
    static void runAfterCommit(std::function<void()> action);

    // Finishes a journal left in the project folder by a save that was killed after its commit point. True
    // when one was found. Callers make sure no live process holds the project's lock.
    static bool recover(const std::string& projectFolder);
    static std::string journalPath(const std::string& projectFolder);

    // Points at which a test child can be made to stop (never set in the programs).
    enum class Stage { AfterFirstTemporary, BeforeJournal, AfterJournal, BetweenRenames, InRemovals };
    static void setTestHook(std::function<void(Stage)> hook);

private:
    struct Rename {
        std::string target;
        std::string temporary;
    };
    struct Removal {
        std::string path;
        std::string parent;  // empty for a file
    };

    static void carryOut(const std::string& projectFolder, const std::vector<Rename>& renames,
                         const std::vector<Removal>& removals);

    std::string projectFolder_;
    std::vector<Rename> renames_;
    std::vector<Removal> removals_;
    std::vector<std::function<void()>> actions_;
    SaveCommit* previous_ = nullptr;
    bool committed_ = false;
};

// Writes `data` to the file and syncs it; throws file_io_error "Can't write file" on failure.
void writeFileSynced(const std::string& path, const std::string& data);
// Syncs a file that was written by other means.
void syncFile(const std::string& path);
void syncFolder(const std::string& path);
