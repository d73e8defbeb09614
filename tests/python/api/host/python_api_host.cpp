// The host of the scripting API tests: the registered tasks with the project tasks and, until the photo
// tasks exist, fakes of AddPhotos (cameras from photo files), MatchPhotos (tie points) and AlignCameras
// (poses for every camera but the last), so that scripts can run the main job end to end.
//
//   python_api_host -r SCRIPT [ARGS...]

#include "camera/model_services.h"
#include "core/exceptions.h"
#include "core/path_names.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/processing_settings.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "python/registry_task_descriptions.h"
#include "python/script_engine.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_registry.h"
#include "tasks/camera/register_camera_tasks.h"
#include "tasks/export/register_export_tasks.h"
#include "tasks/project/register_project_tasks.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Swaps three fake tasks into the task registry, then runs one script in the embedded Python
// engine and reports the outcome as the exit status. The fakes build on one another through the
// chunk: photos give cameras, matching puts tracks on the frame, and alignment adds a component,
// poses, points and projections that name those tracks by index. Matching and alignment share this
// count, so track ids 0 to 11 have a track behind them. Their values are plain functions of the
// index, which lets the tests compare exact text.
constexpr std::size_t kFakePoints = 12;

class FakeAddPhotos : public AbstractTask {
public:
    const TaskAddPhotosParams& params() const override { return params_; }
    TaskAddPhotosParams& params() override { return params_; }
    bool isApplicableToChunk(const std::shared_ptr<Chunk>&) override { return true; }
    using AbstractTask::process;
    // All photos of one call share a single new sensor. An empty file list adds just the sensor:
    // the loop is skipped, so nothing divides by its zero size.
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        const std::shared_ptr<Sensor> sensor = chunk->addSensor();
        const std::shared_ptr<Frame> frame = chunk->frame();
        for (std::size_t i = 0; i < params_.filenames.size(); ++i) {
            const std::string& path = params_.filenames[i];
            const std::shared_ptr<Camera> camera = frame->createCamera();
            camera->cameraBase()->setSensor(sensor);
            if (!camera->openPhoto(path)) throw file_io_error("Can't open photo: " + path);
            // The label is the file name without folder and extension, so photo0.jpg becomes
            // photo0. The main job script relies on that when it checks that the photo's path ends
            // with label + '.jpg'.
            camera->cameraBase()->setLabel(filesystem::stem(path));
            progress.progress(100.0 * static_cast<double>(i + 1) / static_cast<double>(params_.filenames.size()));
        }
    }

private:
    TaskAddPhotosParams params_;
};

class FakeMatchPhotos : public AbstractTask {
public:
    const TaskMatchPhotosParams& params() const override { return params_; }
    TaskMatchPhotosParams& params() override { return params_; }
    bool isApplicableToFrame(const std::shared_ptr<Frame>&) override { return true; }
    using AbstractTask::process;
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override {
        auto tracks = std::make_shared<TiePoints::Tracks>();
        for (std::size_t t = 0; t < kFakePoints; ++t) {
            // Track t gets the colour (t, 2t, 3t), so track 3 reads (3, 6, 9) in the scripts. The
            // largest value is 3 * 11 = 33, which fits a byte.
            const std::uint8_t rgb[3] = {std::uint8_t(t), std::uint8_t(2 * t), std::uint8_t(3 * t)};
            tracks->colors.append(rgb, 1);
        }
        auto tiePoints = std::make_shared<TiePoints>();
        tiePoints->setTracks(tracks);
        // The new tie points hold tracks alone. Points and projections come from FakeAlignCameras,
        // which throws when this step has not run.
        frame->setTiePoints(tiePoints);
        progress.progress(50);
        progress.progress(100);
    }

private:
    TaskMatchPhotosParams params_;
};

