// Binding of script arguments to task parameters and the runs of tasks on chunks, frames and documents, with
// the tables of the generated processing methods of `Chunk` and `Document`.

#include "core/exceptions.h"
#include "python/api_classes.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "python/task_methods.h"
#include "python/variant_python.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_params_text.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>

namespace python {

// Converts one script argument to the type of its parameter and stores it under the parameter's
// name. The hints supply the accepted names and, through each hint's type, the target types. On an
// unknown name or an unusable value it throws and leaves the collected values as they were.
void setTaskArgument(ParamMap& values, const ParamMap& hints, const std::string& name, PyObject* value) {
    const auto hint = hints.find(name);
    // A hint without a valid value has no type to convert to, so its name is refused like an
    // unknown one.
    if (hint == hints.end() || !hint->second.isValid())
        throw python_name_error("Invalid argument name: " + name);
    // Text never stands for a number or a switch: "many" would otherwise read as 0.
    if (isString(value) && !hint->second.isCustom() && hint->second.type() != Variant::String &&
        hint->second.type() != Variant::StringList)
        throw python_value_error("Invalid argument value: " + name);
    Variant converted;
    try {
        // Two steps: the object is first read into a variant, with the hint settling forms that
        // the object alone leaves open, then that variant is brought to the hint's type. For a
        // Double parameter the Python int 2 arrives as an Int32 and is then converted. An object
        // that yields an empty variant, such as a vector of five components, skips the second step
        // and is refused below.
        variantFromPythonAs(value, converted, hint->second);
        if (converted.isValid() && !converted.convertInPlace(hint->second.type()))
            converted = Variant();
    } catch (const std::exception&) {
        // Conversions may leave an interpreter error pending. It is dropped because the value
        // error thrown below, which names the parameter, takes its place.
        if (PyErr_Occurred())
            PyErr_Clear();
        // The failed conversion may have left something in the variant; emptying it makes the
        // check below see the failure.
        converted = Variant();
    }
    if (!converted.isValid())
        throw python_value_error("Invalid argument value: " + name);
    // A later value for the same name replaces the earlier one. Since bindTaskArguments handles
    // keywords last, a parameter given both by position and by keyword ends with the keyword's
    // value.
    values[name] = converted;
}

namespace {

// The header line: task name and the parameter text (secret parameters never appear in it).
void printHeader(const AbstractTask& task) {
    std::string line = task.name();
    // A task without a name prints no header, not even its parameters.
    if (line.empty())
        return;
    const std::string summary = formatTaskParams(task.params());
    if (!summary.empty())
        line += ": " + summary;
    // The line is passed as an argument and not as the format, so a percent sign in a parameter,
    // say in a file path, is printed as it is. Unlike PySys_WriteStdout, this call does not cut
    // long text, and parameter lists can be long.
    PySys_FormatStdout("%s\n", line.c_str());
    // Flushed at once so that the header is visible before a long run starts. A script may have
    // replaced stdout with an object that has no flush; that error is cleared, because a pending
    // one would disturb the Python calls that follow.
    python::Ref flushed(PyObject_CallMethod(PySys_GetObject("stdout"), "flush", nullptr));
    if (!flushed)
        PyErr_Clear();
}

// Common path of the three apply functions: check the callback, print the header, then run under
// the current handler. The arguments must be bound before, as the header shows the parameters as
// they stand now.
void runTask(AbstractTask& task, PyObject* progress, const PyHandler::Task& run) {
    // Tested before anything is printed or run. Null means that no callback was given; None is an
    // object that cannot be called, so it is refused.
    if (progress && !PyCallable_Check(progress))
        throw std::runtime_error("Progress is not a callable");
    printHeader(task);
    runWithPythonProgress(currentHandler(), run, progress);
}

}  // namespace

// Collects positional and keyword arguments in one map and hands them to the task's parameters in
// a single step at the end. The progress argument is set only when the script gives one, so the
// caller must start it at null. It is a borrowed reference that stays valid as long as args and
// kwargs do.
void bindTaskArguments(PyObject* args, PyObject* kwargs, AbstractTask& task, PyObject*& progress) {
    const Py_ssize_t positional = args ? PyTuple_Size(args) : 0;
    const Py_ssize_t keywords = kwargs ? PyDict_Size(kwargs) : 0;
    AbstractTaskParams& params = task.params();
    ParamMap hints;
    // Encoded from the task's own parameters before any binding, so each hint carries the type
    // that its parameter expects.
    params.encodeParams(hints, false, true);
    ParamMap values;
    if (positional > 0) {
        std::vector<std::string> names = listTaskParams(params, true);
        // The callback takes the position after the last parameter. With three parameters, a
        // fourth positional argument is the callback and a fifth is refused.
        names.push_back("progress");
        // This limit keeps the index into the names within range in the loop below. It looks at
        // positional arguments alone, while the message counts keywords too: with four names, five
        // positional and two keyword arguments read as at most 4 (7 given).
        if (static_cast<size_t>(positional) > names.size())
            throw python_type_error("function takes at most " + std::to_string(names.size()) + " arguments (" +
                                    std::to_string(positional + keywords) + " given)");
        for (Py_ssize_t i = 0; i < positional; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            if (names[static_cast<size_t>(i)] == "progress")
                progress = item;
            else
                setTaskArgument(values, hints, names[static_cast<size_t>(i)], item);
        }
    }
    if (keywords > 0) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // PyDict_Next lends key and value without new references, so what is kept beyond the loop
        // is a converted copy, except for the callback, which stays owned by the dictionary.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            const std::string name = pythonString(key);
            // Picked out before the lookup in the hints, because the callback is used by the
            // runner and does not belong among the task's values.
            if (name == "progress")
                progress = value;
            else
                setTaskArgument(values, hints, name, value);
        }
    }
    // Reached once every argument has converted, so one bad argument means that none of them is
    // decoded into the task. The map holds just the parameters that the script named.
    params.decodeParams(values, false);
}

