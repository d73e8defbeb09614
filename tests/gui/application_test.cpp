// The application object: the current document and its signals, options read from the settings, the
// settings key migration, new documents, geodetic grids and coordinate systems of the data folders, and the
// document change notifications that reach the main thread.

#include "gui/application.h"
#include "gui/global_options.h"
#include "gui/job_manager.h"
#include "shell_test_support.h"

#include "core/network_root.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "crs/geodetic_grid.h"
#include "document/chunk.h"
#include "document/processing_settings.h"
#include "document/workspace.h"
#include "python/options.h"
#include "python/py_handler.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

using testing_support::writeFileBytes;

namespace {

// The toolkit's application object refers to these for as long as it lives, so they must not be
// local to a test.
int argc = 1;
char name[] = "test_shell";
char* argv[] = {name, nullptr};

// Each test has settings and data folders of its own (its own application name).
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is shared by all tests of one run, which gives them the names Application
        // Test 0, 1 and so on. Settings and folders are found by that name, so it has to be set
        // before an Application is made.
        static std::atomic<int> counter{0};
        applicationName_ = QStringLiteral("Application Test %1").arg(counter++);
        ApplicationBase::setOrganizationName(QStringLiteral("Tavisol"));
        ApplicationBase::setApplicationName(applicationName_);
        ApplicationBase::setProductName(QStringLiteral("Corvantis"));
        ApplicationBase::setLegacyApplicationName(QString());
    }

    // Settings stored before the application starts.
    void store(const QString& key, const QVariant& value) {
        QCoreApplication::setOrganizationName(QStringLiteral("Tavisol"));
        // The settings object writes its change out when it is destroyed at the end of this
        // function, so an application made afterwards finds the value. Organization and
        // application name must match those of SetUp, or the value lands in another file.
        QSettings file(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tavisol"), applicationName_);
        file.setValue(key, value);
    }

    // The user's data folder, made up of the test home, the organization and this test's
    // application name.
    std::string userData(const std::string& kind) const {
        return testHome() + "/data/Tavisol/" + applicationName_.toStdString() + "/" + kind;
    }

    QString applicationName_;
};

// Unlike the user's folder, this one is the same for every test of the program, so whatever a test
// puts there it has to remove again.
std::string programFolder() {
    return ApplicationBase::applicationDirectory().toStdString();
}

}  // namespace

TEST_F(ApplicationTest, CurrentDocumentAndItsAnnouncements) {
    // The job manager exists only along with an application: it is null before, stays the same
    // object during the application's life, and is null again afterwards.
    EXPECT_EQ(Application::jobManager(), nullptr);
    {
        Application application(argc, argv, false);
        EXPECT_EQ(Application::instance(), &application);
        EXPECT_EQ(Application::document(), nullptr);
        EXPECT_EQ(Application::activeChunk(), nullptr);
        EXPECT_EQ(Application::activeFrame(), nullptr);
        EXPECT_TRUE(Application::chunks().empty());
        JobManager* jobs = Application::jobManager();
        ASSERT_NE(jobs, nullptr);
        EXPECT_EQ(Application::jobManager(), jobs);

        std::vector<std::string> announced;
        QObject::connect(&application, &Application::workspaceLoaded,
                         [&](Workspace* doc) { announced.push_back(doc ? "loaded" : "loaded null"); });
        QObject::connect(&application, &Application::workspaceSaved, [&](Workspace*) { announced.push_back("saved"); });
        const auto document = Workspace::create();
        Application::setDocument(document);
        // Setting the document that is already current is announced as saved, not as loaded.
        // Clearing it is announced as loaded with a null pointer, so receivers of that signal must
        // accept null.
        Application::setDocument(document);
        Application::setDocument(nullptr);
        EXPECT_EQ(announced, (std::vector<std::string>{"loaded", "saved", "loaded null"}));

        // The scripting host's current document is the application's.
        Application::setDocument(document);
        // Three separate ways of asking for the current document have to agree, or scripts would
        // work on another document than the window shows.
        EXPECT_EQ(Workspace::current(), document);
        EXPECT_EQ(application.services()->document(), document);
        EXPECT_EQ(documentProvider()->currentDocument(), document);
    }
    // The application goes away while a document is still set, and the static accessors must
    // return null again instead of keeping it.
    EXPECT_EQ(Application::instance(), nullptr);
    EXPECT_EQ(Application::jobManager(), nullptr);
    EXPECT_EQ(Application::document(), nullptr);
}

