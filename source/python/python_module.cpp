/*
 * Builds the scripting module object in a fixed order, since later steps look up what earlier ones
 * attached. The class table comes first, module-level classes before nested ones, then the
 * enumerations, the `Tasks` class with one class per flagged task, the three ready-made instances
 * and finally the generated methods. Class objects live in process-wide caches, so a second module
 * creation attaches the existing classes instead of making new ones. A failing class, enumeration,
 * task class or instance ends in `abandon`, which drops the partly built module and leaves a
 * Python error set.
 */
#include "python/python_module.h"

#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/python_converters.h"
#include "python/python_exceptions.h"
#include "python/py_image.h"
#include "python/py_network_task.h"
#include "python/python_matrix.h"
#include "python/python_type.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "python/task_methods.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace {

using Creator = bool (*)(const char* name, PyObject* parent);

// One class of the module. A class with a creator of its own (a payload class that the converters read)
// is made by that creator; every other class by the shared procedure from the shell slot table, until the
// scripting API that owns it lands.
struct ClassEntry {
    // The defaults let a table row stop early: two items give a class without a creator that
    // scripts may instantiate, while `nullptr, true` at the end gives one they may not. The cache
    // always starts empty.
    ClassEntry(const char* path, const char* doc, Creator creator = nullptr, bool programMade = false)
        : path(path), doc(doc), creator(creator), programMade(programMade) {}

    const char* path;  // "Antenna", or "Application.ModelView" for a nested class
    const char* doc;
    Creator creator;
    bool programMade;  // scripts cannot create instances
    // Filled by `createClass` on the first module creation. It stays empty for a row with its own
    // creator, because `createEntry` never passes it on in that case.
    ClassCache cache;
};

// Deallocator of the classes made from the shared slot tables. It releases the object without
// looking at the payload pointer, so an instance of such a class must not own a payload.
void shellDealloc(PyObject* object) {
    python::freeObject(object);
}