// The lambda holds task and chunk by reference, so the run has to be over when this function
// returns. The same goes for the frame and document versions below.
void applyTaskToChunk(AbstractTask& task, const std::shared_ptr<Chunk>& chunk, PyObject* progress) {
    runTask(task, progress, [&](const ProgressCallback& callback) { task.applyToChunk(chunk, callback); });
}

void applyTaskToFrame(AbstractTask& task, const std::shared_ptr<Frame>& frame, PyObject* progress) {
    runTask(task, progress, [&](const ProgressCallback& callback) { task.applyToFrame(frame, callback); });
}

void applyTaskToDocument(AbstractTask& task, const std::shared_ptr<Workspace>& document, PyObject* progress) {
    runTask(task, progress, [&](const ProgressCallback& callback) { task.applyToDocument(document, callback); });
}

}  // namespace python

namespace {

// Turns a null result into an exception that names the task, so callers can use the pointer
// without a check of their own.
std::shared_ptr<AbstractTask> makeTask(const std::string& name) {
    std::shared_ptr<AbstractTask> task = AbstractTask::createTask(name);
    if (!task)
        throw std::runtime_error("Unsupported task: " + name);
    return task;
}

// Body of the chunk methods: a new task for each call, the arguments bound to it, then the run on
// the frame or the chunk of the Python object. As the task is new, values bound in one call do not
// carry over to the next.
PyObject* runChunkTask(PyObject* self, const std::string& name, PyObject* args, PyObject* kwargs) {
    PyChunk& record = python::self<PyChunk>(self);
    const std::shared_ptr<AbstractTask> task = makeTask(name);
    PyObject* progress = nullptr;
    python::bindTaskArguments(args, kwargs, *task, progress);
    // Asked after binding, so the answer comes from parameters that already hold the script's
    // values. Tasks with the frame target need a frame in the record; the others go to the chunk.
    if (task->params().target() == TaskTarget::Frame) {
        // The check comes after binding, so a call with both a wrong argument name and no frame
        // reports the name. The chunk branch has the same order.
        if (!record.frame)
            throw null_frame();
        python::applyTaskToFrame(*task, record.frame, progress);
    } else {
        if (!record.chunk)
            throw null_chunk();
        python::applyTaskToChunk(*task, record.chunk, progress);
    }
    // The caller gets None; the effect of a task is in the object that it was applied to.
    Py_RETURN_NONE;
}

// The document counterpart of runChunkTask. It does not ask for the target, since its methods run
// on the whole document.
PyObject* runDocumentTask(PyObject* self, const std::string& name, PyObject* args, PyObject* kwargs) {
    PyDocument& record = python::self<PyDocument>(self);
    const std::shared_ptr<AbstractTask> task = makeTask(name);
    PyObject* progress = nullptr;
    python::bindTaskArguments(args, kwargs, *task, progress);
    python::applyTaskToDocument(*task, record.document, progress);
    Py_RETURN_NONE;
}

// One method body per task: the interpreter's method record carries no data of its own.
template <const char* Name>
PyObject* chunkMethod(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The functions below report errors by throwing, and a C++ exception must not unwind through
    // the interpreter's C frames, so the whole body runs inside the guard. Name is a template
    // argument, which gives each task a function of its own with the signature the interpreter
    // expects.
    return pythonGuardObject([&] { return runChunkTask(self, Name, args, kwargs); });
}

template <const char* Name>
PyObject* documentMethod(PyObject* self, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&] { return runDocumentTask(self, Name, args, kwargs); });
}

