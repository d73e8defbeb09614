// The load and save project tasks on documents in temporary folders.

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "support/test_support.h"
#include "tasks/framework/task_registry.h"
#include "tasks/project/register_project_tasks.h"
#include "tasks/project/task_load_project.h"
#include "tasks/project/task_save_project.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// A default callback shared by the tests, which do not look at progress.
const ProgressCallback silent;

// Creates a document with one labelled chunk and saves it. The returned document is the one that
// was saved, not a reloaded one, so a test can go on editing it and save again.
std::shared_ptr<Workspace> savedProject(const std::string& path, const std::string& label) {
    auto document = Workspace::create();
    document->addChunk()->setLabel(label);
    TaskSaveProject save;
    save.params().path = path;
    save.applyToDocument(document, silent);
    return document;
}

// Loads into a throwaway workspace and returns the error text, or "loaded" on success, so that a
// test can compare outcomes as strings.
std::string loadError(const std::string& path, bool archive = true) {
    TaskLoadProject load;
    load.params().path = path;
    load.params().archive = archive;
    try {
        load.applyToDocument(Workspace::create(), silent);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

}  // namespace

TEST(ProjectTasks, SaveBindsANewDocumentAndLoadReadsItBack) {
    TempDir dir;
    const auto saved = savedProject(dir.file("site.qlx"), "north");
    EXPECT_EQ(saved->path(), dir.file("site.qlx"));
    EXPECT_FALSE(saved->isReadOnly());
    // The .qlx file keeps its data beside it, in a folder named after the project.
    EXPECT_TRUE(pathExists(dir.file("site.files/project.zip")));

    // The extension test ignores case.
    TaskLoadProject load;
    load.params().path = dir.file("SITE.QLX");
    // The link offers the same project under an upper-case name. Its target is relative and so
    // resolves within the temporary folder.
    const CommandResult link = runCommand("ln -s site.qlx " + dir.file("SITE.QLX"));
    ASSERT_EQ(link.exit_code, 0);
    auto opened = Workspace::create();
    load.applyToDocument(opened, silent);
    ASSERT_EQ(opened->chunks().size(), 1u);
    EXPECT_EQ(opened->chunks()[0]->label(), "north");
    // Reading chunks in must not count as an edit.
    EXPECT_FALSE(opened->isModified(false));
    // The lock is shared inside one process: both documents stay editable.
    EXPECT_FALSE(opened->isReadOnly());

    TaskLoadProject readOnly;
    // The same project again, now with the switch set: this document is read-only although the
    // other two stay editable.
    readOnly.params().path = dir.file("site.qlx");
    readOnly.params().read_only = true;
    auto viewer = Workspace::create();
    readOnly.applyToDocument(viewer, silent);
    EXPECT_TRUE(viewer->isReadOnly());
}

TEST(ProjectTasks, LoadRefusesBrokenProjectFilesWithTheirMessages) {
    TempDir dir;
    // Each file has one defect that decides the message: a wrong root element, no path attribute,
    // or a version that is too high.
    writeFileBytes(dir.file("root.qlx"), "<project version=\"2.0.0\" path=\"x\"/>");
    writeFileBytes(dir.file("nopath.qlx"), "<document version=\"2.0.0\"/>");
    writeFileBytes(dir.file("future.qlx"), "<document version=\"99.0.0\" path=\"{projectname}.files/project.zip\"/>");
    writeFileBytes(dir.file("plain.zip"), "<document version=\"2.0.0\" path=\"x\"/>");
    EXPECT_EQ(loadError(dir.file("root.qlx")), "Invalid project file");
    EXPECT_EQ(loadError(dir.file("nopath.qlx")), "Missing files folder path");
    EXPECT_EQ(loadError(dir.file("future.qlx")), "Unsupported project version");
    // Any other extension is an archive unless the caller says otherwise.
    EXPECT_NE(loadError(dir.file("plain.zip")), "loaded");
    // Read as a project file, it names a data folder that is not there.
    EXPECT_EQ(loadError(dir.file("plain.zip"), false).rfind("Can't open file", 0), 0u);
    // A calibration tool project is imported as one whatever the archive switch says.
    writeFileBytes(dir.file("lens.opz"), "<document version=\"2.0.0\" path=\"x\"/>");
    EXPECT_EQ(loadError(dir.file("lens.opz"), false), loadError(dir.file("lens.opz"), true));
    // The message differs from that of plain.zip read as a project file, which shows that the .opz
    // file took another route.
    EXPECT_NE(loadError(dir.file("lens.opz"), false).rfind("Can't open file", 0), 0u);
}

TEST(ProjectTasks, SaveInPlaceAndRegistration) {
    TempDir dir;
    const auto document = savedProject(dir.file("a.qlx"), "one");
    // Added after the first save, so it reaches the disk only through the second one, to the
    // document's own path.
    document->addChunk()->setLabel("two");
    TaskSaveProject again;
    again.params().path = dir.file("a.qlx");
    again.applyToDocument(document, silent);

    TaskLoadProject load;
    load.params().path = dir.file("a.qlx");
    auto opened = Workspace::create();
    load.applyToDocument(opened, silent);
    EXPECT_EQ(opened->chunks().size(), 2u);

    registerTasks();
    registerProjectTasks();
    // The temporary pointer lives until the end of the statement, so the cast sees a live task. A
    // name that is not registered would give null and fail as well.
    EXPECT_NE(dynamic_cast<TaskLoadProject*>(AbstractTask::createTask("LoadProject").get()), nullptr);
    EXPECT_NE(dynamic_cast<TaskSaveProject*>(AbstractTask::createTask("SaveProject").get()), nullptr);
}

// The same round trip as for a project file, but into a single .qlz archive; the new document
// takes the archive's path as its own.
TEST(ProjectTasks, ArchiveRoundTripBindsANewDocument) {
    TempDir dir;
    const auto document = Workspace::create();
    document->addChunk()->setLabel("packed");
    TaskSaveProject save;
    save.params().path = dir.file("site.qlz");
    save.applyToDocument(document, silent);
    EXPECT_EQ(document->path(), dir.file("site.qlz"));
    // No temporary file may stay beside the finished archive.
    EXPECT_FALSE(pathExists(dir.file("site.qlz.tmp")));

    TaskLoadProject load;
    load.params().path = dir.file("site.qlz");
    auto opened = Workspace::create();
    load.applyToDocument(opened, silent);
    ASSERT_EQ(opened->chunks().size(), 1u);
    EXPECT_EQ(opened->chunks()[0]->label(), "packed");
}

// Saving to another project path writes a copy, whole or of some chunks, and leaves the document where it was.
TEST(ProjectTasks, SaveAsAnotherProjectWritesACopy) {
    TempDir dir;
    const auto document = savedProject(dir.file("a.qlx"), "one");
    document->addChunk()->setLabel("two");
    TaskSaveProject copy;
    // The test does not create the copies folder, so the save has to do it.
    copy.params().path = dir.file("copies/b.qlx");
    copy.applyToDocument(document, silent);
    EXPECT_EQ(document->path(), dir.file("a.qlx"));
    EXPECT_TRUE(pathExists(dir.file("copies/b.files/project.zip")));

    TaskSaveProject some;
    some.params().path = dir.file("c.qlx");
    // Chunks are chosen by key, not by position; this is the key of "two".
    some.params().chunks = {std::uint32_t(document->chunks()[1]->key())};
    some.applyToDocument(document, silent);

    // Loads a project into a fresh workspace and returns its chunk labels in document order, so
    // the comparisons below check order as well as content.
    const auto open = [&](const std::string& path) {
        TaskLoadProject load;
        load.params().path = path;
        auto opened = Workspace::create();
        load.applyToDocument(opened, silent);
        std::vector<std::string> labels;
        for (const auto& chunk : opened->chunks()) labels.push_back(chunk->label());
        return labels;
    };
    EXPECT_EQ(open(dir.file("copies/b.qlx")), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(open(dir.file("c.qlx")), (std::vector<std::string>{"two"}));
    // The original was not saved by the copies: its second chunk is still unsaved.
    EXPECT_EQ(open(dir.file("a.qlx")), (std::vector<std::string>{"one"}));
}