std::vector<ClassEntry>& classes() {
    // Built on first use and kept for the process, because each row holds the cache of its class.
    // Rows are visited in table order, so a nested row must stand below the row of its parent:
    // "Model.Face" is found only once "Model" has been attached to the module.
    static std::vector<ClassEntry> entries = {
        {"Antenna", "GPS antenna position relative to camera."},
        {"Application", "", &PythonClass<PyApplication>::registerType},
        {"AttachedGeometry", "Attached geometry data.", nullptr, true},
        {"BBox", "", &PythonClass<PyBBox>::registerType},
        {"Calibration", "", &PythonClass<PyCalibration>::registerType},
        {"Camera", "", &PythonClass<PyCamera>::registerType},
        {"CameraGroup", "", &PythonClass<PyCameraGroup>::registerType},
        {"CameraTrack", "", &PythonClass<PyCameraTrack>::registerType},
        {"Chunk", "", &PythonClass<PyChunk>::registerType},
        {"ChunkTransform", "", &PythonClass<PyChunkTransform>::registerType},
        {"CirTransform", "", &PythonClass<PyCirTransform>::registerType},
        {"CloudClient", "CloudClient class provides access to the cloud processing service."},
        {"Component", "", &PythonClass<PyComponent>::registerType},
        {"CoordinateSystem", "", &PythonClass<PyCoordinateSystem>::registerType},
        {"OrthoProjection", "", &PythonClass<PyOrthoProjection>::registerType},
        {"PointCloud", "Point cloud data.", nullptr, true},
        {"PointCloudGroup", "PointCloudGroup objects define groups of multiple laser scans.", nullptr, true},
        {"TiledModel", "Tiled model data.", nullptr, true},
        {"Elevation", "Digital elevation model.", nullptr, true},
        {"Orthomosaic", "Orthomosaic data.", nullptr, true},
        {"DepthMap", "Depth map data."},
        {"DepthMaps", "A set of depth maps generated for a chunk frame.", nullptr, true},
        {"Document", "", &PythonClass<PyDocument>::registerType},
        {"Geoid", "", &PythonClass<PyGeoid>::registerType},
        {"Geometry", "Vector geometry data.", nullptr, true},
        {"Image", "", &PythonClass<PyImage>::registerType},
        {"ImageCompression", "Image compression parameters"},
        {"Mask", "Mask instance"},
        {"Masks", "A set of masks for a chunk frame.", nullptr, true},
        {"Matrix", "", &PythonClass<MatrixData>::registerType},
        {"Marker", "", &PythonClass<PyMarker>::registerType},
        {"MarkerGroup", "", &PythonClass<PyMarkerGroup>::registerType},
        {"MetaData", "", &PythonClass<PyMetaData>::registerType},
        {"Model", "Triangular mesh model instance", nullptr, true},
        {"ModelGroup", "ModelGroup objects define groups of multiple models.", nullptr, true},
        {"Photo", "", &PythonClass<PyPhoto>::registerType},
        {"TiePoints", "", &PythonClass<PyTiePoints>::registerType},
        {"RasterTransform", "Raster transform definition."},
        {"Region", "", &PythonClass<PyRegion>::registerType},
        {"RPCModel", "Rational polynomial model."},
        {"Scalebar", "Scale bar instance", nullptr, true},
        {"ScalebarGroup", "ScalebarGroup objects define groups of multiple scale bars.", nullptr, true},
        {"Sensor", "", &PythonClass<PySensor>::registerType},
        {"Shape", "", &PythonClass<PyShape>::registerType},
        {"ShapeGroup", "", &PythonClass<PyShapeGroup>::registerType},
        {"Shapes", "A set of shapes for a chunk frame."},
        {"Shutter", "", &PythonClass<PyShutter>::registerType},
        {"Target", "Target parameters"},
        {"Thumbnail", "Thumbnail instance"},
        {"Thumbnails", "A set of thumbnails generated for a chunk frame."},
        {"Trajectory", "Trajectory data.", nullptr, true},
        {"Utils", "", &PythonClass<PyUtils>::registerType},
        {"Vector", "", &PythonClass<PyVector>::registerType},
        {"Viewpoint", "", &PythonClass<PyViewpoint>::registerType},
        {"Vignetting", "", &PythonClass<PyVignetting>::registerType},
        {"NetworkClient", "NetworkClient class provides access to the network processing server."},
        {"NetworkTask", "", &PythonClass<PyNetworkTask>::registerType},
        {"Version", "", &PythonClass<PyVersion>::registerType},
        // Nested classes, after every module-level class so that their parents exist.
        {"Application.ModelView", "Model view"},
        {"Application.OrthoView", "Ortho view"},
        {"Application.PhotoView", "Photo view"},
        {"Application.ConsolePane", "Console pane"},
        {"Application.PhotosPane", "Photos pane"},
        {"Application.Settings", "Application settings"},
        {"Sensor.Reference", "", &PythonClass<PySensorReference>::registerType},
        {"Camera.Reference", "", &PythonClass<PyCameraReference>::registerType},
        {"Marker.Reference", "Marker reference data.", nullptr, true},
        {"Scalebar.Reference", "Scale bar reference data.", nullptr, true},
        {"Marker.Projection", "Marker data."},
        {"Marker.Projections", "Collection of projections specified for the marker", nullptr, true},
        {"Model.Texture", "Model texture.", nullptr, true},
        {"Model.Faces", "Collection of model faces", nullptr, true},
        {"Model.Vertices", "Collection of model vertices", nullptr, true},
        {"Model.TexVertices", "Collection of model texture vertices", nullptr, true},
        {"Model.Face", "Triangular face of the model", nullptr, true},
        {"Model.Vertex", "Vertex of the model", nullptr, true},
        {"Model.TexVertex", "Texture vertex of the model", nullptr, true},
        {"Model.Statistics", "Mesh statistics", nullptr, true},
        {"TiePoints.Cameras", "", &PythonClass<PyTiePointCameras>::registerType},
        {"TiePoints.Filter", "", &registerTiePointsFilter},
        {"TiePoints.Track", "", &PythonClass<PyTrack>::registerType},
        {"TiePoints.Tracks", "", &PythonClass<PyTrackList>::registerType},
        {"TiePoints.Point", "", &PythonClass<PyTiePoint>::registerType},
        {"TiePoints.Points", "", &PythonClass<PyTiePointList>::registerType},
        {"TiePoints.Projection", "", &PythonClass<PyProjection>::registerType},
        {"TiePoints.Projections", "", &PythonClass<PyProjectionList>::registerType},
        {"Orthomosaic.Patch", "Orthomosaic patch."},
        {"Orthomosaic.Patches", "A set of orthomosaic patches."},
        {"Elevation.Patch", "Elevation patch."},
        {"Elevation.Patches", "A set of elevation patches."},
        {"Shape.Vertices", "Collection of shape vertices", nullptr, true},
        {"PointCloud.Point", "Point cloud point", nullptr, true},
        {"PointCloud.Points", "Collection of point cloud points", nullptr, true},
        {"PointCloud.Reader", "Point cloud reader"},
        {"Trajectory.Positions", "Collection of trajectory positions", nullptr, true},
        {"Trajectory.Position", "Trajectory position"},
    };
    return entries;
}

