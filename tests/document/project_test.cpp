#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_writer.h"
#include "crs/coordinate_operation_context.h"
#include "crs/geodetic_grid.h"
#include "document/save_commit.h"
#include "document_fixture.h"
#include "image/metadata/lock_file.h"
#include "support/test_support.h"

using testing_support::pathExists;
using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// A saved project "site" with the fixture document, in its own folder.
std::shared_ptr<Workspace> writeSite(const TempDir& dir, const std::string& name = "site") {
    auto document = Workspace::create();
    document->setPath(dir.file(name + ".qlx"));
    document->setFilesPath(dir.file(name + ".files/project.zip"));
    document_fixture::fill(document);
    EXPECT_TRUE(document->lock(false));
    document->save(silent);
    return document;
}

std::shared_ptr<Workspace> open(const std::string& pointer) {
    auto document = Workspace::create();
    EXPECT_TRUE(document->openProject(pointer));
    return document;
}

std::string python(const std::string& script) {
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "check");
    testing_support::writeFileBytes(file, script);
    const auto result = runCommand(std::string(systemPython()) + " " + file);
    filesystem::removeFile(file);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

}  // namespace

TEST(Project, SavedLayoutIsReadByOtherToolsAndSurvivesRenaming) {
    TempDir dir;
    {
        auto document = writeSite(dir);
        for (const char* file : {"site.qlx", "site.files/project.zip", "site.files/0/chunk.zip",
                                 "site.files/0/0/frame.zip", "site.files/0/1/frame.zip", "site.files/0/2/frame.zip",
                                 "site.files/1/chunk.zip", "site.files/1/0/frame.zip", "site.files/lock"})
            EXPECT_TRUE(pathExists(dir.file(file))) << file;
        EXPECT_FALSE(pathExists(SaveCommit::journalPath(dir.file("site.files"))));
        EXPECT_FALSE(document->isModified(true));

        const std::string out = python(
            "import glob, sys, zipfile, xml.etree.ElementTree as ET\n"
            "root = ET.parse('" +
            dir.file("site.qlx") +
            "').getroot()\n"
            "print(root.tag, root.get('version'), root.get('path'))\n"
            "for name in sorted(glob.glob('" +
            dir.file("site.files") +
            "/**/*.zip', recursive=True)):\n"
            "    with zipfile.ZipFile(name) as z:\n"
            "        assert z.testzip() is None, name\n"
            "        assert z.namelist() == ['doc.xml'], name\n"
            "        ET.fromstring(z.read('doc.xml'))\n"
            "    print('ok')\n");
        EXPECT_NE(out.find("document 1.2.0 {projectname}.files/project.zip"), std::string::npos) << out;
        // Project, two chunks, four frames and the four frames' (empty) thumbnail containers.
        EXPECT_EQ(std::count(out.begin(), out.end(), 'k'), 11) << out;

        const std::string before = document_fixture::dump(document);
        document.reset();
        filesystem::rename(dir.file("site.qlx"), dir.file("renamed.qlx"));
        filesystem::rename(dir.file("site.files"), dir.file("renamed.files"));
        auto reopened = open(dir.file("renamed.qlx"));
        EXPECT_EQ(reopened->filesPath(), dir.file("renamed.files/project.zip"));
        EXPECT_EQ(reopened->lockFilePath(), dir.file("renamed.files/lock"));
        EXPECT_EQ(reopened->jobDatabasePath(), dir.file("renamed.files/job.db"));
        EXPECT_EQ(document_fixture::dump(reopened), before);
    }
}

TEST(Project, LockIsHeldAgainstOtherProcesses) {
    TempDir dir;
    auto document = writeSite(dir);
    EXPECT_EQ(document->lockOwner(), LockFile::holderText());
    EXPECT_NE(document->lockOwner().find('/'), std::string::npos);
    const std::string out = python(
        "import fcntl\n"
        "with open('" +
        dir.file("site.files/lock") +
        "', 'r+') as f:\n"
        "    try:\n"
        "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "        print('free')\n"
        "    except BlockingIOError:\n"
        "        print('blocked')\n");
    EXPECT_EQ(out, "blocked\n");
    document->unlock();
    EXPECT_TRUE(document->isReadOnly());
    EXPECT_FALSE(pathExists(dir.file("site.files/lock")));
}