// The one list of chunk tasks: task name, Python method name, description. It is expanded twice,
// first into name constants and then into table rows, so a new task needs one entry here. The
// first item is turned into text and used to create the task, so it must be spelled exactly like
// the registered name, capitals included.
#define CORVANTIS_CHUNK_TASKS(X)                                                                                   \
    X(AddFrames, "addFrames", "Add frames from specified chunk.")                                                \
    X(AddPhotos, "addPhotos", "Add a list of photos to the chunk.")                                              \
    X(AlignCameras, "alignCameras", "Perform photo alignment for the chunk.")                                   \
    X(AnalyzeImages, "analyzeImages",                                                                            \
      "Estimate image quality. Estimated value is stored in camera metadata with Image/Quality key.\n"           \
      "Cameras with quality less than 0.5 are considered blurred and we recommend to disable them.")             \
    X(BuildContours, "buildContours", "Build contours for the chunk.")                                          \
    X(BuildDem, "buildDem", "Build elevation model for the chunk.")                                             \
    X(BuildDepthMaps, "buildDepthMaps", "Generate depth maps for the chunk.")                                   \
    X(BuildModel, "buildModel", "Generate model for the chunk frame.")                                          \
    X(BuildOrthomosaic, "buildOrthomosaic", "Build orthomosaic for the chunk.")                                 \
    X(BuildPanorama, "buildPanorama", "Generate spherical panoramas from camera stations.")                     \
    X(BuildPointCloud, "buildPointCloud", "Generate point cloud for the chunk.")                                \
    X(BuildSeamlines, "buildSeamlines", "Generate shapes for orthomosaic seamlines.")                           \
    X(BuildTexture, "buildTexture", "Generate texture for the chunk.")                                          \
    X(BuildTiledModel, "buildTiledModel", "Build tiled model for the chunk.")                                   \
    X(BuildUV, "buildUV", "Generate uv mapping for the model.")                                                 \
    X(CalculatePointNormals, "calculatePointNormals", "Calculate point cloud normals.")                         \
    X(CalibrateColors, "calibrateColors", "Perform radiometric calibration.")                                   \
    X(CalibrateReflectance, "calibrateReflectance",                                                              \
      "Calibrate reflectance factors based on calibration panels and/or sun sensor.")                            \
    X(CleanModel, "cleanModel", "Remove model faces based on specified criterion.")                             \
    X(CleanPointCloud, "cleanPointCloud", "Remove points based on specified criterion.")                        \
    X(CleanTiePoints, "cleanTiePoints", "Remove tie points based on specified criterion.")                      \
    X(ColorizePointCloud, "colorizePointCloud", "Calculate point colors for the point cloud.")                  \
    X(ColorizeModel, "colorizeModel", "Calculate vertex colors for the model.")                                 \
    X(ConvertImages, "convertImages", "Convert images.")                                                        \
    X(DecimateModel, "decimateModel", "Decimate the model to the specified face count.")                        \
    X(DetectFiducials, "detectFiducials", "Detect fiducial marks on film cameras.")                             \
    X(DetectMarkers, "detectMarkers", "Create markers from coded targets.")                                     \
    X(DetectPowerlines, "detectPowerlines", "Detect powerlines for the chunk.")                                 \
    X(ExportCameras, "exportCameras", "Export point cloud and/or camera positions.")                            \
    X(ExportMarkers, "exportMarkers", "Export markers.")                                                        \
    X(ExportModel, "exportModel", "Export generated model for the chunk.")                                      \
    X(ExportOrthophotos, "exportOrthophotos", "Export orthophotos for the chunk.")                              \
    X(ExportPointCloud, "exportPointCloud", "Export point cloud.")                                              \
    X(ExportRaster, "exportRaster", "Export DEM or orthomosaic to file.")                                       \
    X(ExportReference, "exportReference", "Export reference data to the specified file.")                       \
    X(ExportReport, "exportReport", "Export processing report in PDF format.")                                  \
    X(ExportShapes, "exportShapes", "Export shapes layer to file.")                                             \
    X(ExportTexture, "exportTexture", "Export model texture to file.")                                          \
    X(ExportTiledModel, "exportTiledModel", "Export generated tiled model for the chunk.")                      \
    X(FilterPointCloud, "filterPointCloud", "Reduce point cloud points number.")                                \
    X(GenerateMasks, "generateMasks", "Generate masks for multiple cameras.")                                   \
    X(GeneratePrescriptionMap, "generatePrescriptionMap", "Generate prescription map for orthomosaic.")          \
    X(ImportCameras, "importCameras", "Import camera positions.")                                               \
    X(ImportDepthImages, "importDepthImages", "Import images with depth data.")                                 \
    X(ImportMarkers, "importMarkers", "Import markers.")                                                        \
    X(ImportModel, "importModel", "Import model from file.")                                                    \
    X(ImportPointCloud, "importPointCloud", "Import point cloud from file.")                                    \
    X(ImportRaster, "importRaster", "Import DEM or orthomosaic from file.")                                     \
    X(ImportReference, "importReference", "Import reference data from the specified file.")                     \
    X(ImportShapes, "importShapes", "Import shapes layer from file.")                                           \
    X(ImportTiledModel, "importTiledModel", "Import tiled model from file.")                                    \
    X(ImportTrajectory, "importTrajectory", "Import trajectory from file.")                                     \
    X(ImportVideo, "importVideo", "Import video frames from file.")                                             \
    X(MatchPhotos, "matchPhotos", "Perform image matching for the chunk frame.")                                \
    X(OptimizeCameras, "optimizeCameras", "Perform optimization of tie points / camera parameters.")            \
    X(PansharpenOrthomosaic, "pansharpenOrthomosaic", "Pansharpen orthomosaic.")                                \
    X(PublishData, "publishData", "Publish generated data online.")                                             \
    X(ReduceOverlap, "reduceOverlap", "Disable redundant cameras.")                                             \
    X(RefineMarkers, "refineMarkers", "Refine markers based on images content.")                                \
    X(RefineModel, "refineModel", "Refine polygonal model.")                                                    \
    X(RemoveLighting, "removeLighting", "Generate model for the chunk frame.")                                  \
    X(SmoothModel, "smoothModel", "Smooth model using Laplacian smoothing algorithm.")                          \
    X(SmoothPointCloud, "smoothPointCloud", "Smooth point cloud.")                                              \
    X(TrackMarkers, "trackMarkers", "Track marker projections through the frame sequence.")                     \
    X(TransformRaster, "transformRaster", "Transform DEM or orthomosaic.")                                      \
    X(TriangulateTiePoints, "triangulateTiePoints", "Rebuild tie point cloud for the chunk.")

