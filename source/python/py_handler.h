#pragma once

// The one object through which scripting calls reach the user interface of the current mode: questions,
// messages, views, menus, preferences, settings, the current document, long operations with progress. The
// engine holds the current handler; the desktop application installs a windowed handler, the headless
// console and the network worker a console handler. An operation a handler leaves at its base answer is not
// available in that mode.

#include "core/progress_callback.h"
#include "core/variant.h"
#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "python/python_ref.h"

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

class Camera;
class Options;
class SettingsInterface;
class Workspace;
class any_image;

// The nine preferences the scripting `Settings` object exposes.
struct ScriptingPreferences {
    std::string language;
    bool log_enable = false;
    std::string log_path;
    std::int32_t project_compression = 6;
    bool project_absolute_paths = false;
    std::string network_host;
    std::int32_t network_port = 0;
    std::string network_path;
    bool network_enable = false;

    bool operator==(const ScriptingPreferences&) const = default;
};

struct ModelViewState {
    std::int32_t view_mode = 0;
    std::int32_t tie_points_view_mode = 0;
    std::int32_t point_cloud_view_mode = 1;
    std::int32_t model_view_mode = 1;
    std::int32_t texture_view_mode = 0;
    std::int32_t tiled_model_view_mode = 0;
    bool show_cameras = true;
    bool show_laser_scans = true;
    bool show_markers = true;
    bool show_shapes = true;
    bool show_trajectory = true;
    bool show_basemap = false;
    bool show_elevation = false;
    bool show_orthomosaic = false;
};

struct OrthoViewState {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double center[2] = {0.0, 0.0};
    // View pixels per metre.
    double scale = 1.0;
    OrthoProjection projection;
};

struct PhotoViewState {
    std::shared_ptr<Camera> camera;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double center[2] = {0.0, 0.0};
    // View pixels per image pixel.
    double scale = 1.0;
};

// show_markers in the low byte, show_shapes in the high byte.
using PhotoViewOverlays = std::uint16_t;
constexpr PhotoViewOverlays kDefaultPhotoViewOverlays = 0x0101;

// What the application shell gives the scripting layer: version, title, settings store, applying options,
// the application's document and its event loop. Without it the handlers keep their base answers.
class ApplicationServices {
public:
    virtual ~ApplicationServices() = default;
    virtual std::array<std::int32_t, 4> programVersion() const = 0;
    virtual std::string applicationTitle() const = 0;
    virtual SettingsInterface& settings() = 0;
    // Makes the record current and brings the application in line.
    virtual void applyOptions(const Options& options) = 0;
    virtual std::shared_ptr<Workspace> document() const = 0;
    virtual void setDocument(const std::shared_ptr<Workspace>& document) = 0;
    virtual void processEvents() = 0;
};

// The process-wide current document and the making of new documents, which the document library provides.
// Until a provider is installed the current document is a weak reference held here and nothing can be made.
class DocumentProvider {
public:
    virtual ~DocumentProvider() = default;
    virtual std::shared_ptr<Workspace> currentDocument() const = 0;
    virtual void setCurrentDocument(const std::shared_ptr<Workspace>& document) = 0;
    // A new empty document.
    virtual std::shared_ptr<Workspace> createDocument() = 0;
};

std::shared_ptr<DocumentProvider> documentProvider();
void setDocumentProvider(std::shared_ptr<DocumentProvider> provider);

class PyHandler {
public:
    // Forwards a long operation's progress to a report function; it is called both on progress and on every
    // cancellation check, so that a Python callable raising KeyboardInterrupt stops the operation.
    class Progress : public ProgressCallback {
    public:
        explicit Progress(std::function<void(double)> report) : report_(std::move(report)) {}
        void progress(double percent) const override;
        void checkAbort() const override;

    private:
        mutable double last_ = 0.0;
        std::function<void(double)> report_;
        mutable std::mutex mutex_;
    };

    using Task = std::function<void(const ProgressCallback&)>;
    using Report = std::function<void(double)>;

    virtual ~PyHandler() = default;

    virtual bool getInt(const std::string& label, std::int32_t& value);
    virtual bool getFloat(const std::string& label, double& value);
    virtual bool getString(const std::string& label, std::string& value);
    virtual bool getBool(const std::string& label, bool& value);
    virtual CoordinateSystem getCoordinateSystem(const std::string& label, const CoordinateSystem& defaultSystem);
    virtual std::string getOpenFileName(const std::string& hint, const std::string& folder, const std::string& filter);
    virtual std::list<std::string> getOpenFileNames(const std::string& hint, const std::string& folder,
                                                    const std::string& filter);
    virtual std::string getSaveFileName(const std::string& hint, const std::string& folder, const std::string& filter);
    virtual std::string getExistingDirectory(const std::string& hint, const std::string& folder);
    virtual void messageBox(const std::string& text);

