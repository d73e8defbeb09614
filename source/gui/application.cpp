/*
 * Sets up and takes down the state shared by the whole program: settings, options, GPU
 * configuration, the current document and its links to the scripting host. construct() loads the
 * stored values and passes them on to the GPU modules; the destructor saves them before it
 * dismantles anything. The static functions reach the one Application through theApplication, and
 * document() and setDocument() do so under documentMutex(). A document change is announced by
 * signals, which keep the coordinate context up to date.
 */
#include "gui/application.h"

#include "document/chunk.h"
#include "document/frame.h"
#include "document/processing_settings.h"
#include "document/workspace.h"
#include "gpu/ocl_settings.h"
#include "gpu/tvk/vk_check.h"
#include "gui/application_fan_out.h"
#include "gui/global_options.h"
#include "gui/job_manager.h"
#include "gui/settings_values.h"
#include "python/device_settings.h"
#include "python/options.h"
#include "python/py_handler.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <mutex>

namespace {

Application* theApplication = nullptr;

// Guards the current document and the clearing of theApplication. The mutex is not recursive, so
// code holding it must not call document() or setDocument().
std::mutex& documentMutex() {
    static std::mutex mutex;
    return mutex;
}

// What the scripting handlers reach of the application.
class ShellServices : public ApplicationServices {
public:
    // Holds a plain reference, so the services object must not be used once the application is
    // gone.
    explicit ShellServices(Application& application) : application_(application) {}

    std::array<std::int32_t, 4> programVersion() const override {
        const ProgramVersion v = applicationVersion();
        return {v.major, v.minor, v.patch, v.build};
    }
    std::string applicationTitle() const override { return ApplicationBase::applicationFullName().toStdString(); }
    SettingsInterface& settings() override { return application_.settingsInterface(); }
    void applyOptions(const Options& options) override { setGlobalOptions(options); }
    std::shared_ptr<Workspace> document() const override { return Application::document(); }
    void setDocument(const std::shared_ptr<Workspace>& document) override { Application::setDocument(document); }
    void processEvents() override { QCoreApplication::processEvents(); }

private:
    Application& application_;
};

// The scripting host's current document is the application's.
class ShellDocumentProvider : public DocumentProvider {
public:
    std::shared_ptr<Workspace> currentDocument() const override { return Application::document(); }
    void setCurrentDocument(const std::shared_ptr<Workspace>& document) override { Application::setDocument(document); }
    std::shared_ptr<Workspace> createDocument() override { return Workspace::create(); }
};

// Starts from the current values, so whatever the load leaves alone keeps its setting. The
// processing settings are stored apart from the device settings: they are copied in before the
// load and handed back after it.
void loadGpuSettings(const SettingsInterface& settings) {
    DeviceSettings devices = currentDeviceSettings();
    devices.processing = processingSettings();
    loadDeviceSettings(settings, devices);
    setCurrentDeviceSettings(devices);
    setProcessingSettings(devices.processing);
    // Begins with the settings in force, so OpenCL fields that are not assigned here survive.
    ocl::Settings opencl = ocl::settings();
    opencl.compile_options = devices.gpu_opencl_compile_options;
    opencl.share_context = devices.gpu_opencl_share_context;
    opencl.show_compile_log = devices.gpu_opencl_show_compile_log;
    opencl.enable_spir = devices.gpu_enable_spir;
    opencl.enable_spirv = devices.gpu_enable_spirv;
    opencl.program_path = devices.gpu_opencl_program_path;
    ocl::setSettings(opencl);
    tvk::vk_verbose = devices.vk_verbose;
    tvk::vk_experimental = devices.vk_experimental;
    tvk::vk_validation = devices.vk_validation;
    tvk::vk_time_kernels = devices.vk_time_kernels;
    tvk::vk_rdoc_frames = devices.vk_rdoc_frames;
}

// Built GPU programs are kept below the cache location, keyed by the build number; without the folder
// every start builds them again.
void setUpKernelCache(const SettingsInterface& settings) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/kernel_cache/");
    // mkpath also succeeds when the folder already exists, so only a real failure turns the cache
    // off.
    const bool made = QDir().mkpath(folder);
    ocl::setKernelCacheFolder(made ? folder.toUtf8().toStdString() : std::string());
    ocl::setKernelCacheVersion(made ? applicationVersion().build : 0);
    ocl::setKernelCacheSizeLimit(settings.value("main/kernel_cache_size", Variant(std::int32_t(1024))).toInt32());
}

void saveGpuSettings(SettingsInterface& settings) {
    DeviceSettings devices = currentDeviceSettings();
    // Fetched again at save time, because the processing settings may have changed since they were
    // loaded.
    devices.processing = processingSettings();
    saveDeviceSelection(settings, devices);
}

}  // namespace

