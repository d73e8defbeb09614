#include "gui/program_entry.h"

#include "algorithm/matching/keypoint_store.h"
#include "camera/camera_warps.h"
#include "camera/model_services.h"
#include "core/crash_handler.h"
#include "core/exceptions.h"
#include "document/processing_settings.h"
#include "gpu/ocl_engine.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_instance.h"
#include "gui/application.h"
#include "image/colour/palette_evaluation.h"
#include "gui/command_line.h"
#include "gui/console_mode.h"
#include "gui/global_options.h"
#include "tasks/framework/helpers/marker_position_lookup.h"
#include "tasks/framework/task_registry.h"
#include "tasks/camera/register_camera_tasks.h"
#include "tasks/export/register_export_tasks.h"
#include "tasks/photo/register_photo_tasks.h"
#include "tasks/project/register_project_tasks.h"
#include "python/options.h"
#include "python/registry_task_descriptions.h"
#include "python/script_engine.h"

#include <QCoreApplication>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>

namespace {

// A runtime folder only this user can enter: the usual one below /tmp when it is ours and private, else a new
// one of our own (someone else's folder under that name is never used).
void providePrivateRuntimeFolder() {
    const std::string usual = "/tmp/runtime-" + std::to_string(getuid());
    mkdir(usual.c_str(), 0700);
    struct stat status {};
    if (lstat(usual.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
        (status.st_mode & 0777) == 0700) {
        setenv("XDG_RUNTIME_DIR", usual.c_str(), 1);
        return;
    }
    char made[] = "/tmp/corvantis-runtime-XXXXXX";
    if (mkdtemp(made)) setenv("XDG_RUNTIME_DIR", made, 1);
}

constexpr ProgramVersion kVersion{2, 3, 2, 22956};

struct SignalEntry {
    int signal;
    void (*previous)(int);
};

SignalEntry signalTable[] = {{SIGINT, SIG_ERR}, {SIGTERM, SIG_ERR}};

// Runs on whatever thread the signal hits: it only restores the earlier disposition and raises the signal
// again, so that it takes effect (normally the end of the process).
extern "C" void onSignal(int signal) {
    for (const SignalEntry& entry : signalTable) {
        if (entry.signal == signal) {
            std::signal(signal, entry.previous == SIG_ERR ? SIG_DFL : entry.previous);
            std::raise(signal);
            return;
        }
    }
}

void installSignalHandlers() {
    for (SignalEntry& entry : signalTable) {
        void (*previous)(int) = std::signal(entry.signal, &onSignal);
        if (previous == SIG_ERR)
            std::cerr << "Can't install handler for signal " << entry.signal << std::endl;
        else
            entry.previous = previous;
    }
    // A broken pipe or socket surfaces as a write error instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
}

bool isUnset(const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
}

int notAvailable(const char* mode) {
    std::cerr << mode << " is not available in this version" << std::endl;
    return 1;
}

std::vector<std::string> toolkitArguments() {
    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toUtf8().toStdString());
    return arguments;
}

int run(int argc, char** argv) {
    installSignalHandlers();
    setProductIdentity();

    CommandLineOptions options;
    if (!parseCommandLineArgs(options, argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    if (options.dumpVersion) {
        std::cout << kVersion.major << '.' << kVersion.minor << '.' << kVersion.patch << std::endl;
        return 0;
    }
    if (options.dumpBuild) {
        std::cout << kVersion.build << std::endl;
        return 0;
    }
    if (options.showVersion) {
        printVersion(std::cout);
        return 0;
    }

    if (!options.crashEmail.empty()) setCrashEmail(options.crashEmail);
    if (!options.crashComment.empty()) setCrashComments(options.crashComment);
    if (options.crashAutoSubmit) setCrashAutoSubmit(1);

    bool headless = !options.scriptPath.empty();
    if (options.interactive) headless = true;
    if (options.forceGui) headless = false;
    if (options.worker) headless = true;
    if (options.disableScaling) ApplicationBase::setHighDpiScaling(false);

    // The desktop application and the network worker come later; refusing them here keeps the toolkit from
    // starting a window that nobody could close.
    if (options.worker) return notAvailable("Network worker mode");
    if (!headless) return notAvailable("GUI mode");
    // Headless runs never show a window: a stale DISPLAY (an ssh session that went away) would otherwise
    // make the toolkit abort at start.
    if (isUnset("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Without a runtime folder the toolkit warns on every start; a script run prints only what it prints.
    if (isUnset("XDG_RUNTIME_DIR")) providePrivateRuntimeFolder();

    Application application(argc, argv, true);
    parseCommandLineStrict(options, toolkitArguments());
    application.stdoutInterceptor().setTimestamps(options.timestamp);
    application.stderrInterceptor().setTimestamps(options.timestamp);

    PythonEngine* engine = PythonEngine::instance();
    engine->setHome((ApplicationBase::applicationDirectory() + QStringLiteral("/python")).toUtf8().toStdString());
    engine->setProgramName(QCoreApplication::applicationFilePath().toUtf8().toStdString());

    application.loadGeoids();
    application.loadCoordinateSystems();

    ProcessingSettings processing = processingSettings();
    processing.cloudMode = options.cloud;
    if (options.gpuMaskGiven) processing.gpuMask = static_cast<std::uint32_t>(options.gpuMask);
    if (options.cpuEnableGiven) processing.cpuEnable = options.cpuEnable;
    setProcessingSettings(processing);

    initImageLibraries();
    // The Vulkan compute engine serves the GPU layer; it opens the driver only when a GPU job asks for it.
    tvk2::useVulkanEngine();
    ocl::useOpenCLRuntime();
    installCameraModelServices();
    installCameraWarps();
    installColourMaps();
    registerTasks();
    installMarkerPositionCache();
    registerProjectTasks();
    registerPhotoTasks();
    registerCameraTasks();
    registerExportTasks();
    // Stored keypoint blocks are read through this factory, also before the first matching run.
    registerKeypointSetFactory();
    // The scripting module, made when the engine starts, gives the registered tasks their classes.
    installRegistryTaskDescriptions();

    Options global = *globalOptions();
    if (options.rootPathGiven) global.network_root_path = options.rootPath;
    setGlobalOptions(global);

    int code = 0;
    if (options.worker)
        code = notAvailable("Network worker mode");
    else if (!options.forceGui && (options.interactive || !options.scriptPath.empty()))
        code = runInteractiveConsole(options);
    else
        code = notAvailable("GUI mode");

    releaseVulkanContext();
    tvk2::releaseInstanceContexts();
    return code;
}

}  // namespace

void setProductIdentity() {
    ApplicationBase::setOrganizationName(QStringLiteral("Tavisol"));
    ApplicationBase::setProductName(QStringLiteral("Corvantis"));
    ApplicationBase::setProductFullName(QStringLiteral("Corvantis Professional"));
    ApplicationBase::setApplicationName(QStringLiteral("Corvantis Pro"));
    ApplicationBase::setLegacyApplicationName(QStringLiteral("Quilloran Pro"));
    ApplicationBase::setCreditsText(
        QStringLiteral("Corvantis is built on the Qt toolkit, the Python interpreter and other open-source "
                       "libraries, used under their licences."));
    ApplicationBase::setWebsiteUrl(QStringLiteral("https://www.tavisol.com"));
    ApplicationBase::setDownloadsUrl(QStringLiteral("https://www.tavisol.com/downloads"));
    ApplicationBase::setVersionCheckUrl(QStringLiteral("https://www.tavisol.com/corvantis/version.txt"));
    ApplicationBase::setCrashReportUrl(QStringLiteral("https://crash.tavisol.com/submit"));
    ApplicationBase::setVersion(kVersion);
    ApplicationBase::setDefaultTheme(QStringLiteral("light"));
    ApplicationBase::setDefaultKernelCacheSize(1024);
}

int runProgram(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        printException(e);
        return 1;
    }
}