    virtual ModelViewState modelViewState();
    virtual void setModelViewState(const ModelViewState& state);
    virtual void modelViewpoint(GLViewpoint& viewpoint);
    virtual void setModelViewpoint(const GLViewpoint& viewpoint);
    virtual any_image captureModelView(int width, int height, int flags);
    virtual void captureModelVideo(const std::string& path, int width, int height, int frameRate, int mode,
                                   bool hideItems);
    virtual std::int32_t orthoViewMode();
    virtual void setOrthoViewMode(std::int32_t mode);
    virtual OrthoViewState orthoViewState();
    virtual void setOrthoViewState(const OrthoViewState& state);
    virtual any_image captureOrthoView(int width, int height, int flags);
    virtual PhotoViewOverlays photoViewOverlays();
    virtual void setPhotoViewOverlays(PhotoViewOverlays overlays);
    virtual PhotoViewState photoViewState();
    virtual void setPhotoViewState(const PhotoViewState& state);
    virtual void openPhoto(const std::shared_ptr<Camera>& camera, bool newTab);
    virtual void closePhoto();
    virtual any_image capturePhotoView(int width, int height, int flags);
    virtual std::string consoleContents();
    virtual void clearConsole();

    virtual std::array<std::int32_t, 4> programVersion();
    virtual std::string applicationTitle();
    virtual ScriptingPreferences preferences();
    virtual void setPreferences(const ScriptingPreferences& preferences);
    virtual void reloadSettings();
    virtual void syncSettings();
    virtual void setSettingValue(const std::string& key, const Variant& value);
    virtual Variant settingValue(const std::string& key);
    virtual std::shared_ptr<Workspace> document();
    virtual void setDocument(const std::shared_ptr<Workspace>& document);
    virtual void runWithProgress(const Task& task, const Report& report);
    virtual void processEvents();
    virtual void quit();

    // The callable is a Python object (borrowed; a handler that keeps it takes its own reference).
    virtual void addMenuItem(PyObject* callable, const std::string& labelPath, const std::string& shortcut,
                             const std::string& iconPath);
    virtual void addMenuSeparator(const std::string& labelPath);
    virtual void removeMenuItem(const std::string& labelPath);
    virtual void setPhotosFilter(const std::set<std::int32_t>& cameraKeys,
                                 const std::set<std::pair<std::int32_t, std::int32_t>>& keyPairs,
                                 const std::set<std::int32_t>& markerKeys);
    virtual void setPhotosMarkerFilter(const std::set<std::int32_t>& markerKeys);
    virtual void resetPhotosFilter();
};

// The operations that are the same in every mode, answered through the application shell when there is one.
class PyHandlerCommon : public PyHandler {
public:
    explicit PyHandlerCommon(std::shared_ptr<ApplicationServices> application = nullptr)
        : application_(std::move(application)) {}

    std::array<std::int32_t, 4> programVersion() override;
    std::string applicationTitle() override;
    ScriptingPreferences preferences() override;
    void setPreferences(const ScriptingPreferences& preferences) override;
    void reloadSettings() override;
    void syncSettings() override;
    void setSettingValue(const std::string& key, const Variant& value) override;
    Variant settingValue(const std::string& key) override;
    std::shared_ptr<Workspace> document() override;
    void setDocument(const std::shared_ptr<Workspace>& document) override;
    void processEvents() override;

protected:
    std::shared_ptr<ApplicationServices> application_;
};

// The headless console and the network worker: questions are asked on the terminal. In the worker the
// terminal carries the server protocol, so questions fail instead of reading it.
class PyHandlerConsole : public PyHandlerCommon {
public:
    enum class Mode { Console, Worker };

    // The streams default to the process's standard input and output.
    explicit PyHandlerConsole(Mode mode = Mode::Console, std::shared_ptr<ApplicationServices> application = nullptr,
                              std::istream* input = nullptr, std::ostream* output = nullptr);

    bool getInt(const std::string& label, std::int32_t& value) override;
    bool getFloat(const std::string& label, double& value) override;
    bool getString(const std::string& label, std::string& value) override;
    bool getBool(const std::string& label, bool& value) override;
    CoordinateSystem getCoordinateSystem(const std::string& label, const CoordinateSystem& defaultSystem) override;
    std::string getOpenFileName(const std::string& hint, const std::string& folder, const std::string& filter) override;
    std::list<std::string> getOpenFileNames(const std::string& hint, const std::string& folder,
                                            const std::string& filter) override;
    std::string getSaveFileName(const std::string& hint, const std::string& folder, const std::string& filter) override;
    std::string getExistingDirectory(const std::string& hint, const std::string& folder) override;
    void messageBox(const std::string& text) override;
    // Ends the script with SystemExit(0): a console run then ends the process, a task script ends itself.
    void quit() override;

private:
    // Writes the label (when not empty) and reads one word; throws in worker mode.
    std::string readWord(const std::string& label);

    Mode mode_;
    std::istream& input_;
    std::ostream& output_;
};

// Runs a long operation through the handler with a Python progress callable (null for none). The lock is
// given up around the operation and taken for each report, so that the operation's threads can report while
// the script's thread waits; an error raised by the callable stops the operation as the matching program
// exception. Called with the interpreter lock held.
void runWithPythonProgress(PyHandler& handler, const PyHandler::Task& task, PyObject* callable);