TEST_F(ApplicationTest, OptionsComeFromTheSettingsAndGoBack) {
    // Values are stored before the application starts because it reads them while it is
    // constructed. A text that is no colour leaves the option empty, and the word true is read as
    // a switch.
    store("main/default_model_color", "not a colour");
    store("main/enable_experimental_features", "true");
    store("main/project_compression", 3);
    store("main/network/root_path", "/shared/root");
    {
        Application application(argc, argv, false);
        const std::shared_ptr<const Options> options = globalOptions();
        // Port and host were not stored, so these are the built-in defaults.
        EXPECT_EQ(options->network_port, 5840);
        EXPECT_EQ(options->network_host, "127.0.0.1");
        EXPECT_FALSE(options->default_model_color.has_value());
        EXPECT_TRUE(options->enable_experimental_features);
        // Starting up also passes the options on to the processing settings and the network root,
        // which other code reads without asking for the options.
        EXPECT_EQ(processingSettings().projectCompression, 3);
        EXPECT_EQ(networkRootPath(), "/shared/root");

        // The shared options are constant, so a change is made on a copy and handed back as a
        // whole.
        Options changed = *options;
        changed.project_compression = 9;
        changed.load_exif_thumbnails = true;
        changed.network_root_path = "/other";
        // Takes effect at once in the processing settings and the network root, and is also
        // written to the settings file, which is read below.
        setGlobalOptions(changed);
        EXPECT_EQ(processingSettings().projectCompression, 9);
        EXPECT_TRUE(processingSettings().loadExifThumbnails);
        EXPECT_EQ(networkRootPath(), "/other");
    }
    // A separate settings object, opened after the application is gone, shows what really reached
    // the file.
    QSettings file(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tavisol"), applicationName_);
    EXPECT_EQ(file.value("main/project_compression").toInt(), 9);
    EXPECT_EQ(file.value("main/network/root_path").toString(), "/other");
    EXPECT_EQ(file.value("main/enable_experimental_features").toString(), "true");
    // Keys at their built-in defaults are not written.
    EXPECT_FALSE(file.contains("main/network/port"));
}

TEST_F(ApplicationTest, LegacyKeysMoveToTheirTaskKeys) {
    store("main/match_downscale", 2);
    store("main/dense_cloud_colors", "true");
    // This key keeps its own value false, while the old main/dense_cloud_colors moves to
    // BuildPointCloud/point_colors with the value true.
    store("BuildDenseCloud/point_colors", "false");
    store("RefineMesh/iterations", 12);
    store("main/texture_interpolation", 1);
    store("main/match_point_limit", 40000);
    store("AlignChunks/keypoint_limit", 1000);
    // The constructor runs the migration, so the values below are checked without calling it
    // first.
    Application application(argc, argv, false);
    SettingsStore& settings = ApplicationBase::settings();
    struct Expected {
        const char* key;
        QVariant value;
    };
    const std::vector<Expected> present = {
        {"MatchPhotos/downscale", 2},
        {"BuildPointCloud/point_colors", "true"},
        {"BuildDenseCloud/point_colors", "false"},
        {"RefineModel/iterations", 12},
        {"BuildTexture/fill_holes", 1},
        {"MatchPhotos/keypoint_limit", 40000},
        {"AlignChunks/keypoint_limit", 1000},
    };
    // Compared as text because a number read back from a settings file can arrive as a string.
    for (const Expected& e : present) EXPECT_EQ(settings.value(e.key).toString(), e.value.toString()) << e.key;
    // The old keys must be gone, or the next run would move them again. AlignChunks/downscale was
    // never stored and must not appear, because main/match_downscale went to its first target,
    // MatchPhotos/downscale.
    for (const char* gone : {"main/match_downscale", "main/dense_cloud_colors", "RefineMesh/iterations",
                             "main/texture_interpolation", "main/match_point_limit", "AlignChunks/downscale"})
        EXPECT_FALSE(settings.contains(gone)) << gone;

    // Running it again changes nothing.
    application.migrateSettings();
    for (const Expected& e : present) EXPECT_EQ(settings.value(e.key).toString(), e.value.toString()) << e.key;

    // A key listed twice goes to the second row's key when the first one is taken.
    settings.setValue("main/match_downscale", 4);
    application.migrateSettings();
    EXPECT_EQ(settings.value("AlignChunks/downscale").toInt(), 4);
    EXPECT_FALSE(settings.contains("main/match_downscale"));
}

TEST_F(ApplicationTest, NewDocumentHasOneChunkAndTheProgramsName) {
    Application application(argc, argv, false);
    application.newDocument();
    const std::shared_ptr<Workspace> document = Application::document();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->chunkCount(), 1u);
    // Adding the chunk and the program's name does not count as a change, so a fresh document is
    // not reported as modified.
    EXPECT_FALSE(document->isModified(true));
    const MetaData meta = document->meta();
    EXPECT_EQ(meta.value("Info/OriginalSoftwareVendor"), "Tavisol");
    // The software name is the organization followed by the product name, not the application name
    // set for this test.
    EXPECT_EQ(meta.value("Info/OriginalSoftwareName"), "Tavisol Corvantis");
    EXPECT_NE(Application::activeChunk(), nullptr);
    EXPECT_EQ(Application::chunks().size(), 1u);
}