// A string literal cannot be a template argument, but a constant array with static storage can.
// BuildUV becomes an array kBuildUV that holds the text BuildUV, and that array selects the
// instance of chunkMethod. The other two macro parameters are not used in this expansion.
#define CORVANTIS_TASK_NAME(Name, python, description) constexpr char k##Name[] = #Name;
CORVANTIS_CHUNK_TASKS(CORVANTIS_TASK_NAME)
CORVANTIS_TASK_NAME(AlignChunks, "", "")
CORVANTIS_TASK_NAME(MergeChunks, "", "")
#undef CORVANTIS_TASK_NAME

}  // namespace

// The table is built on the first call and then kept, so the returned reference and the text
// pointers in its rows stay valid until the process ends.
const std::vector<TaskMethodEntry>& chunkTaskMethods() {
// The entry for BuildUV becomes a row of kBuildUV, its Python name, its description and the
// address of chunkMethod<kBuildUV>. The trailing comma separates the rows, and a braced list
// accepts it after the last one.
#define CORVANTIS_TASK_ROW(Name, python, description) {k##Name, python, description, &chunkMethod<k##Name>},
    static const std::vector<TaskMethodEntry> entries = {CORVANTIS_CHUNK_TASKS(CORVANTIS_TASK_ROW)};
#undef CORVANTIS_TASK_ROW
    return entries;
}

const std::vector<TaskMethodEntry>& documentTaskMethods() {
    // Written out by hand because there are two rows. Each name constant appears twice in its row,
    // as the task name for the docstring and as the argument that picks the method body; the two
    // must agree, or a method would document one task and run another.
    static const std::vector<TaskMethodEntry> entries = {
        {kAlignChunks, "alignChunks", "Align specified set of chunks.", &documentMethod<kAlignChunks>},
        {kMergeChunks, "mergeChunks", "Merge specified set of chunks.", &documentMethod<kMergeChunks>},
    };
    return entries;
}