TEST(Project, FoldersGoOnDiscardOrAfterTheNextSave) {
    TempDir dir;
    writeSite(dir).reset();
    {
        // New chunk and frame folders vanish when the document is discarded unsaved.
        auto document = open(dir.file("site.qlx"));
        auto chunk = document->findChunk(0);
        chunk->addFrame();
        document->addChunk();
        EXPECT_TRUE(pathExists(dir.file("site.files/0/3")));
        EXPECT_TRUE(pathExists(dir.file("site.files/2/0")));
    }
    EXPECT_FALSE(pathExists(dir.file("site.files/0/3")));
    EXPECT_FALSE(pathExists(dir.file("site.files/2")));
    EXPECT_TRUE(pathExists(dir.file("site.files/0/2/frame.zip")));

    // Removed ones stay until a save, which then deletes exactly them.
    auto document = open(dir.file("site.qlx"));
    ASSERT_TRUE(document->lock(false));
    document->findChunk(0)->removeFrames({1});
    document->removeChunk(1);
    EXPECT_TRUE(pathExists(dir.file("site.files/0/1")));
    EXPECT_TRUE(pathExists(dir.file("site.files/1")));
    document->save(silent);
    EXPECT_FALSE(pathExists(dir.file("site.files/0/1")));
    EXPECT_FALSE(pathExists(dir.file("site.files/1")));
    for (const char* kept : {"site.files/0/0/frame.zip", "site.files/0/2/frame.zip", "site.files/0/chunk.zip"})
        EXPECT_TRUE(pathExists(dir.file(kept))) << kept;
    auto reopened = open(dir.file("site.qlx"));
    EXPECT_EQ(reopened->chunkKeys(), (KeyList{0}));
    EXPECT_EQ(reopened->findChunk(0)->frameKeys(), (KeySet{0, 2}));
}

TEST(Project, ConcurrentFirstAccessReadsOnce) {
    TempDir dir;
    writeSite(dir).reset();
    auto document = open(dir.file("site.qlx"));
    auto chunk = document->chunkAt(0);
    ASSERT_FALSE(chunk->isLoaded());
    // A second read of the same container would fail on the keys the first one inserted.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            try {
                auto loaded = document->findChunk(0);
                loaded->frameAt(1);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(chunk->cameraCount(), 4u);
    EXPECT_EQ(chunk->frameAt(1)->cameras().size(), 4u);
    EXPECT_EQ(chunk->frameAt(1)->marker(0)->projections().size(), 1u);
}

namespace {

void writePointer(const std::string& path, const std::string& text) {
    testing_support::writeFileBytes(path, text);
}

void writeDocument(const std::string& container, const std::string& xml) {
    filesystem::createDirectories(filesystem::parentPath(container));
    ZipWriter writer;
    writer.open(container);
    writer.addFile("doc.xml", xml);
    writer.close();
}

}  // namespace

