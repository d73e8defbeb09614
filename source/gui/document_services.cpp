/*
 * Loads the application's geoid grids, coordinate systems and scripts, builds new documents, and
 * passes project loading and saving to one replaceable ProjectTasks object. The loaders take their
 * files one at a time and handle failures inside the loop, so a bad file does not stop those after
 * it. Loading and saving announce themselves through a workspace signal once the task has returned
 * without throwing.
 */
#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "gui/application.h"
#include "gui/project_tasks.h"
#include "python/options.h"
#include "python/script_engine.h"

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace {

std::string toUtf8Text(const QString& text) {
    return text.toUtf8().toStdString();
}

// A coordinate system definition is a few kilobytes; an archive member far beyond that is not one.
constexpr std::uint64_t kMaxDefinitionSize = 1 << 20;

// Guards installedTasks, which is created on demand and can be replaced.
std::mutex tasksMutex;
std::shared_ptr<ProjectTasks> installedTasks;

// One definition text, joined across its lines as definition files are read.
bool registerDefinition(std::string text) {
    std::string joined;
    joined.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r') joined += c;
    CoordinateSystem system;
    try {
        // A false answer and an exception both mean the text is no usable definition; the caller
        // prints the message.
        if (!system.init(joined)) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Reached only by a system that initialised, so a rejected text registers nothing.
    system.addUserSystem();
    return true;
}

void loadCoordinateSystemArchive(const std::string& path) {
    ZipReader archive;
    try {
        archive.open(path);
    } catch (const std::exception&) {
        std::cout << "Can't load coordinate systems: " << path << std::endl;
        // An archive that does not open is reported here and does not throw, so the caller goes on
        // with its next file.
        return;
    }
    for (const std::string& name : archive.names()) {
        if (filesystem::extensionLower(name) != ".prj") continue;
        std::string text;
        try {
            // Checked before reading, so an oversized member is not unpacked into memory. The
            // limit is 1 << 20 = 1,048,576 bytes, and a member of exactly that size is still read.
            if (archive.size(name) > kMaxDefinitionSize) continue;
            archive.readMember(name, text);
        } catch (const std::exception&) {
            // A member that cannot be read is passed over without a message, unlike one whose text
            // is rejected.
            continue;
        }
        if (!registerDefinition(std::move(text))) std::cout << "Can't load coordinate systems: " << name << std::endl;
    }
}

}  // namespace

ProjectTasks& projectTasks() {
    // The lock covers the lookup and the first creation, so two threads cannot both create the
    // tasks. It does not cover the use of the returned reference.
    std::lock_guard<std::mutex> lock(tasksMutex);
    // Without another implementation the registry's load and save project tasks do the work.
    if (!installedTasks) installedTasks = makeRegistryProjectTasks();
    return *installedTasks;
}

void setProjectTasks(std::shared_ptr<ProjectTasks> tasks) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    // Null drops the current tasks, and the next projectTasks() call creates the registry's own
    // again.
    installedTasks = std::move(tasks);
}

void Application::loadGeoids() {
    const QStringList files = dataFiles(QStringLiteral("geoids"), QStringLiteral("*.tif *.tiff"), false);
    // The published context is never changed in place: readers on other threads may hold it.
    const GeoidContextPtr previous = defaultGeoidContext();
    // Starting from a copy keeps the grids loaded earlier; without a previous context an empty one
    // is filled.
    auto context = previous ? std::make_shared<CoordinateOperationContext>(*previous)
                            : std::make_shared<CoordinateOperationContext>();
    for (const QString& file : files) {
        const std::string path = toUtf8Text(file);
        try {
            // A false answer becomes an exception so that both kinds of failure are printed by the
            // same handler.
            if (!context->loadGrid(path)) throw std::runtime_error("Can't load geodetic grid: " + path);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
    }
    // Published once, after the last file, so readers do not meet a half-filled context.
    setDefaultGeoidContext(context);
}

void Application::loadCoordinateSystems() {
    const QStringList files = dataFiles(QStringLiteral("crs"), QStringLiteral("*.prj *.zip"), false);
    for (const QString& file : files) {
        const std::string path = toUtf8Text(file);
        try {
            const std::string extension = filesystem::extensionLower(path);
            // A lone definition file is read directly, while an archive may register many systems.
            // Files with another extension are ignored.
            if (extension == ".prj") {
                CoordinateSystem system;
                system.readFile(path);
                system.addUserSystem();
            } else if (extension == ".zip") {
                loadCoordinateSystemArchive(path);
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
    }
}

void Application::loadScripts() {
    const QStringList files = dataFiles(QStringLiteral("scripts"), QStringLiteral("*.py *.pyc"), true);
    for (const QString& file : files) {
        try {
            ScriptEngine::instance()->runScriptWithArguments(toUtf8Text(file), std::string(), std::string());
        } catch (const std::exception&) {
            // The engine has reported the script's error; the next script runs.
        }
    }
}

void Application::newDocument() {
    const std::shared_ptr<Workspace> document = Workspace::create();
    document->addChunk();
    // The metadata is taken out, extended and set back, so entries already present are kept.
    MetaData meta = document->meta();
    meta.setValue("Info/OriginalSoftwareVendor", toUtf8Text(organizationName()));
    meta.setValue("Info/OriginalSoftwareName", toUtf8Text(organizationName() + QLatin1Char(' ') + productName()));
    document->setMeta(meta);
    // Comes after the chunk and the metadata were added, so that these first edits do not leave a
    // new document marked as modified.
    document->setModified(false, true);
    // Last, so the document becomes the current one only when it is complete.
    setDocument(document);
}

void loadDocumentFromPath(std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    // The document must already carry its path, since the load parameters take it from there.
    if (!document) throw null_document();
    // One snapshot supplies all the load flags, so a change of preferences meanwhile cannot mix
    // old and new values.
    const std::shared_ptr<const Options> options = globalOptions();
    ProjectLoadParameters parameters;
    parameters.path = document->path();
    parameters.loadMetadata = true;
    parameters.loadXmpCalibration = options->load_xmp_calibration;
    parameters.loadXmpOrientation = options->load_xmp_orientation;
    parameters.loadXmpAccuracy = options->load_xmp_accuracy;
    parameters.loadXmpShutter = options->load_xmp_shutter;
    parameters.loadXmpAntenna = options->load_xmp_antenna;
    projectTasks().loadProject(document, parameters, progress);
    // Not reached when loading throws, so listeners hear only of completed loads, and of those
    // only when flag() is false.
    if (!document->flag()) Workspace::loadedSignal.emit(document.get());
}

void saveDocumentToPath(std::shared_ptr<Workspace>& document, const std::string& path,
                        const ProgressCallback& progress) {
    if (!document) throw null_document();
    ProjectSaveParameters parameters;
    // An empty path means saving to where the document already belongs; any other path is used as
    // given.
    parameters.path = path.empty() ? document->path() : path;
    projectTasks().saveProject(document, parameters, progress);
    if (!document->flag()) Workspace::saved.emit(document.get());
}
