#pragma once

// What the archive tests share: a Python script run as an independent reader, and saving and reopening a
// document as an archive.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/file_system.h"
#include "core/progress_callback.h"
#include "document/project_archive.h"
#include "document/workspace.h"
#include "support/test_support.h"

namespace archive_helpers {

// Runs the script with the system Python; its output, after a failure too (the test then fails).
inline std::string python(const std::string& script) {
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "archive");
    testing_support::writeFileBytes(file, script);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + file);
    filesystem::removeFile(file);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// An empty version keeps the writer's default.
inline bool save(const std::shared_ptr<Workspace>& document, const std::string& path, const std::string& version,
                 int level = 6) {
    ProjectArchiveWriter writer;
    if (!version.empty()) {
        EXPECT_TRUE(writer.setVersion(version)) << version;
    }
    writer.setCompressionLevel(level);
    return writer.write(document, path, ProgressCallback());
}

inline std::shared_ptr<Workspace> load(const std::string& path) {
    auto document = Workspace::create();
    ProjectArchiveReader reader(document);
    reader.read(path, ProgressCallback());
    return document;
}

}  // namespace archive_helpers
