#pragma once

// A saved project with one chunk and one frame, so that assets can make their folders in the frame's.

#include <memory>
#include <string>

#include "core/file_system.h"
#include "core/path_names.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "support/test_support.h"

namespace saved_project {

struct Project {
    explicit Project(const testing_support::TempDir& dir) {
        document = Workspace::create();
        document->setPath(dir.file("site.qlx"));
        document->setFilesPath(dir.file("site.files/project.zip"));
        chunk = document->addChunk();
        document->lock(false);
        const ProgressCallback silent;
        document->save(silent);
        frame = chunk->frameAt(0);
    }
    ~Project() { document->unlock(); }

    std::string frameFolder() const { return filesystem::parentPath(frame->path()); }

    std::shared_ptr<Workspace> document;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Frame> frame;
};

// The member names of an archive with their compression (0 stored, 8 deflate), one per line, by Python's
// zipfile.
inline std::string zipMembers(const std::string& archive) {
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) +
                                                    " -c \"import sys, zipfile; [print(i.filename, i.compress_type) "
                                                    "for i in zipfile.ZipFile(sys.argv[1]).infolist()]\" " +
                                                    archive);
    return result.exit_code == 0 ? result.output : "failed: " + result.output;
}

}  // namespace saved_project