// Kept outside the class table because `Tasks` has a method table of its own and serves as parent
// of the task classes. As with the table rows, the class outlives any single module object.
ClassCache tasksCache;

// Null means that nothing was installed and the default creator is used. It is atomic so that
// installing a creator and reading it during module creation may happen on different threads.
std::atomic<TaskClassCreator> installedTaskClassCreator{nullptr};

// The parent of a path below the module ("Sensor" for "Sensor.Type"), or the module itself.
python::Ref parentOf(PyObject* module, const std::string& parentPath) {
    // The holder starts with a reference of its own, so the caller can release the result in the
    // same way whether it is the module or a class found below it. An empty path skips the loop
    // and yields the module.
    python::Ref parent = python::Ref::borrow(module);
    size_t start = 0;
    while (start < parentPath.size()) {
        const size_t dot = parentPath.find('.', start);
        // For "A.B" the first pass takes "A" (dot at 1, length 1) and moves the start to 2. The
        // second pass finds no dot, takes the rest, "B", and ends the loop.
        const std::string part = parentPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The attribute is looked up before `reset` lets go of the old parent, so the object being
        // searched stays alive during the lookup.
        parent.reset(PyObject_GetAttrString(parent.get(), part.c_str()));
        // A missing step returns an empty holder with the lookup's Python error still set, which
        // the caller passes on by abandoning the module.
        if (!parent)
            return parent;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parent;
}

// Splits the path at its last dot, finds the parent and has the class made and attached.
// "TiePoints.Filter" gives the parent "TiePoints" and the name "Filter"; "Camera" has no dot and
// goes straight on the module.
bool createEntry(PyObject* module, ClassEntry& entry) {
    const std::string path = entry.path;
    const size_t dot = path.rfind('.');
    const std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
    python::Ref parent = dot == std::string::npos ? python::Ref::borrow(module) : parentOf(module, path.substr(0, dot));
    if (!parent)
        return false;
    // `name` ends with this call, but a creator or class may hold on to the pointer, so a lasting
    // copy is passed. Each call stores another copy, also when a later module creation visits the
    // same row.
    const char* persistentName = python::keepText(name);
    if (entry.creator)
        return entry.creator(persistentName, parent.get());
    // Both tables can be locals because `makeType` copies the entries before the class is made.
    // They differ only in `Py_tp_new`: without that slot a class inherits creation from `object`,
    // so scripts can instantiate the plain kind. The doc text must not be null, since the copying
    // stops at the first entry with a null pointer.
    const PyType_Slot reject[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&shellDealloc)},
        {Py_tp_doc, const_cast<char*>(entry.doc)},
        {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
        {0, nullptr},
    };
    const PyType_Slot plain[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&shellDealloc)},
        {Py_tp_doc, const_cast<char*>(entry.doc)},
        {0, nullptr},
    };
    // The table choice matters only while the cache is empty; afterwards the class already made is
    // attached and the slots are ignored.
    return createClass(parent.get(), persistentName, entry.programMade ? reject : plain, entry.cache);
}

