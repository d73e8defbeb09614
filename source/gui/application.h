#pragma once

// The one application object of the program, in every mode. It holds the current document behind the
// process-wide document lock, the background job queue and the global options, loads the program's data
// files (geodetic grids, coordinate systems, start-up scripts), and turns the document model's change
// notifications, raised on any thread, into its own toolkit signals on the main thread, for the objects of
// the current document only.

#include "gui/application_base.h"

#include <memory>
#include <string>
#include <vector>

class ApplicationServices;
class AssetBase;
class CameraBase;
class CameraTrack;
class Chunk;
class ChunkObject;
class Component;
class Elevation;
class Frame;
class FrameObject;
class Group;
class JobManager;
class MarkerBase;
class MeshModel;
class Orthomosaic;
class PointCloud;
class ProgressCallback;
class ScalebarBase;
class Sensor;
class SettingsInterface;
class Shape;
class Shapes;
class TiePoints;
class TiledModel;
class Trajectory;
class Workspace;

class Application : public ApplicationBase {
    Q_OBJECT

public:
    Application(int& argc, char** argv, bool gui);
    ~Application() override;

    // Null before construction and after destruction.
    static Application* instance();
    // A copy of the current document taken under the document lock; empty without one.
    static std::shared_ptr<Workspace> document();
    // Setting the current document again announces it as saved; any other document is announced as loaded.
    // The announcement is made on the calling thread, after the lock is released.
    static void setDocument(const std::shared_ptr<Workspace>& document);
    static std::shared_ptr<Chunk> activeChunk();
    static std::shared_ptr<Frame> activeFrame();
    static std::vector<std::shared_ptr<Chunk>> chunks();
    // Null without an instance; made on first use (on the main thread).
    static JobManager* jobManager();

    // Moves the values of settings keys of earlier versions to their current keys.
    void migrateSettings();

    // Start-up data files: geodetic grids and coordinate system definitions of the data folders (each
    // broken file gives its line and the next one follows), and, in the desktop application, the user's
    // start-up scripts.
    void loadGeoids();
    void loadCoordinateSystems();
    void loadScripts();
    // A new document with one chunk and the program's name in its metadata becomes current.
    void newDocument();

    void applyTheme() override;

    // The settings store as the scripting host and the options record see it.
    SettingsInterface& settingsInterface();
    // What the scripting handlers reach of the application.
    std::shared_ptr<ApplicationServices> services() const { return services_; }

Q_SIGNALS:
    void assetSelected(AssetBase* asset);
    void assetEnabled(AssetBase* asset);
    void assetModified(AssetBase* asset, int flags);
    void groupSelected(Group* group);
    void groupEnabled(Group* group);
    void groupModified(Group* group, int flags);
    void cameraSelected(CameraBase* camera);
    void cameraEnabled(CameraBase* camera);
    void cameraModified(CameraBase* camera, int flags);
    void componentSelected(Component* component);
    void componentModified(Component* component, int flags);
    void markerSelected(MarkerBase* marker);
    void markerEnabled(MarkerBase* marker);
    void markerModified(MarkerBase* marker, int flags);
    void scalebarSelected(ScalebarBase* scalebar);
    void scalebarModified(ScalebarBase* scalebar, int flags);
    void cameraTrackModified(CameraTrack* track, int flags);
    void sensorModified(Sensor* sensor, int flags);
    void chunkSelected(Chunk* chunk);
    void chunkEnabled(Chunk* chunk);
    void chunkModified(Chunk* chunk, int flags);
    void frameModified(Frame* frame, int flags);
    void modelModified(MeshModel* model, int flags);
    void modelSelChanged(MeshModel* model);
    void modelFilterChanged(MeshModel* model);
    void tiledModelModified(TiledModel* model, int flags);
    void tiePointsModified(TiePoints* tie_points);
    void tiePointsSelChanged(TiePoints* tie_points);
    void tiePointsFilterChanged(TiePoints* tie_points);
    void pointCloudModified(PointCloud* point_cloud);
    void pointCloudSelChanged(PointCloud* point_cloud);
    void pointCloudStatsChanged(PointCloud* point_cloud);
    void pointCloudFilterChanged(PointCloud* point_cloud);
    void elevationModified(Elevation* elevation, int flags);
    void orthomosaicModified(Orthomosaic* orthomosaic, int flags);
    void trajectoryModified(Trajectory* trajectory);
    void trajectorySelChanged(Trajectory* trajectory);
    void shapesModified(Shapes* shapes);
    void shapesSelected(Shapes* shapes);
    void shapeModified(Shape* shape, int flags);
    void workspaceLoaded(Workspace* doc);
    void workspaceSaved(Workspace* doc);
    void workspaceModified(Workspace* doc, int flags);

private Q_SLOTS:
    // Called on the thread that changed the object; each posts the matching signal to the main thread.
    void onChunkObjectSelected(ChunkObject* object);
    void onChunkObjectEnabled(ChunkObject* object);
    void onChunkObjectModified(ChunkObject* object, int flags);
    void onFrameObjectModified(FrameObject* object, int flags);
    // Makes the current document's own grids the ones coordinate operations look up first.
    void updateCoordinateContext();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class SignalMapper;
    class DocumentConnections;

    void construct(bool gui);

    std::unique_ptr<JobManager> jobManager_;
    std::unique_ptr<SignalMapper> mapper_;
    std::unique_ptr<DocumentConnections> connections_;
    std::unique_ptr<SettingsInterface> settingsInterface_;
    std::shared_ptr<ApplicationServices> services_;
    std::shared_ptr<Workspace> document_;
};

// One row of the settings migration: the value of the old key moves to the new key unless that one is set.
void moveSetting(SettingsStore& store, const QString& from, const QString& to);

// Loads the content of the document's own project through the project loading task, then announces the
// document as loaded (unless its notifications are switched off). "Null document" for an empty pointer.
void loadDocumentFromPath(std::shared_ptr<Workspace>& document, const ProgressCallback& progress);
// Saves the document through the project saving task to the path, or to its own project path when the path
// is empty, then announces it as saved.
void saveDocumentToPath(std::shared_ptr<Workspace>& document, const std::string& path,
                        const ProgressCallback& progress);