TEST_F(ApplicationTest, GridsAndCoordinateSystemsOfTheDataFolders) {
    testing_support::TempDir grids;
    const auto made = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                  shellQuote(testing_support::dataPath("crs/make_grids.py")) + " " +
                                                  shellQuote(grids.path()));
    // Stops here when the grid script fails, because the files copied below would not exist.
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string own = programFolder() + "/geoids";
    std::filesystem::remove_all(own);
    std::filesystem::create_directories(own);
    std::filesystem::create_directories(userData("geoids"));
    // The same grid goes into both folders under different names, and both copies are expected to
    // be loaded.
    std::filesystem::copy_file(grids.file("geoid.tif"), own + "/own.tif");
    std::filesystem::copy_file(grids.file("geoid.tif"), userData("geoids") + "/user.tif");
    writeFileBytes(userData("geoids") + "/broken.tif", "not a grid");

    std::filesystem::create_directories(userData("crs"));
    const std::string wgs84 =
        "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";
    writeFileBytes(userData("crs") + "/plain.prj", wgs84);
    // The same definition with a capital extension shows that the letter case of file names does
    // not matter. Both files count, although their content is equal.
    writeFileBytes(userData("crs") + "/CAPITALS.PRJ", wgs84);
    writeFileBytes(userData("crs") + "/broken.prj", "PROJCS[");

    // The default grids and the list of coordinate systems are global and may already hold entries
    // from elsewhere, so the checks compare with the state before loading.
    const GeoidContextPtr before = defaultGeoidContext();
    const std::size_t systemsBefore = CoordinateSystem::listAll().size();
    {
        Application application(argc, argv, false);
        // Capturing starts after construction, so it holds what the two loading calls report.
        testing::internal::CaptureStderr();
        application.loadGeoids();
        application.loadCoordinateSystems();
        const std::string errors = testing::internal::GetCapturedStderr();
        // A broken file is reported and skipped, and the files beside it are still loaded.
        EXPECT_NE(errors.find("Can't load geodetic grid: " + userData("geoids") + "/broken.tif\n"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("Unsupported coordinate system\n"), std::string::npos) << errors;
    }
    // Removed before the next ASSERT, which could end the test early and leave the folder to other
    // tests.
    std::filesystem::remove_all(own);

    const GeoidContextPtr loaded = defaultGeoidContext();
    ASSERT_NE(loaded, nullptr);
    // Loading sets a new context object and leaves the old one as it was, so the test can put the
    // old one back at the end.
    ASSERT_NE(loaded, before);
    // There may have been no default context at all. New grids are added behind the earlier ones,
    // the program's folder before the user's.
    const std::size_t earlier = before ? before->grids.size() : 0;
    ASSERT_EQ(loaded->grids.size(), earlier + 2);
    EXPECT_EQ(loaded->grids[earlier]->path, own + "/own.tif");
    EXPECT_EQ(loaded->grids[earlier + 1]->path, userData("geoids") + "/user.tif");
    EXPECT_EQ(CoordinateSystem::listAll().size(), systemsBefore + 2);
    // Keeps later tests from seeing grids that came from this one. The two coordinate systems stay
    // in the list.
    setDefaultGeoidContext(before);
}

