#pragma once

// A frame that keeps its document in a folder of its own, so that assets can make their folders in it,
// and a runner for the outside readers (Debian's Python) that check what the assets wrote.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/file_system.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "support/test_support.h"

namespace stored_frame {

struct StoredFrame {
    StoredFrame() {
        filesystem::createDirectories(dir.file("chunk"));
        chunk->setPath(dir.file("chunk/chunk.zip"));
        frame = chunk->addFrame();
    }

    testing_support::TempDir dir;
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame;
};

// Runs the script with Debian's Python and returns what it printed; a failing script fails the test.
inline std::string python(const std::string& script) {
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "check");
    testing_support::writeFileBytes(file, script);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + file);
    filesystem::removeFile(file);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// Writes the container again, member by member, after Python lines that may change `info` (the member's
// ZipInfo) and `data` (its bytes); members whose data is set to None are left out.
inline void rewriteMembers(const std::string& container, const std::string& change, const std::string& extra = "") {
    python("import zipfile, shutil\n"
           "src = '" + container + "'\n"
           "with zipfile.ZipFile(src) as z:\n"
           "    members = [(i, z.read(i.filename)) for i in z.infolist()]\n"
           "with zipfile.ZipFile(src + '.new', 'w') as z:\n"
           "    for info, data in members:\n" +
           change +
           "        if data is not None: z.writestr(info, data)\n" + extra +
           "shutil.move(src + '.new', src)\n");
}

// Replaces doc.xml of a container by the given text, keeping the other members.
inline void rewriteDocument(const std::string& container, const std::string& xml) {
    rewriteMembers(container, "        if info.filename == 'doc.xml': data = None\n",
                   "    z.writestr('doc.xml', '''" + xml + "''', zipfile.ZIP_DEFLATED)\n");
}

}  // namespace stored_frame