class FakeAlignCameras : public AbstractTask {
public:
    const TaskAlignCamerasParams& params() const override { return params_; }
    TaskAlignCamerasParams& params() override { return params_; }
    bool isApplicableToChunk(const std::shared_ptr<Chunk>&) override { return true; }
    using AbstractTask::process;
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        if (!chunk->frame()) throw null_frame();
        const std::shared_ptr<Component> component = chunk->addComponent();
        chunk->setActiveComponent(component->key());
        const auto cameras = chunk->cameras();
        // Writing i + 1 < size() leaves the last camera without a pose and also holds for an empty
        // list, where size() - 1 would wrap around. With three cameras, 0 and 1 are aligned; with
        // one, none is.
        for (std::size_t i = 0; i + 1 < cameras.size(); ++i) {
            matrix4x4<double> pose = matrix4x4<double>::identity();
            pose(0, 3) = 1.25 * static_cast<double>(i) + 0.1;
            pose(1, 3) = -0.5 * static_cast<double>(i);
            // 10/3 has no finite decimal form, so a reopened centre agrees within the 1e-9 of the
            // main job only if saving keeps enough digits.
            pose(2, 3) = 10.0 / 3.0;
            cameras[i]->setComponent(component);
            cameras[i]->setTransform(pose);
        }
        const std::shared_ptr<TiePoints> tiePoints = chunk->frame()->tiePoints();
        if (!tiePoints) throw std::runtime_error("No tie points");
        auto points = std::make_shared<TiePoints::Points>();
        for (std::size_t t = 0; t < kFakePoints; ++t) {
            TiePoints::Point point;
            // Point t lies at (t, t/2, 2) and belongs to track t, so point 2 is (2, 1, 2).
            point.coord[0] = static_cast<float>(t);
            point.coord[1] = 0.5f * static_cast<float>(t);
            point.coord[2] = 2.0f;
            point.flags = tie_point_flags::Valid;
            point.track_id = static_cast<std::uint32_t>(t);
            points->records.push_back(point);
        }
        tiePoints->setComponentPoints(component->key(), points);
        // Every aligned camera sees every other track.
        for (std::size_t i = 0; i + 1 < cameras.size(); ++i) {
            auto projections = std::make_shared<TiePoints::Projections>();
            // Even cameras start at track 0 and odd ones at track 1. Camera 0 sees 0, 2, ... 10,
            // six projections, and its second one is track 2 at x = 10 + 2 = 12.
            for (std::size_t t = i % 2; t < kFakePoints; t += 2) {
                TiePoints::Projection projection;
                projection.coord[0] = 10.0f + static_cast<float>(t);
                projection.coord[1] = 20.0f;
                projection.size = 2.0f;
                projection.track_id = static_cast<std::uint32_t>(t);
                projections->records.push_back(projection);
            }
            tiePoints->setCameraProjections(cameras[i]->key(), projections);
        }
        progress.progress(100);
    }

private:
    TaskAlignCamerasParams params_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "-r") {
        std::cerr << "usage: python_api_host -r SCRIPT [ARGS...]" << std::endl;
        return 2;
    }
    // The link resolves to the real path of the running executable, so the Python home beside it
    // is found whatever the working directory; the tests start the host from a temporary folder.
    const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
    initImageLibraries();
    installCameraModelServices();
    registerTasks();
    // The fakes go in after registerTasks(), so they take over from what it registered.
    AbstractTask::replaceTask<FakeAddPhotos>();
    AbstractTask::replaceTask<FakeMatchPhotos>();
    AbstractTask::replaceTask<FakeAlignCameras>();
    registerProjectTasks();
    registerCameraTasks();
    registerExportTasks();
    installRegistryTaskDescriptions();

    PythonEngine* engine = PythonEngine::instance();
    // Home, program name and output handler are set before initialise(), because the interpreter
    // reads its home while starting up.
    engine->setHome((program.parent_path() / "python").string());
    engine->setProgramName(program.string());
    engine->setHandler(std::make_shared<PyHandlerConsole>());
    engine->initialise();
    int status = 0;
    try {
        // The list starts with the script path itself, so a script finds its own arguments from
        // sys.argv[1] on.
        std::vector<std::string> args(argv + 2, argv + argc);
        engine->runScript(args.front(), args, "");
    } catch (const std::exception& e) {
        printException(e);
        // A C++ exception from the run gives status 1, distinct from 2 for wrong usage. finalise()
        // still runs, because the exception is caught before it.
        status = 1;
    }
    engine->finalise();
    return status;
}