TEST_F(ApplicationTest, ChangesReachTheMainThreadForTheCurrentDocumentOnly) {
    Application application(argc, argv, false);
    const auto document = Workspace::create();
    const auto chunk = document->addChunk();
    const auto other = Workspace::create();
    const auto otherChunk = other->addChunk();

    struct Seen {
        std::string what;
        const void* object;
        bool mainThread;
    };
    std::vector<Seen> seen;
    // Records the thread as well. The connections below have no receiver object, so the lambdas
    // run where the signal is emitted, and the flag shows whether that was the main thread.
    auto note = [&](const std::string& what, const void* object) {
        seen.push_back({what, object, QThread::currentThread() == QCoreApplication::instance()->thread()});
    };
    QObject::connect(&application, &Application::chunkModified, [&](Chunk* c, int) { note("chunk modified", c); });
    QObject::connect(&application, &Application::chunkSelected, [&](Chunk* c) { note("chunk selected", c); });
    QObject::connect(&application, &Application::workspaceModified,
                     [&](Workspace* d, int flags) { note("document modified " + std::to_string(flags), d); });
    QObject::connect(&application, &Application::workspaceLoaded, [&](Workspace* d) { note("document loaded", d); });

    // Without a current document nothing gets through, not even a loaded document.
    std::thread([&] {
        chunk->setLabel("ignored");
        Workspace::loadedSignal.emit(document.get());
    }).join();
    // Delivers whatever was queued for the main thread; without this call an empty list would
    // prove nothing.
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.empty());

    Application::setDocument(document);
    // Setting the document announces it directly, without a turn of the event loop.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, "document loaded");
    seen.clear();

    std::thread([&] {
        chunk->setLabel("first");
        otherChunk->setLabel("other document");
        chunk->setSelected(true);
        other->notifyChanged(workspace_flags::Data);
        document->notifyChanged(workspace_flags::Data);
    }).join();
    // The worker has finished but nothing has arrived yet: changes wait in the event queue until
    // the main thread processes it.
    EXPECT_TRUE(seen.empty());
    QCoreApplication::processEvents();
    // Of the five changes, the two of the other document are left out. The remaining three arrive
    // in the order in which they were made.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].what, "chunk modified");
    EXPECT_EQ(seen[0].object, chunk.get());
    EXPECT_EQ(seen[1].what, "chunk selected");
    // The number is the value of workspace_flags::Data, passed on unchanged.
    EXPECT_EQ(seen[2].what, "document modified 4");
    EXPECT_EQ(seen[2].object, document.get());
    for (const Seen& s : seen) EXPECT_TRUE(s.mainThread) << s.what;

    // A notification whose document stopped being current before the main thread got to it is dropped.
    seen.clear();
    std::thread([&] { chunk->setLabel("late"); }).join();
    Application::setDocument(other);
    // Switching documents has itself announced a loaded document. That entry is cleared so the
    // last check concerns the late label change alone.
    seen.clear();
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.empty());
}

TEST_F(ApplicationTest, StartUpScriptsFolderIsMadeWhenMissing) {
    Application application(argc, argv, false);
    // The folder has to be missing at first, or the next check would say nothing about
    // loadScripts.
    ASSERT_FALSE(std::filesystem::exists(userData("scripts")));
    application.loadScripts();
    EXPECT_TRUE(std::filesystem::is_directory(userData("scripts")));
    // No interpreter runs in this test program: its scripts fail, which stops nothing.
    writeFileBytes(userData("scripts") + "/first.py", "");
    writeFileBytes(userData("scripts") + "/second.py", "");
    EXPECT_NO_THROW(application.loadScripts());
}

TEST_F(ApplicationTest, DocumentGridsComeFirstOnceTheDocumentIsCurrent) {
    Application application(argc, argv, false);
    const auto document = Workspace::create();
    const auto grids = std::make_shared<CoordinateOperationContext>();
    document->setGeoids(grids);
    Application::setDocument(document);
    // The pointer is compared, so this must be the very context given to the document and not a
    // copy. It was set before the document became current, and clearing the document takes it away
    // again.
    EXPECT_EQ(primaryGeoidContext(), grids);
    Application::setDocument(nullptr);
    EXPECT_EQ(primaryGeoidContext(), nullptr);
}