// Stops the module creation: a Python error is set for the import to report.
PyObject* abandon(PyObject* module) {
    // Keeps a more precise error that is already set. The general one covers a step that reported
    // failure without raising anything, because an import that returns null with no error set
    // would itself be reported as a fault.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "Corvantis module creation failed");
    // Gives up the only reference this creation holds on the module. Classes in the caches are not
    // undone, so a later attempt picks them up again.
    Py_DECREF(module);
    return nullptr;
}

// A failed enumeration stops the module only when a class or type could not be made or attached; an
// export that stopped at a duplicate name has said so on standard error and the module goes on.
bool enumerationFailed(bool created) {
    // Reads the interpreter's pending error, so it has to be evaluated directly after the
    // registration. An error left over from an earlier step would turn a harmless duplicate into a
    // failure.
    return !created && PyErr_Occurred();
}

const char moduleDoc[] =
    "Corvantis module provides access to the core processing functionality, including support for\n"
    "inspection and manipulation with project data.\n"
    "\n"
    "The main component of the module is a Document class, which represents a Corvantis project.\n"
    "Multiple Document instances can be created simultaneously if needed. Besides that a currently\n"
    "active project in the application can be accessed via Corvantis.app.document property.\n"
    "\n"
    "The following example performs main processing steps on existing project and saves back the results:\n"
    "\n"
    ">>> import Corvantis\n"
    ">>> doc = Corvantis.app.document\n"
    ">>> doc.open(\"project.qlz\")\n"
    ">>> chunk = doc.chunk\n"
    ">>> chunk.matchPhotos(downscale=1, generic_preselection=True, reference_preselection=False)\n"
    ">>> chunk.alignCameras()\n"
    ">>> chunk.buildDepthMaps(downscale=4, filter_mode=Corvantis.AggressiveFiltering)\n"
    ">>> chunk.buildModel(source_data=Corvantis.DepthMapsData, surface_type=Corvantis.Arbitrary, "
    "interpolation=Corvantis.EnabledInterpolation)\n"
    ">>> chunk.buildUV(mapping_mode=Corvantis.GenericMapping)\n"
    ">>> chunk.buildTexture(blending_mode=Corvantis.MosaicBlending, texture_size=4096)\n"
    ">>> doc.save()\n";

PyMethodDef moduleMethods[] = {{nullptr, nullptr, 0, nullptr}};

// The size of -1 declares that the module keeps its state in globals and does not support
// sub-interpreters, which fits the process-wide class caches.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "Corvantis", moduleDoc, -1, moduleMethods, nullptr, nullptr, nullptr, nullptr,
};