TEST(Project, BadPointerFilesLeaveTheDocumentAlone) {
    TempDir dir;
    writeSite(dir).reset();
    auto document = open(dir.file("site.qlx"));
    const std::string before = document_fixture::dump(document);
    const std::string bad = dir.file("bad.qlx");

    struct Case {
        const char* text;
        const char* error;  // null: openProject answers false
    };
    const std::vector<Case> cases = {
        {"<project version=\"1.2.0\" path=\"site.files/project.zip\"/>", nullptr},
        {"<document path=\"site.files/project.zip\"/>", nullptr},
        {"<document version=\"1.2.0\"/>", nullptr},
        {"<document version=\"1.2.0\" path=", "XML syntax error"},
        {"<document version=\"2.3.3\" path=\"site.files/project.zip\"/>", "Unsupported project version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writePointer(bad, c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (!c.error) {
            EXPECT_FALSE(document->openProject(bad));
        } else {
            try {
                document->openProject(bad);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (std::string(c.text).find("2.3.3") != std::string::npos) {
            EXPECT_NE(printed.find("Software version 2.3.3 or later is required to open this file."),
                      std::string::npos);
        }
        EXPECT_EQ(document->path(), dir.file("site.qlx"));
        EXPECT_EQ(document_fixture::dump(document), before);
    }

    // The first "{projectname}" is the pointer file's own name; absolute paths are used as they stand.
    writePointer(dir.file("other.qlx"),
                 "<document version=\"1.2.0\" path=\"" + dir.file("site.files/project.zip") + "\"/>");
    EXPECT_TRUE(document->openProject(dir.file("other.qlx")));
    EXPECT_EQ(document->filesPath(), dir.file("site.files/project.zip"));
}

TEST(Project, PathsOutsideTheProjectFolderAreRefused) {
    TempDir dir;
    writeSite(dir).reset();
    filesystem::createDirectories(dir.file("victim/0"));
    testing_support::writeFileBytes(dir.file("victim/0/keep.txt"), "keep");
    const std::string project = dir.file("site.files/project.zip");

    for (const std::string& path :
         {std::string("../victim/chunk.zip"), dir.file("victim/chunk.zip"), std::string("0/../../victim/chunk.zip")}) {
        SCOPED_TRACE(path);
        writeDocument(project, "<document version=\"2.3.2\"><chunks next_id=\"1\"><chunk id=\"0\" path=\"" + path +
                                   "\"/></chunks></document>");
        auto document = Workspace::create();
        try {
            document->openProject(dir.file("site.qlx"));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Path outside of the project folder"), std::string::npos) << e.what();
        }
    }

    // A frame path leaving the folder fails the chunk's load; nothing is deleted by a save or a discard.
    writeDocument(project,
                  "<document version=\"2.3.2\"><chunks next_id=\"1\"><chunk id=\"0\" path=\"0/chunk.zip\"/>"
                  "</chunks></document>");
    writeDocument(dir.file("site.files/0/chunk.zip"),
                  "<chunk version=\"2.3.2\"><frames next_id=\"1\"><frame id=\"0\" path=\"../../victim/0/frame.zip\"/>"
                  "</frames></chunk>");
    {
        auto document = Workspace::create();
        ASSERT_TRUE(document->openProject(dir.file("site.qlx")));
        ASSERT_TRUE(document->lock(false));
        EXPECT_THROW(document->findChunk(0), std::runtime_error);
        document->removeChunk(0);
        document->save(silent);
    }
    EXPECT_TRUE(pathExists(dir.file("victim/0/keep.txt")));
    EXPECT_FALSE(pathExists(dir.file("site.files/0")));
}

TEST(Project, AFailedChunkReadLeavesItUnloadedAndReadsAgain) {
    TempDir dir;
    writeSite(dir).reset();
    const std::string container = dir.file("site.files/0/chunk.zip");
    const std::string saved = testing_support::readFileBytes(container);
    auto document = open(dir.file("site.qlx"));
    testing_support::writeFileBytes(container, saved.substr(0, saved.size() / 2));
    EXPECT_THROW(document->findChunk(0), std::exception);
    EXPECT_FALSE(document->chunkAt(0)->isLoaded());
    testing_support::writeFileBytes(container, saved);
    auto chunk = document->findChunk(0);
    EXPECT_TRUE(chunk->isLoaded());
    EXPECT_EQ(chunk->cameraCount(), 4u);

    // A chunk saved on its own goes through a commit of its own.
    chunk->setLabel("alone");
    chunk->save(silent);
    EXPECT_FALSE(chunk->isModified(true));
    EXPECT_FALSE(pathExists(container + ".tmp"));
    EXPECT_EQ(open(dir.file("site.qlx"))->findChunk(0)->label(), "alone");
}

TEST(Project, DuplicatedChunksCarryTheirFramesAndReportProgress) {
    TempDir dir;
    auto document = writeSite(dir);
    auto source = document->findChunk(0);
    source->removeFrame(1);

    struct Progress : ProgressCallback {
        void progress(double percent) const override { last = percent; }
        mutable double last = -1;
    } progress;
    auto copy = source->copyTo(document, 7, progress);
    EXPECT_EQ(copy->frameKeys(), (KeySet{0, 2}));
    EXPECT_EQ(progress.last, 100.0);
    EXPECT_EQ(copy->folder(), dir.file("site.files/7"));
    EXPECT_EQ(copy->frameByKey(2)->path(), dir.file("site.files/7/2/frame.zip"));
    EXPECT_TRUE(pathExists(dir.file("site.files/7/2")));

    auto named = document->duplicateChunk(0);
    EXPECT_EQ(named->label(), "Copy of Chunk 1");
    EXPECT_EQ(document->activeChunkKey(), named->key());
    EXPECT_EQ(document->duplicateChunk(99), nullptr);
    document->save(silent);
    auto reopened = open(dir.file("site.qlx"));
    EXPECT_EQ(reopened->chunkKeys(), (KeyList{0, 1, 7, 8}));
    EXPECT_EQ(reopened->findChunk(8)->frameKeys(), (KeySet{0, 2}));
}

TEST(Project, GeoidsRegisteredFromElsewhereAreNeverDeleted) {
    TempDir dir;
    auto document = writeSite(dir);
    testing_support::writeFileBytes(dir.file("outside.tif"), "grid");
    filesystem::createDirectories(dir.file("site.files/geoids"));
    testing_support::writeFileBytes(dir.file("site.files/geoids/inside.tif"), "grid");
    auto context = std::make_shared<CoordinateOperationContext>();
    for (const char* path : {"outside.tif", "site.files/geoids/inside.tif"}) {
        auto grid = std::make_shared<GeodeticGrid>();
        grid->path = dir.file(path);
        context->grids.push_back(grid);
    }
    document->setGeoids(context);
    document->save(silent);
    document->setGeoids(std::make_shared<CoordinateOperationContext>());
    testing::internal::CaptureStdout();
    document->save(silent);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pathExists(dir.file("outside.tif")));
    EXPECT_NE(printed.find(dir.file("outside.tif")), std::string::npos) << printed;
    EXPECT_FALSE(pathExists(dir.file("site.files/geoids/inside.tif")));
}

TEST(Project, GeoidListIsSavedRelativeAndReadBack) {
    TempDir dir;
    auto document = writeSite(dir);
    filesystem::createDirectories(dir.file("site.files/geoids"));
    const auto made = runCommand(std::string(systemPython()) + " " + testing_support::dataPath("crs/make_grids.py") +
                                 " " + dir.file("site.files/geoids"));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto context = std::make_shared<CoordinateOperationContext>();
    ASSERT_TRUE(context->loadGrid(dir.file("site.files/geoids/geoid.tif")));
    auto away = std::make_shared<GeodeticGrid>();
    away->path = dir.file("away.tif");
    context->addGrid(away);
    document->setGeoids(context);
    document->save(silent);

    const std::string listed = python("import zipfile, xml.etree.ElementTree as ET\n"
                                      "root = ET.fromstring(zipfile.ZipFile('" + dir.file("site.files/project.zip") +
                                      "').read('doc.xml'))\n"
                                      "print(root.get('version'), [g.get('path') for g in root.iter('geoid')])\n");
    EXPECT_EQ(listed, "2.2.0 ['geoids/geoid.tif', '../away.tif']\n");

    document->unlock();
    testing::internal::CaptureStdout();
    auto reopened = open(dir.file("site.qlx"));
    reopened->load(silent);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Warning: can't load geoid: " + dir.file("away.tif")), std::string::npos) << printed;
    const auto grids = reopened->geoids()->grids;
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0]->path, dir.file("site.files/geoids/geoid.tif"));
    EXPECT_FALSE(grids[0]->levels.empty());
    EXPECT_EQ(grids[1]->path, dir.file("away.tif"));
    EXPECT_FALSE(reopened->isModified(false));
    // Opening registered nothing for removal: a discarded document leaves the project's grid alone.
    reopened->discardPendingFiles();
    EXPECT_TRUE(pathExists(dir.file("site.files/geoids/geoid.tif")));
}
