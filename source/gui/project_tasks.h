#pragma once

// What the application needs of the project tasks: loading the content of a document's project and saving a
// document. Tests install their own; the program runs the registry's load and save project tasks.

#include "document/object_key.h"

#include <memory>
#include <string>

class ProgressCallback;
class Workspace;

struct ProjectLoadParameters {
    std::string path;
    bool readOnly = false;
    // Photo metadata read while loading.
    bool loadMetadata = true;
    bool loadXmpCalibration = true;
    bool loadXmpOrientation = true;
    bool loadXmpAccuracy = false;
    bool loadXmpShutter = false;
    bool loadXmpAntenna = false;
};

struct ProjectSaveParameters {
    std::string path;
    // Empty: the newest format.
    std::string version;
    // Empty: every chunk.
    KeySet chunks;
};

class ProjectTasks {
public:
    virtual ~ProjectTasks() = default;
    virtual void loadProject(const std::shared_ptr<Workspace>& document, const ProjectLoadParameters& parameters,
                             const ProgressCallback& progress) = 0;
    virtual void saveProject(const std::shared_ptr<Workspace>& document, const ProjectSaveParameters& parameters,
                             const ProgressCallback& progress) = 0;
};

// The installed tasks; the registry's load and save project tasks when none is installed.
ProjectTasks& projectTasks();
std::shared_ptr<ProjectTasks> makeRegistryProjectTasks();
void setProjectTasks(std::shared_ptr<ProjectTasks> tasks);
