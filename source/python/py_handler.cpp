/*
 * Answers what scripts ask of their host: input prompts, view state, preferences, the current
 * document and progress. The base handler gives neutral answers and keeps the document in a
 * process-wide provider. The common handler sends document, settings and preference calls to the
 * application services when it has them and otherwise falls back to the base or does nothing. The
 * console handler adds prompts over a pair of streams, all read through one word reader. Long
 * tasks enter through runWithPythonProgress, which releases the interpreter lock and takes it back
 * for each progress call.
 */
#include "python/py_handler.h"

#include "core/network_root.h"
#include "image/any_image.h"
#include "python/device_settings.h"
#include "python/options.h"
#include "python/python_exceptions.h"
#include "python/settings_interface.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

namespace {

// The process-wide current document until the document library installs its provider.
class WeakDocumentProvider : public DocumentProvider {
public:
    // Returns null once the last outside owner has let the document go, since only a weak pointer
    // is kept here.
    std::shared_ptr<Workspace> currentDocument() const override {
        std::lock_guard lock(mutex_);
        return current_.lock();
    }
    void setCurrentDocument(const std::shared_ptr<Workspace>& document) override {
        std::lock_guard lock(mutex_);
        current_ = document;
    }
    std::shared_ptr<Workspace> createDocument() override {
        // This provider can only remember a document, so creating one fails until another provider
        // is installed.
        throw std::runtime_error("Documents are not available in this version");
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<Workspace> current_;
};

// Guards the pointer to the provider, not the provider's own state, which has its own mutex.
std::mutex providerMutex;
std::shared_ptr<DocumentProvider> provider;

std::string lowerCase(std::string text) {
    // The character is taken as unsigned because std::tolower is undefined for negative values
    // other than EOF, which plain char can yield for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Creates the weak provider on first use, under the lock so that two threads cannot each make one.
// The caller gets its own shared pointer, which stays valid if the provider is replaced meanwhile.
std::shared_ptr<DocumentProvider> documentProvider() {
    std::lock_guard lock(providerMutex);
    if (!provider)
        provider = std::make_shared<WeakDocumentProvider>();
    return provider;
}

// The current document is not carried over to the new provider. Passing null makes the next
// documentProvider call create a fresh weak one.
void setDocumentProvider(std::shared_ptr<DocumentProvider> newProvider) {
    std::lock_guard lock(providerMutex);
    provider = std::move(newProvider);
}

// ---- Progress ----

void PyHandler::Progress::progress(double percent) const {
    {
        // The lock covers only the stored value. The report runs after it is released, so a slow
        // callback does not block other threads and may call back into this object.
        std::lock_guard lock(mutex_);
        last_ = percent;
    }
    if (report_)
        report_(percent);
}

// Sends the last percentage again, which gives the callback a chance to throw and so stop the task
// between real progress steps. After progress(40), a checkAbort reports 40 once more.
void PyHandler::Progress::checkAbort() const {
    double last = 0.0;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    if (report_)
        report_(last);
}

// ---- base answers: the headless behaviour ----

bool PyHandler::getInt(const std::string&, std::int32_t&) { return false; }
// False means that no answer was given; the output argument keeps the caller's value.
bool PyHandler::getFloat(const std::string&, double&) { return false; }
bool PyHandler::getString(const std::string&, std::string&) { return false; }
bool PyHandler::getBool(const std::string&, bool&) { return false; }
CoordinateSystem PyHandler::getCoordinateSystem(const std::string&, const CoordinateSystem&) { return {}; }
std::string PyHandler::getOpenFileName(const std::string&, const std::string&, const std::string&) { return {}; }
std::list<std::string> PyHandler::getOpenFileNames(const std::string&, const std::string&, const std::string&) {
    return {};
}
std::string PyHandler::getSaveFileName(const std::string&, const std::string&, const std::string&) { return {}; }
std::string PyHandler::getExistingDirectory(const std::string&, const std::string&) { return {}; }
void PyHandler::messageBox(const std::string&) {}

ModelViewState PyHandler::modelViewState() { return {}; }
void PyHandler::setModelViewState(const ModelViewState&) {}
void PyHandler::modelViewpoint(GLViewpoint&) {}
void PyHandler::setModelViewpoint(const GLViewpoint&) {}
any_image PyHandler::captureModelView(int, int, int) { return {}; }
void PyHandler::captureModelVideo(const std::string&, int, int, int, int, bool) {}
std::int32_t PyHandler::orthoViewMode() { return 5; }
void PyHandler::setOrthoViewMode(std::int32_t) {}
OrthoViewState PyHandler::orthoViewState() { return {}; }
void PyHandler::setOrthoViewState(const OrthoViewState&) {}
any_image PyHandler::captureOrthoView(int, int, int) { return {}; }
PhotoViewOverlays PyHandler::photoViewOverlays() { return kDefaultPhotoViewOverlays; }
void PyHandler::setPhotoViewOverlays(PhotoViewOverlays) {}
PhotoViewState PyHandler::photoViewState() { return {}; }
void PyHandler::setPhotoViewState(const PhotoViewState&) {}
void PyHandler::openPhoto(const std::shared_ptr<Camera>&, bool) {}
void PyHandler::closePhoto() {}
any_image PyHandler::capturePhotoView(int, int, int) { return {}; }
std::string PyHandler::consoleContents() { return {}; }
void PyHandler::clearConsole() {}

std::array<std::int32_t, 4> PyHandler::programVersion() { return {-1, -1, -1, -1}; }
std::string PyHandler::applicationTitle() { return {}; }

// Only compression, absolute paths and the network path have a source here; the other fields keep
// their defaults.
ScriptingPreferences PyHandler::preferences() {
    const ProcessingSettings processing = currentDeviceSettings().processing;
    ScriptingPreferences result;
    result.project_compression = processing.projectCompression;
    result.project_absolute_paths = processing.projectAbsolutePaths;
    result.network_path = networkRootPath();
    return result;
}

void PyHandler::setPreferences(const ScriptingPreferences& preferences) {
    // Starts from the current settings so that those without a scripting counterpart survive the
    // write. The remaining preference fields are dropped.
    DeviceSettings settings = currentDeviceSettings();
    settings.processing.projectCompression = preferences.project_compression;
    settings.processing.projectAbsolutePaths = preferences.project_absolute_paths;
    setCurrentDeviceSettings(settings);
    setNetworkRootPath(preferences.network_path);
}

void PyHandler::reloadSettings() {}
void PyHandler::syncSettings() {}
void PyHandler::setSettingValue(const std::string&, const Variant&) {}
Variant PyHandler::settingValue(const std::string&) { return {}; }
// Asks for the provider on each call, so one installed later takes effect at once.
std::shared_ptr<Workspace> PyHandler::document() { return documentProvider()->currentDocument(); }
void PyHandler::setDocument(const std::shared_ptr<Workspace>& document) {
    documentProvider()->setCurrentDocument(document);
}

// Runs the task on the calling thread and returns when it ends; an exception from the task or the
// report passes straight to the caller. The Progress lives on this stack frame, so the task must
// not keep a reference to it.
void PyHandler::runWithProgress(const Task& task, const Report& report) {
    Progress progress(report);
    task(progress);
}

void PyHandler::processEvents() {}
void PyHandler::quit() {}
void PyHandler::addMenuItem(PyObject*, const std::string&, const std::string&, const std::string&) {}
void PyHandler::addMenuSeparator(const std::string&) {}
void PyHandler::removeMenuItem(const std::string&) {}
void PyHandler::setPhotosFilter(const std::set<std::int32_t>&, const std::set<std::pair<std::int32_t, std::int32_t>>&,
                                const std::set<std::int32_t>&) {}
void PyHandler::setPhotosMarkerFilter(const std::set<std::int32_t>&) {}
void PyHandler::resetPhotosFilter() {}

// ---- common ----

std::array<std::int32_t, 4> PyHandlerCommon::programVersion() {
    return application_ ? application_->programVersion() : PyHandler::programVersion();
}

std::string PyHandlerCommon::applicationTitle() {
    return application_ ? application_->applicationTitle() : PyHandler::applicationTitle();
}

ScriptingPreferences PyHandlerCommon::preferences() {
    if (!application_)
        return PyHandler::preferences();
    // Holding the shared pointer keeps this set of options alive while the fields are copied.
    const std::shared_ptr<const Options> options = globalOptions();
    ScriptingPreferences result;
    result.language = options->language;
    result.log_enable = options->log_enable;
    result.log_path = options->log_path;
    result.project_compression = options->project_compression;
    result.project_absolute_paths = options->project_absolute_paths;
    result.network_host = options->network_host;
    result.network_port = options->network_port;
    result.network_path = options->network_root_path;
    result.network_enable = options->network_enable;
    return result;
}

void PyHandlerCommon::setPreferences(const ScriptingPreferences& preferences) {
    if (!application_) {
        PyHandler::setPreferences(preferences);
        return;
    }
    // Edits a full copy, so options that scripts cannot see keep their values, and hands all
    // changes to the application in one call. The fields written here must match those read in
    // preferences, or a script that reads, edits and writes back would lose a value.
    Options options = *globalOptions();
    options.language = preferences.language;
    options.log_enable = preferences.log_enable;
    options.log_path = preferences.log_path;
    options.project_compression = preferences.project_compression;
    options.project_absolute_paths = preferences.project_absolute_paths;
    options.network_host = preferences.network_host;
    options.network_port = preferences.network_port;
    options.network_root_path = preferences.network_path;
    options.network_enable = preferences.network_enable;
    application_->applyOptions(options);
}

// Without an application there is no settings store, so this and the next three methods do nothing
// or return an empty Variant.
void PyHandlerCommon::reloadSettings() {
    if (application_)
        application_->settings().reload();
}

void PyHandlerCommon::syncSettings() {
    if (application_)
        application_->settings().sync();
}

void PyHandlerCommon::setSettingValue(const std::string& key, const Variant& value) {
    if (application_)
        application_->settings().setValue(key, value, Variant());
}

Variant PyHandlerCommon::settingValue(const std::string& key) {
    return application_ ? application_->settings().value(key, Variant()) : Variant();
}

std::shared_ptr<Workspace> PyHandlerCommon::document() {
    return application_ ? application_->document() : PyHandler::document();
}

void PyHandlerCommon::setDocument(const std::shared_ptr<Workspace>& document) {
    if (application_)
        application_->setDocument(document);
    else
        PyHandler::setDocument(document);
}

// Does nothing without an application.
void PyHandlerCommon::processEvents() {
    if (application_)
        application_->processEvents();
}

// ---- console ----

PyHandlerConsole::PyHandlerConsole(Mode mode, std::shared_ptr<ApplicationServices> application, std::istream* input,
                                   std::ostream* output)
    : PyHandlerCommon(std::move(application)),
      mode_(mode),
      input_(input ? *input : std::cin),
      output_(output ? *output : std::cout) {}

// Source of every console answer. It skips leading whitespace and reads up to the next, so typing
// "a b" answers two prompts. At end of input it returns an empty string, which each caller handles
// in its own way.
std::string PyHandlerConsole::readWord(const std::string& label) {
    // Throws before touching the streams, so a worker fails instead of waiting for input that
    // nobody will type.
    if (mode_ == Mode::Worker)
        throw std::runtime_error("User input is not available in worker mode");
    if (!label.empty())
        output_ << label << std::endl;
    std::string word;
    input_ >> word;
    return word;
}

bool PyHandlerConsole::getInt(const std::string& label, std::int32_t& value) {
    std::string word = readWord(label);
    // Extraction of a number that fails leaves 0, as bad input and end of input do.
    std::istringstream stream(word);
    value = 0;
    // The reset also covers overflow, where extraction fails but stores the nearest limit:
    // "3000000000" gives 0, not 2147483647. Trailing characters are ignored, so "12abc" gives 12.
    if (!(stream >> value))
        value = 0;
    return true;
}

bool PyHandlerConsole::getFloat(const std::string& label, double& value) {
    std::string word = readWord(label);
    std::istringstream stream(word);
    value = 0.0;
    if (!(stream >> value))
        value = 0.0;
    // Bad input still counts as an answer, with value 0, as in getInt.
    return true;
}

bool PyHandlerConsole::getString(const std::string& label, std::string& value) {
    value = readWord(label);
    return true;
}

// Unlike the number prompts, this rejects what it does not recognise: "YES" gives true, "n" gives
// false, and "maybe" or end of input returns false with value untouched.
bool PyHandlerConsole::getBool(const std::string& label, bool& value) {
    const std::string word = lowerCase(readWord(label));
    if (word == "yes" || word == "y") {
        value = true;
        return true;
    }
    if (word == "no" || word == "n") {
        value = false;
        return true;
    }
    return false;
}

CoordinateSystem PyHandlerConsole::getCoordinateSystem(const std::string& label, const CoordinateSystem&) {
    CoordinateSystem system;
    // When init rejects the word, a fresh empty system is returned instead of the one init has
    // worked on. The caller's default is not used.
    if (system.init(readWord(label)))
        return system;
    return {};
}

std::string PyHandlerConsole::getOpenFileName(const std::string& hint, const std::string&, const std::string&) {
    return readWord(hint);
}

std::list<std::string> PyHandlerConsole::getOpenFileNames(const std::string& hint, const std::string&,
                                                          const std::string&) {
    std::list<std::string> names;
    for (;;) {
        std::string word = readWord(hint);
        // Reading skips blank lines, so the list ends at end of input, not at an empty line. The
        // hint is printed again before each name.
        if (word.empty())
            return names;
        names.push_back(std::move(word));
    }
}

std::string PyHandlerConsole::getSaveFileName(const std::string& hint, const std::string&, const std::string&) {
    return readWord(hint);
}

std::string PyHandlerConsole::getExistingDirectory(const std::string& hint, const std::string&) {
    return readWord(hint);
}

// Does not go through readWord, so it works in worker mode too.
void PyHandlerConsole::messageBox(const std::string& text) {
    output_ << text << std::endl;
}

void PyHandlerConsole::quit() {
    // Leaves by exception, so the stack unwinds and the caller decides how to end, with exit
    // status 0.
    throw python_system_exit(0);
}

// ---- progress with a Python callable ----

void runWithPythonProgress(PyHandler& handler, const PyHandler::Task& task, PyObject* callable) {
    PyHandler::Report report;
    // Declared before the GIL release below, so it is destroyed after it, when the lock is held
    // again. The lambda captures only the raw pointer and relies on this one.
    python::Ref keep = python::Ref::borrow(callable);
    // Only a null pointer means no reporting; None would be called like any other object and fail.
    if (callable) {
        report = [callable](double percent) {
            // The task runs without the GIL, so it is taken for each call. It is declared before
            // result, so the result is also released under it.
            python::GilLock lock;
            python::Ref result(PyObject_CallFunction(callable, "d", percent));
            // An exception raised in the callable is rethrown in C++ and unwinds through progress
            // or checkAbort, which is how a script cancels the task.
            if (!result)
                throwPendingPythonError();
        };
    }
    // Lets other Python threads run during the task, so the task must take the GIL itself before
    // touching Python objects.
    python::GilRelease release;
    handler.runWithProgress(task, report);
}