// The pointer is set before construct() runs, so code called from there can already find the
// application. If construct() throws, the destructor does not run, which is why the pointer is
// cleared by hand.
Application::Application(int& argc, char** argv, bool gui) : ApplicationBase(argc, argv, gui) {
    theApplication = this;
    try {
        construct(gui);
    } catch (...) {
        // The members built so far go with the exception; nothing may reach this object any more.
        std::lock_guard<std::mutex> lock(documentMutex());
        theApplication = nullptr;
        throw;
    }
}

void Application::construct(bool gui) {
    // Has to come first: the migration, the options and the GPU settings below all read through
    // this adapter.
    settingsInterface_ = std::make_unique<StoreSettings>(ApplicationBase::settings());
    services_ = std::make_shared<ShellServices>(*this);

    mapper_ = std::make_unique<SignalMapper>();
    connections_ = std::make_unique<DocumentConnections>(*this, *mapper_);

    // The stored language is always installed: applying the loaded options then sees it as a change.
    Options cleared = *globalOptions();
    cleared.language.clear();
    setCurrentOptions(cleared);

    // Runs before the options are loaded, so that they are read from the migrated settings.
    migrateSettings();
    Options options;
    options.load(*settingsInterface_);
    setGlobalOptions(options);
    loadGpuSettings(*settingsInterface_);
    setUpKernelCache(*settingsInterface_);

    QCoreApplication::instance()->installEventFilter(this);
    if (gui) applyTheme();

    // workspaceSaved is not connected, so setting the same document again does not refresh the
    // coordinate context through these connections.
    connect(this, &Application::workspaceLoaded, this, &Application::updateCoordinateContext);
    connect(this, &Application::workspaceModified, this, &Application::updateCoordinateContext);

    // Registered as the last step, so an exception earlier in construct() leaves no provider
    // behind.
    setDocumentProvider(std::make_shared<ShellDocumentProvider>());
}

// Saving comes first, while the settings adapter and the current options are still in place. The
// job manager then goes before the document is released.
Application::~Application() {
    globalOptions()->save(*settingsInterface_);
    saveGpuSettings(*settingsInterface_);

    jobManager_.reset();
    setDocumentProvider(nullptr);

    // Takes over the application's reference under the lock and drops it after the lock is
    // released, so code run by the workspace's destruction can take the mutex itself.
    std::shared_ptr<Workspace> released;
    {
        std::lock_guard<std::mutex> lock(documentMutex());
        theApplication = nullptr;
        released.swap(document_);
    }
    Workspace::setCurrent(nullptr);
    released.reset();

    // The connections were built on the mapper, so they must go before it.
    connections_.reset();
    mapper_.reset();
}

Application* Application::instance() {
    return theApplication;
}

// The copy is made under the lock, so the caller's document stays alive even if another thread
// replaces it. The result is null without an application or without a document.
std::shared_ptr<Workspace> Application::document() {
    std::lock_guard<std::mutex> lock(documentMutex());
    return theApplication ? theApplication->document_ : nullptr;
}

// Passing the document that is already current counts as a save and emits workspaceSaved; a
// different one emits workspaceLoaded. A null document takes the same path, so slots must accept a
// null pointer. Once the application is gone the call does nothing.
void Application::setDocument(const std::shared_ptr<Workspace>& document) {
    Application* application = nullptr;
    bool same = false;
    {
        std::lock_guard<std::mutex> lock(documentMutex());
        application = theApplication;
        if (!application) return;
        same = application->document_ == document;
        if (!same) application->document_ = document;
    }
    // From here on the lock is free, because slots may call document() and would otherwise block
    // on the mutex.
    Workspace::setCurrent(document);
    if (same)
        Q_EMIT application->workspaceSaved(document.get());
    else
        Q_EMIT application->workspaceLoaded(document.get());
}

// Works on one snapshot of the document, so a change in between cannot pull it away; a missing
// document gives null, which activeFrame() passes on.
std::shared_ptr<Chunk> Application::activeChunk() {
    const std::shared_ptr<Workspace> doc = document();
    return doc ? doc->chunk() : nullptr;
}

std::shared_ptr<Frame> Application::activeFrame() {
    const std::shared_ptr<Chunk> chunk = activeChunk();
    return chunk ? chunk->frame() : nullptr;
}

std::vector<std::shared_ptr<Chunk>> Application::chunks() {
    const std::shared_ptr<Workspace> doc = document();
    return doc ? doc->chunks() : std::vector<std::shared_ptr<Chunk>>();
}

// Created on first request and owned by the application, so callers must not keep the pointer past
// its destruction.
JobManager* Application::jobManager() {
    Application* application = theApplication;
    if (!application) return nullptr;
    if (!application->jobManager_) application->jobManager_ = std::make_unique<JobManager>();
    return application->jobManager_.get();
}

SettingsInterface& Application::settingsInterface() {
    return *settingsInterface_;
}

void Application::applyTheme() {
    ApplicationBase::applyTheme();
}

// The filter is installed on the application object and so sees the events of other objects too;
// returning true would keep an event from its receiver.
bool Application::eventFilter(QObject*, QEvent*) {
    return false;
}