// Takes over the new reference in `instance`, which may be null when wrapping failed.
// `PyModule_AddObjectRef` adds a reference for the module, so the holder can release its own on
// either outcome.
bool addInstance(PyObject* module, const char* name, PyObject* instance) {
    python::Ref owned(instance);
    return owned && PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace

bool createClass(PyObject* parent, const char* name, const PyType_Slot* slots, ClassCache& cache) {
    // The cache is tested by its type, so a class that could not be made is tried again on the
    // next call.
    if (!cache.type) {
        // The first parent fixes the full name for good. A parent class named "Corvantis.Model"
        // and the name "Face" give "Corvantis.Model.Face", and a later call with another parent
        // attaches the class under that same name.
        cache.name = python::qualifiedName(parent, name);
        cache.type = python::makeType(python::keepText(cache.name), slots, {}, 0);
    }
    // Without a parent there is nothing to attach to, so the call only fills the cache.
    if (!parent)
        return true;
    if (!cache.type)
        return false;
    // Runs on every call, since each new module object starts without attributes. The parent takes
    // its own reference and the cache keeps the one from the making of the class.
    return addToParent(parent, name, reinterpret_cast<PyObject*>(cache.type));
}

// Affects only module creations that read the value afterwards; task classes already made are left
// alone. Passing null brings back the default creator.
void setTaskClassCreator(TaskClassCreator creator) {
    installedTaskClassCreator.store(creator);
}

PyObject* createScriptingModule(freefunc freeFunction) {
    // Set before the module exists, since the module refers to this definition rather than to a
    // copy. The definition is shared, so a later call replaces the free function for earlier
    // modules as well.
    moduleDefinition.m_free = freeFunction;
    PyObject* module = PyModule_Create(&moduleDefinition);
    if (!module)
        return nullptr;
    // The interpreter calls this through its C interface, which C++ exceptions must not cross.
    // Everything that may throw therefore sits inside the block, and the handlers turn exceptions
    // into Python errors.
    try {
        for (ClassEntry& entry : classes())
            if (!createEntry(module, entry))
                return abandon(module);

        // Enumerations come after all table classes because a row may name one of them as parent.
        // A row with an empty parent lands on the module itself.
        for (const EnumerationRow& row : moduleEnumerationRows()) {
            python::Ref parent = parentOf(module, row.parent);
            if (!parent || enumerationFailed(registerEnumeration(row, parent.get())))
                return abandon(module);
        }

        static const PyType_Slot tasksSlots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&shellDealloc)},
            {Py_tp_doc, const_cast<char*>("Task classes.\n")},
            {Py_tp_methods, tasksMethods},
            {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
            {0, nullptr},
        };
        // Must succeed before the task loop and the target type enumeration below, which both use
        // the cached type as their parent.
        if (!createClass(module, "Tasks", tasksSlots, tasksCache))
            return abandon(module);
        // Without installed descriptions `Tasks` is still made, but gets no task classes.
        if (auto descriptions = taskDescriptions()) {
            // Read once before the loop, so that all task classes of this module come from the
            // same creator even if another is installed meanwhile.
            TaskClassCreator creator = installedTaskClassCreator.load();
            for (const RegisteredTask& task : descriptions->registeredTaskList())
                if (task.flag && !(creator ? creator : scriptedTaskClassCreator())(task, reinterpret_cast<PyObject*>(tasksCache.type)))
                    return abandon(module);
        }
        if (enumerationFailed(registerEnumeration(taskTargetTypeRow(), reinterpret_cast<PyObject*>(tasksCache.type))))
            return abandon(module);

        auto version = std::make_unique<PyVersion>();
        version->numbers = currentHandler().programVersion();
        // The class loop has already registered the types of these three objects. The chain stops
        // at the first failure, so no further call into the interpreter is made with an error
        // pending.
        if (!addInstance(module, "version", PythonClass<PyVersion>::wrap(std::move(version))) ||
            !addInstance(module, "app", PythonClass<PyApplication>::wrap(std::make_unique<PyApplication>())) ||
            !addInstance(module, "utils", PythonClass<PyUtils>::wrap(std::make_unique<PyUtils>())))
            return abandon(module);

        // Generated methods; a name the class already has keeps its hand-written method.
        for (const TaskMethodEntry& method : chunkTaskMethods())
            addTaskMethod(method.taskName, method.methodName, method.description,
                          reinterpret_cast<PyObject*>(PyChunk::typeObject), method.function);
        // Looked up on the new module by name, where the class table attached it; the holder keeps
        // the class alive while the methods are added.
        python::Ref documentClass(PyObject_GetAttrString(module, "Document"));
        for (const TaskMethodEntry& method : documentTaskMethods())
            addTaskMethod(method.taskName, method.methodName, method.description, documentClass.get(),
                          method.function);
        // Generated methods are optional, so an error left by adding them does not stop the
        // module. It has to be cleared, because the interpreter rejects a module returned with an
        // error still set.
        PyErr_Clear();
    } catch (const std::exception& e) {
        // Sets the Python error from the exception first; `abandon` then finds it and does not
        // replace it with its general message.
        translateException(e);
        return abandon(module);
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "Unknown program exception");
        return abandon(module);
    }
    return module;
}
