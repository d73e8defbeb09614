// The `TiePoints` class with its buffers of points, tracks and projections and their elements. A buffer
// read from a cloud shares the cloud's live record set: its length is fixed (edits that add or remove records
// install a new set in the cloud, so the buffer keeps seeing the old one), while element writes go into the
// records in place. Scripts make free buffers, resize and fill them, and assign them back to a cloud.

#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "document/frame.h"
#include "document/tie_points.h"
#include "document/camera.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/py_handler.h"
#include "python/py_tie_points_render.h"
#include "python/python_enum.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "python/variant_python.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

namespace {

// Turns a handle into a usable reference for the functions below, so that a handle without a cloud
// ends in a Python error instead of a null dereference. The reference borrows from the handle:
// code that runs Python callbacks or releases the interpreter lock takes its own copy of the
// shared pointer as well.
TiePoints& tiePointsOf(PyTiePoints& record) {
    if (!record.tiePoints)
        throw std::runtime_error("Null tie points");
    return *record.tiePoints;
}

// An element write into a cloud's live set: without it a save would keep the stored records.
void markEdited(const std::shared_ptr<TiePoints>& owner) {
    // No owner means a free buffer, which belongs to no cloud, so there is no flag to set and
    // nobody to notify. Callers can therefore pass their owner on without testing it first.
    if (!owner)
        return;
    // The flag goes up before the notice goes out, so whoever reacts to the notice already finds
    // the cloud modified.
    owner->setModified(true, 0);
    owner->notifyChanged(0);
}

// Element writes into a live set hold the cloud's edit lock, so that a store never writes a half-changed record.
std::unique_lock<std::recursive_mutex> editLock(const std::shared_ptr<TiePoints>& owner) {
    // A free buffer gets an empty lock object that holds nothing, which lets the edit functions
    // use one code path for both kinds of buffer. The mutex is recursive, so code called while the
    // lock is held may take it again on the same thread. The mutex lives inside the cloud, so the
    // owner pointer has to outlive the returned lock; the element proxies guarantee that by
    // holding it as a field.
    return owner ? std::unique_lock<std::recursive_mutex>(owner->editMutex()) : std::unique_lock<std::recursive_mutex>();
}

// Shared gate of the three resize methods, called after the argument was parsed and before the
// records are touched. The word passed in lands in the message: "track" gives "Can't modify read
// only track list, please make a copy first". Only the length is guarded here; element writes into
// a bound buffer do not pass through this check.
void requireResizable(bool readOnly, const char* what) {
    if (readOnly)
        throw std::runtime_error(std::string("Can't modify read only ") + what + " list, please make a copy first");
}

// The argument of resize(count), parsed; a negative count is refused before anything changes.
std::size_t parseCount(PyObject* args, PyObject* kwargs, bool& parsed) {
    // The array must end with a null pointer, since the parser finds its end that way. In the
    // format string, the text after the colon is the function name Python shows in its argument
    // errors.
    static const char* const keywords[] = {"count", nullptr};
    int count = 0;
    parsed = parseArguments(args, kwargs, "i:resize", keywords, &count) != 0;
    // The test has to come before the cast below: a count of -1 converted to std::size_t would
    // become the largest value of that type and ask for an enormous buffer.
    if (parsed && count < 0)
        throw std::length_error("cannot resize a list to a negative count");
    // A 0 is returned both for resize(0) and for a failed parse, so the caller has to look at the
    // flag before using the number. On failure the Python error is already pending and the caller
    // just returns null.
    return parsed ? static_cast<std::size_t>(count) : 0;
}

// Wraps a point set without copying it, so the new Python object sees the same records as whoever
// else holds the set. The owner doubles as the read-only mark here: with an owner the buffer is a
// view of a cloud and cannot be resized, with null it is free. Tracks and projections carry a
// separate flag for this.
PyObject* wrapPoints(TiePoints::PointsPtr points, std::shared_ptr<TiePoints> owner) {
    auto payload = std::make_unique<PyTiePointList>();
    payload->tiePoints = std::move(owner);
    payload->points = std::move(points);
    return python::wrapOrThrow(std::move(payload));
}

// Accepts a null track set, since the getter hands on whatever the cloud has; length then reports
// 0 and item access refuses the index. The flag is passed next to the owner because the resize of
// tracks looks at the flag and not at the owner, so both have to be given consistently: owner with
// true, null with false.
PyObject* wrapTracks(TiePoints::TracksPtr tracks, std::shared_ptr<TiePoints> owner, bool readOnly) {
    auto payload = std::make_unique<PyTrackList>();
    payload->tracks = std::move(tracks);
    payload->owner = std::move(owner);
    payload->readOnly = readOnly;
    return python::wrapOrThrow(std::move(payload));
}

// Follows the same pairing as the track wrapper: a view of a cloud gets its owner and true, a copy
// gets null and false. The owner also decides whether element writes take the edit lock and mark
// the cloud.
PyObject* wrapProjections(TiePoints::ProjectionsPtr projections, std::shared_ptr<TiePoints> owner, bool readOnly) {
    auto payload = std::make_unique<PyProjectionList>();
    payload->projections = std::move(projections);
    payload->owner = std::move(owner);
    payload->readOnly = readOnly;
    return python::wrapOrThrow(std::move(payload));
}

// A cloud without a point set reads as None, while the tracks getter wraps even a null set. In the
// setters for points and tracks, the cloud takes the set first and the buffer is bound afterwards,
// so an exception from the cloud leaves the buffer as it was. Binding matters: from then on
// element writes through that buffer lock and mark the cloud, and resizing it is refused. The meta
// getter captures the shared pointer by value, so the returned object keeps the cloud alive after
// the handle is gone.
CORVANTIS_GETTER(getPoints, PyTiePoints, {
    TiePoints::PointsPtr points = tiePointsOf(record).points();
    if (!points)
        Py_RETURN_NONE;
    return wrapPoints(std::move(points), record.tiePoints);
})

// The buffer's own set goes in (no copy), so the buffer object stays a view of what the cloud holds.
CORVANTIS_SETTER(setPoints, PyTiePoints, {
    PyTiePointList* list = PyTiePointList::payload(value);
    if (!list)
        python::throwExpected(PyTiePointList::typeObject);
    tiePointsOf(record).setPoints(list->points);
    list->tiePoints = record.tiePoints;
})

CORVANTIS_GETTER(getTracks, PyTiePoints, return wrapTracks(tiePointsOf(record).tracks(), record.tiePoints, true);)

CORVANTIS_SETTER(setTracks, PyTiePoints, {
    PyTrackList* list = PyTrackList::payload(value);
    if (!list)
        python::throwExpected(PyTrackList::typeObject);
    tiePointsOf(record).setTracks(list->tracks);
    list->owner = record.tiePoints;
    list->readOnly = true;
})

CORVANTIS_GETTER(getProjections, PyTiePoints, {
    tiePointsOf(record);
    auto payload = std::make_unique<PyTiePointCameras>();
    payload->tiePoints = record.tiePoints;
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getTiePointsMeta, PyTiePoints, {
    const std::shared_ptr<TiePoints> tiePoints = record.tiePoints;
    tiePointsOf(record);
    return python::boundMetaData([tiePoints] { return tiePoints->meta(); },
                                 [tiePoints](const MetaData& meta) { tiePoints->setMeta(meta); });
})

CORVANTIS_GETTER(getModified, PyTiePoints, return toPython(tiePointsOf(record).isModified());)

CORVANTIS_GETTER(getTrackCount, PyTiePoints, return toPython(static_cast<std::uint64_t>(tiePointsOf(record).trackCount()));)

CORVANTIS_GETTER(getBands, PyTiePoints, return toPython(tiePointsOf(record).bands());)
CORVANTIS_SETTER(setBands, PyTiePoints, std::vector<std::string> bands; fromPython(value, bands); tiePointsOf(record).setBands(bands);)
CORVANTIS_GETTER(getDataType, PyTiePoints, return scriptingEnum("DataType").fromInt(static_cast<std::int32_t>(tiePointsOf(record).dataType()));)
CORVANTIS_SETTER(setDataType, PyTiePoints, tiePointsOf(record).setDataType(static_cast<DataType>(scriptingEnum("DataType").toInt(value)));)
CORVANTIS_GETTER(getPath, PyTiePoints, return toPython(tiePointsOf(record).path());)

PyObject* tiePointsNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Constructor arguments are accepted and ignored. The handle starts with a new cloud of its
    // own, not with a null pointer, so the accessors work on it at once.
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyTiePoints>();
        payload->tiePoints = std::make_shared<TiePoints>();
        return PythonClass<PyTiePoints>::wrapAs(type, std::move(payload));
    });
}

PyObject* tiePointsRepr(PyObject* object) {
    return pythonGuardObject([&] {
        // Holds the set in a local pointer while its size is read. The number counts stored
        // records, valid or not, and a cloud without a point set shows 0: with 1200 records the
        // text is "<TiePoints '1200 points'>".
        const TiePoints::PointsPtr points = tiePointsOf(python::self<PyTiePoints>(object)).points();
        return toPython("<TiePoints '" + std::to_string(points ? points->records.size() : 0) + " points'>");
    });
}

// Handles are equal when they share one asset; the class has no hash.
PyObject* tiePointsCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyTiePoints* left = PyTiePoints::payload(a);
        PyTiePoints* right = PyTiePoints::payload(b);
        // For an operand of another type, NotImplemented lets Python try the other side and then
        // fall back: an equality test with a number gives False, and an ordering test raises
        // TypeError. Throwing here would make a plain == against a foreign object fail.
        if (!left || !right)
            Py_RETURN_NOTIMPLEMENTED;
        // The asset pointers are compared, not the contents, so two handles fetched separately for
        // one cloud are equal, while a cloud and its copy differ even with identical records.
        return python::compareByIdentity(left->tiePoints.get(), right->tiePoints.get(), op);
    });
}

PyObject* tiePointsCopy(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"keypoints", nullptr};
        // Parsed as an int, which takes Python's True and False as 1 and 0. The default of 1 makes
        // copy() without arguments include the key points.
        int keypoints = 1;
        if (!parseArguments(args, kwargs, "|i", keywords, &keypoints))
            return nullptr;
        TiePoints& tiePoints = tiePointsOf(python::self<PyTiePoints>(object));
        auto payload = std::make_unique<PyTiePoints>();
        const ProgressCallback quiet;
        // The progress callback is left empty, as this method offers no progress argument. The
        // result goes into a new handle, so edits through it address the copied asset and not this
        // one.
        payload->tiePoints = tiePoints.detachedCopy(keypoints != 0, quiet);
        return python::wrapOrThrow(std::move(payload));
    });
}

PyObject* tiePointsCleanup(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"progress", nullptr};
        PyObject* progress = nullptr;
        if (!parseArguments(args, kwargs, "|O:cleanup", keywords, &progress))
            return nullptr;
        // The lambda below uses this pointer directly, so the null check on the next line must
        // come before the run. Owning a share also keeps the cloud alive while the progress
        // callback runs Python code, which could drop the last handle to it.
        const std::shared_ptr<TiePoints> tiePoints = python::self<PyTiePoints>(object).tiePoints;
        tiePointsOf(python::self<PyTiePoints>(object));
        runWithPythonProgress(currentHandler(), [&](const ProgressCallback& callback) { tiePoints->update(callback); },
                              progress);
        // Reached only when the update returned normally; an exception, for instance one out of
        // the progress run, skips the notice and goes to the guard.
        tiePoints->notifyChanged(0);
        Py_RETURN_NONE;
    });
}

// One body serves the edits that take no arguments and return nothing. The member function is a
// template argument, not a runtime one, because a method table needs a plain C function for each
// entry; every instantiation is such a function. Null handles are refused before the call.
// Cropping tracks is kept out of this template since it needs a test first.
template <void (TiePoints::*Edit)()>
PyObject* tiePointsEdit(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        (tiePointsOf(python::self<PyTiePoints>(object)).*Edit)();
        Py_RETURN_NONE;
    });
}

// With nothing selected there is nothing to keep by: the tracks stay rather than all of them going.
PyObject* tiePointsCropTracks(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        TiePoints& tiePoints = tiePointsOf(python::self<PyTiePoints>(object));
        const TiePoints::PointsPtr points = tiePoints.points();
        // The selection is kept on the points even though tracks are cropped, so the points are
        // what is counted. With 500 points and none selected the method returns None and changes
        // nothing; with one selected it goes ahead. A cloud without a point set is treated like an
        // empty selection.
        if (points && points->countSelected() > 0)
            tiePoints.cropSelectedTracks();
        Py_RETURN_NONE;
    });
}

// The method's name promises tie points, so the task's source is set to them: its default source, the dense
// cloud, would export another product or fail with "Null point cloud".
PyObject* tiePointsExport(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"path", "format", "projection", nullptr};
        const char* path = "";
        const char* format = "obj";
        PyObject* projection = nullptr;
        if (!parseArguments(args, kwargs, "|ssO!", keywords, &path, &format, PyCoordinateSystem::typeObject,
                            &projection))
            return nullptr;
        const std::shared_ptr<AbstractTask> task = AbstractTask::createTask("ExportPointCloud");
        // The task is looked up by its name at run time, so a build or setup that does not provide
        // it shows up as a null pointer here and not as a link error.
        if (!task)
            throw std::runtime_error("Unsupported task: ExportPointCloud");
        // A cast to a reference throws std::bad_cast if the task's parameters have another type,
        // so the writes below cannot land in the wrong structure.
        auto& params = dynamic_cast<TaskExportPointCloudParams&>(task->params());
        params.path = path;
        // Copied into a std::string so that the comparisons below look at the text; comparing the
        // char pointers would compare addresses. The match is case-sensitive: "ply" is accepted,
        // "PLY" is refused with a type error.
        const std::string formatText = format;
        if (formatText == "obj")
            params.format = PointCloudFormat::PointCloudFormatOBJ;
        else if (formatText == "ply")
            params.format = PointCloudFormat::PointCloudFormatPLY;
        else
            throw python_type_error("format should be in ['obj', 'ply']");
        params.source_data = DataSource::TiePointsData;
        // Without the argument the task keeps its own default coordinate system. The payload
        // pointer needs no test here, because the "O!" format already refused objects of another
        // type while parsing.
        if (projection) {
            PyCoordinateSystem* crs = PyCoordinateSystem::payload(projection);
            crs->pull();
            params.crs = crs->data;
        }
        const std::shared_ptr<Chunk> chunk = python::self<PyTiePoints>(object).tiePoints->chunk();
        python::applyTaskToChunk(*task, chunk, nullptr);
        Py_RETURN_NONE;
    });
}

PyObject* tiePointsPick(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"origin", "target", "endpoints", nullptr};
        PyObject* originObject = nullptr;
        PyObject* targetObject = nullptr;
        int endpoints = 1;
        if (!parseArguments(args, kwargs, "OO|i", keywords, &originObject, &targetObject, &endpoints))
            return nullptr;
        // The search runs in single precision, as the points are stored.
        vector3<float> origin, target;
        // Both conversions need the interpreter lock and may raise, so they are finished before
        // the lock is released below. From there on only C++ values are used.
        fromPython(originObject, origin);
        fromPython(targetObject, target);
        // While the interpreter lock is released, another Python thread may drop the handle. This
        // extra share keeps the cloud alive until the search has returned.
        const std::shared_ptr<TiePoints> tiePoints = python::self<PyTiePoints>(object).tiePoints;
        tiePointsOf(python::self<PyTiePoints>(object));
        vector3<double> found;
        bool hit = false;
        {
            // Scoped to the search alone: the lock is back before the result is turned into a
            // Python object. The single-precision values are widened only to fit the signature,
            // which does not bring back digits lost in the conversion.
            python::GilRelease release;
            hit = tiePoints->pickPoint(vector3<double>(origin.x, origin.y, origin.z),
                                       vector3<double>(target.x, target.y, target.z), found, false, endpoints);
        }
        // A miss is an ordinary outcome and gives None, not an error, so scripts have to test the
        // result. The found point is read only after a hit.
        if (!hit)
            Py_RETURN_NONE;
        return makeVector({found.x, found.y, found.z});
    });
}

// The flags must match the function signatures: with METH_KEYWORDS Python passes a third argument,
// with METH_NOARGS the second one is null. Functions with three parameters do not have the
// PyCFunction type, so they are cast by way of void (*)(), which keeps compilers from warning
// about the mismatch; Python casts back according to the flags. Python keeps pointing into this
// table, so it has to have static lifetime, and the row of nulls marks its end.
PyMethodDef tiePointsMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsCopy)), METH_VARARGS | METH_KEYWORDS,
     "copy(keypoints=True)\n\nReturns a copy of the tie point cloud.\n\n:arg keypoints: copy key points data.\n"
     ":type keypoints: bool\n:return: Copy of the tie point cloud.\n:rtype: Corvantis.TiePoints\n"},
    {"cleanup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsCleanup)), METH_VARARGS | METH_KEYWORDS,
     "cleanup([progress])\n\nRemove points with insufficient number of projections.\n\n"
     ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n"},
    {"removeKeypoints", reinterpret_cast<PyCFunction>(&tiePointsEdit<&TiePoints::removeKeypoints>), METH_NOARGS,
     "removeKeypoints()\n\nRemove keypoints from tie point cloud.\n"},
    {"removeSelectedPoints", reinterpret_cast<PyCFunction>(&tiePointsEdit<&TiePoints::removeSelectedPoints>), METH_NOARGS,
     "removeSelectedPoints()\n\nRemove selected points.\n"},
    {"cropSelectedPoints", reinterpret_cast<PyCFunction>(&tiePointsEdit<&TiePoints::cropSelectedPoints>), METH_NOARGS,
     "cropSelectedPoints()\n\nCrop selected points.\n"},
    {"removeSelectedTracks", reinterpret_cast<PyCFunction>(&tiePointsEdit<&TiePoints::removeSelectedTracks>), METH_NOARGS,
     "removeSelectedTracks()\n\nRemove selected tie points.\n"},
    {"cropSelectedTracks", reinterpret_cast<PyCFunction>(&tiePointsCropTracks), METH_NOARGS,
     "cropSelectedTracks()\n\nCrop selected tie points.\n"},
    {"invertSelection", reinterpret_cast<PyCFunction>(&tiePointsEdit<&TiePoints::invertSelection>), METH_NOARGS,
     "invertSelection()\n\nInvert selection.\n"},
    {"export", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsExport)), METH_VARARGS | METH_KEYWORDS,
     "export(path, format='obj', [projection])\n\nExport tie points.\n\n:arg path: Path to output file.\n:type path: str\n"
     ":arg format: Export format in ['obj', 'ply'].\n:type format: str\n:arg projection: Sets output projection.\n"
     ":type projection: Corvantis.Matrix | Corvantis.CoordinateSystem"},
    {"pickPoint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsPick)), METH_VARARGS | METH_KEYWORDS,
     "pickPoint(origin, target, endpoints=1)\n\nReturns ray intersection with the tie point cloud (point on the ray "
     "nearest to some point).\n\n:arg origin: Ray origin.\n:type origin: Corvantis.Vector\n"
     ":arg target: Point on the ray.\n:type target: Corvantis.Vector\n"
     ":arg endpoints: Number of endpoints to check for (0 - line, 1 - ray, 2 - segment).\n:type endpoints: int\n"
     ":return: Coordinates of the intersection point.\n:rtype: Corvantis.Vector\n"},
    {"renderImage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsRenderImage)), METH_VARARGS | METH_KEYWORDS,
     "renderImage(transform, calibration, point_size=1, cull_points=False, add_alpha=True, raster_transform=RasterTransformNone)\n\nRender tie points image for specified viewpoint.\n\n"
     RENDER_VIEW_ARGS_DOC RENDER_ALPHA_ARG_DOC
     ":arg raster_transform: Raster band transformation.\n:type raster_transform: Corvantis.RasterTransformType\n"
     RENDER_RETURN_DOC},
    {"renderMask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsRenderMask)), METH_VARARGS | METH_KEYWORDS,
     "renderMask(transform, calibration, point_size=1, cull_points=False)\n\nRender tie points mask image for specified viewpoint.\n\n"
     RENDER_VIEW_ARGS_DOC
     RENDER_RETURN_DOC},
    {"renderDepth", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsRenderDepth)), METH_VARARGS | METH_KEYWORDS,
     "renderDepth(transform, calibration, point_size=1, cull_points=False, add_alpha=True)\n\nRender tie points depth image for specified viewpoint.\n\n"
     RENDER_VIEW_ARGS_DOC RENDER_ALPHA_ARG_DOC
     RENDER_RETURN_DOC},
    {"renderNormalMap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsRenderNormalMap)), METH_VARARGS | METH_KEYWORDS,
     "renderNormalMap(transform, calibration, point_size=1, cull_points=False, add_alpha=True)\n\nRender image with tie points normals for specified viewpoint.\n\n"
     RENDER_VIEW_ARGS_DOC RENDER_ALPHA_ARG_DOC
     RENDER_RETURN_DOC},
    {"renderPreview", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsRenderPreview)), METH_VARARGS | METH_KEYWORDS,
     "renderPreview(width = 2048, height = 2048, [transform], point_size=1, [progress])\n\nGenerate tie points preview image.\n\n"
     ":arg width: Preview image width.\n:type width: int\n:arg height: Preview image height.\n:type height: int\n"
     ":arg transform: 4x4 viewpoint transformation matrix.\n:type transform: Corvantis.Matrix\n"
     ":arg point_size: Point size.\n:type point_size: int\n"
     ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n"
     ":return: Preview image.\n:rtype: Corvantis.Image\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A null in the third column makes an attribute read-only, and assigning to it raises
// AttributeError. So a script changes the projections through the object it gets back, by camera,
// and not by replacing the attribute. The last row of nulls ends the table.
PyGetSetDef tiePointsProperties[] = {
    {"points", getPoints, setPoints, "List of points.\n\n:type: Corvantis.TiePoints.Points", nullptr},
    {"track_count", getTrackCount, nullptr, "Number of tracks.\n\n:type: int", nullptr},
    {"tracks", getTracks, setTracks, "List of tracks.\n\n:type: Corvantis.TiePoints.Tracks", nullptr},
    {"projections", getProjections, nullptr, "Point projections for each photo.\n\n:type: Corvantis.TiePoints.Projections", nullptr},
    {"meta", getTiePointsMeta, nullptr, "Tie points meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"modified", getModified, nullptr, "Modified flag.\n\n:type: bool", nullptr},
    {"bands", getBands, setBands, "List of color bands.\n\n:type: list[str]", nullptr},
    {"data_type", getDataType, setDataType, "Data type used to store color values.\n\n:type: Corvantis.DataType", nullptr},
    {"__path", getPath, nullptr, "Path to tie points file.\n\n:type: str", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Points ----

PyObject* pointsNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Makes a free buffer: the owner stays null, so it can be resized and its element writes
    // neither lock nor mark a cloud. The set itself is created at once, which makes resize usable
    // right after construction. Arguments are ignored.
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyTiePointList>();
        payload->points = std::make_shared<TiePoints::Points>();
        return PythonClass<PyTiePointList>::wrapAs(type, std::move(payload));
    });
}

Py_ssize_t pointsLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const auto& points = python::self<PyTiePointList>(object).points;
        // A missing set reads as length 0, in step with the item function, which then refuses
        // every index.
        return points ? static_cast<Py_ssize_t>(points->records.size()) : Py_ssize_t(0);
    });
}

PyObject* pointsItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyTiePointList& list = python::self<PyTiePointList>(object);
        // Python adds the length to a negative index before it calls this slot. With 5 points,
        // points[-1] arrives as 4 and is accepted, while points[-6] arrives as -1 and has to be
        // refused here. The sign is tested before the cast to an unsigned type. The error also
        // serves iteration: Python loops over such a sequence by asking for 0, 1, 2 and so on
        // until an IndexError stops it.
        if (!list.points || index < 0 || static_cast<size_t>(index) >= list.points->records.size())
            throw python_index_error("index out of range");
        // The result is a proxy made of set, index and owner, not a copy of the point. This is why
        // points[3].selected = True reaches the stored record. The proxy holds its own share of
        // the set and stays usable after the buffer object is gone; if the cloud has installed
        // another set meanwhile, it still addresses the old one.
        auto point = std::make_unique<PyTiePoint>();
        point->points = list.points;
        point->index = static_cast<size_t>(index);
        point->owner = list.tiePoints;
        return python::wrapOrThrow(std::move(point));
    });
}

PyObject* pointsCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const auto& points = python::self<PyTiePointList>(object).points;
        if (!points)
            throw null_tie_point_points();
        // Passing no owner makes the copy a free buffer, which is how a script gets from a
        // fixed-length view of a cloud to something it can resize. It has to assign the copy back
        // for the cloud to take it.
        return wrapPoints(points->copy(), nullptr);
    });
}

PyObject* pointsResize(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        bool parsed = false;
        const std::size_t count = parseCount(args, kwargs, parsed);
        if (!parsed)
            return nullptr;
        PyTiePointList& list = python::self<PyTiePointList>(object);
        // The owner is the criterion for points, as their buffer has no read-only flag. A buffer
        // that was free becomes fixed once it is assigned to a cloud, because the setter fills in
        // the owner.
        requireResizable(list.tiePoints != nullptr, "points");
        if (!list.points)
            throw null_tie_point_points();
        // Appended points are neither valid nor selected, so the counts stay right.
        list.points->records.resize(count);
        Py_RETURN_NONE;
    });
}

PyMethodDef pointsMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&pointsCopy), METH_NOARGS,
     "copy()\n\nReturns a copy of points buffer.\n\n:return: Copy of points buffer.\n:rtype: Corvantis.TiePoints.Points\n"},
    {"resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pointsResize)), METH_VARARGS | METH_KEYWORDS,
     "resize(count)\n\nResize points list.\n\n:arg count: new point count\n:type count: int\n"},
    {nullptr, nullptr, 0, nullptr},
};

// One point as the edit functions see it: the record together with its covariance, which the set
// stores in a separate array under the same index. The covariance starts as zeros, so a point that
// has no entry in that array reads as a zero matrix.
struct PointValue {
    TiePoints::Point point;
    matrix3x3<float> cov{};
};

// Every access reads the record afresh: proxies keep no state, so two proxies of one index always agree.
PointValue pointOf(PyTiePoint& record) {
    if (!record.points)
        throw null_tie_point_points();
    const TiePoints::Points& points = *record.points;
    // The index was valid when the proxy was made, but a free buffer can shrink afterwards. A
    // proxy for index 5 raises this error after resize(3), and works again once the buffer has
    // grown past 5.
    if (record.index >= points.records.size())
        throw python_index_error("point index out of range");
    PointValue value;
    value.point = points.records[record.index];
    // The covariance array may be shorter than the records, so it gets its own bounds check. With
    // 10 records and 4 covariances, point 2 reads its stored matrix and point 7 the zeros from the
    // initialiser.
    if (record.index < points.covariances.size())
        value.cov = points.covariances[record.index];
    return value;
}

// Writes the whole record back. A change of the selection only recounts it; any other change of the record
// marks the cloud modified, so that a save keeps it. A point without a covariance record keeps none.
void editPoint(PyTiePoint& record, const std::function<void(PointValue&)>& change) {
    // Reading through pointOf also makes the null and bounds checks, which the direct accesses
    // below rely on. The change is applied to this copy, so if it throws, the stored record has
    // not been touched.
    PointValue value = pointOf(record);
    change(value);
    const auto lock = editLock(record.owner);
    TiePoints::Points& points = *record.points;
    TiePoints::Point& stored = points.records[record.index];
    // Kept for the selection count at the end, because the next statements overwrite the stored
    // flags.
    const std::uint32_t before = stored.flags;
    // Moves the new selection bit into the stored flags ahead of the comparison, so that the flags
    // can differ only in their other bits. Take a valid, unselected point being selected: stored
    // goes from Valid to Valid|Selected, equals the new flags, and the edit counts as selection
    // only. If Valid is cleared instead, the flags still differ and the cloud gets marked.
    stored.flags = (stored.flags & ~tie_point_flags::Selected) | (value.point.flags & tie_point_flags::Selected);
    const TiePoints::Point& next = value.point;
    const bool selectionOnly = stored.coord[0] == next.coord[0] && stored.coord[1] == next.coord[1] &&
                               stored.coord[2] == next.coord[2] && stored.coord[3] == next.coord[3] &&
                               stored.flags == next.flags && stored.track_id == next.track_id;
    stored = next;
    if (record.index < points.covariances.size())
        points.covariances[record.index] = value.cov;
    // A free buffer is finished here. The selection total and the modified flag belong to a cloud,
    // and both are reached through the owner.
    if (!record.owner)
        return;
    if (!selectionOnly)
        markEdited(record.owner);
    // The cloud's total is adjusted by the difference, so it matters that the bit really flipped.
    // Setting selected to True twice adds 1 the first time and nothing the second; clearing it
    // then adds -1. Leaving out the comparison would make the total drift with each repeated
    // write. The edit lock is still held at this point.
    const bool wasSelected = (before & tie_point_flags::Selected) != 0;
    if (wasSelected != next.selected())
        record.owner->addSelectedCount(next.selected() ? 1 : -1);
}

// Returns all four homogeneous components, so a script that assigned three numbers reads back
// four, the last being 1. The getters of a point go through pointOf and so raise for a stale index
// instead of reading past the end. The covariance is widened to double element by element, as the
// conversion to Python is done on the double matrix.
CORVANTIS_GETTER(getCoord, PyTiePoint, {
    const TiePoints::Point point = pointOf(record).point;
    return makeVector({point.coord[0], point.coord[1], point.coord[2], point.coord[3]});
})
CORVANTIS_GETTER(getValid, PyTiePoint, return toPython(pointOf(record).point.valid());)
CORVANTIS_GETTER(getSelected, PyTiePoint, return toPython(pointOf(record).point.selected());)
CORVANTIS_GETTER(getTrackId, PyTiePoint, return toPython(pointOf(record).point.track_id);)
CORVANTIS_GETTER(getCov, PyTiePoint, {
    const matrix3x3<float> cov = pointOf(record).cov;
    matrix3x3<double> wide;
    for (std::size_t i = 0; i < 9; ++i)
        wide.data()[i] = cov.data()[i];
    return toPython(wide);
})

template <std::uint32_t Bit>
int setPointFlag(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Python calls a setter with a null value for "del point.valid", so this has to be tested
        // before the conversion looks at the object.
        if (!value)
            throw python_type_error("can't delete attribute");
        bool flag = false;
        fromPython(value, flag);
        editPoint(python::self<PyTiePoint>(object), [&](PointValue& point) {
            // Touches a single bit: OR sets it, AND with the complement clears it, and the other
            // flags keep their state. The instantiations for Valid and Selected share this code,
            // and editPoint works out from the result whether the cloud has to be marked.
            point.point.flags = flag ? (point.point.flags | Bit) : (point.point.flags & ~Bit);
        });
        return 0;
    });
}

// Vectors with a NaN or an infinity are refused whole: nothing is written.
std::vector<double> finiteVector(PyObject* value) {
    // Converts and checks the complete vector before the caller starts an edit, so a bad last
    // component cannot leave the first ones written. The number of components is not judged here,
    // because points take 3 or 4 and projections take 2; the setters test that themselves.
    std::vector<double> values;
    fromPython(value, values);
    for (const double v : values)
        if (!std::isfinite(v))
            throw python_value_error("value is not a number");
    return values;
}

// Homogeneous input is normalised to w = 1; w = 0 (a direction) is kept as it is.
CORVANTIS_SETTER(setCoord, PyTiePoint, {
    std::vector<double> values = finiteVector(value);
    if (values.size() != 3 && values.size() != 4)
        throw python_type_error("expected 3 or 4 component vector");
    if (values.size() == 3) {
        // Three components are an ordinary position, so the weight is filled in as 1 and the
        // vector needs no division.
        values.push_back(1.0);
    } else if (values[3] != 0.0) {
        // The input (2, 4, 6, 2) gives r = 0.5 and is stored as (1, 2, 3, 1). The last component
        // is written as the literal 1.0 instead of being multiplied, so it is exact whatever the
        // rounding of r. The branch condition has already excluded a division by zero.
        const double r = 1.0 / values[3];
        values = {values[0] * r, values[1] * r, values[2] * r, 1.0};
    }
    editPoint(record, [&](PointValue& point) {
        // Storage is single precision, so values may read back slightly different: 0.1 comes back
        // as 0.10000000149011612. The size checks above guarantee that four components are there.
        for (std::size_t a = 0; a < 4; ++a)
            point.point.coord[a] = static_cast<float>(values[a]);
    });
})

CORVANTIS_SETTER(setCov, PyTiePoint, {
    matrix3x3<double> cov;
    fromPython(value, cov);
    editPoint(record, [&](PointValue& point) {
        // Copies the nine elements in flat order. Both matrices come from the same template, so
        // equal positions mean equal elements and nothing is transposed.
        for (std::size_t i = 0; i < 9; ++i)
            point.cov.data()[i] = static_cast<float>(cov.data()[i]);
    });
})

CORVANTIS_SETTER(setTrackId, PyTiePoint, {
    std::uint32_t track = 0;
    fromPython(value, track);
    editPoint(record, [&](PointValue& point) { point.point.track_id = track; });
})

PyGetSetDef pointProperties[] = {
    {"valid", getValid, setPointFlag<tie_point_flags::Valid>, "Point valid flag.\n\n:type: bool", nullptr},
    {"selected", getSelected, setPointFlag<tie_point_flags::Selected>, "Point selection flag.\n\n:type: bool", nullptr},
    {"coord", getCoord, setCoord, "Point coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"cov", getCov, setCov, "Point coordinates covariance matrix.\n\n:type: Corvantis.Matrix", nullptr},
    {"track_id", getTrackId, setTrackId, "Track index.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Tracks ----

PyObject* tracksNew(PyTypeObject* type, PyObject*, PyObject*) {
    // The new buffer has a track set but no owner, so colours written through it stay private to
    // the script until the buffer is assigned to a cloud.
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyTrackList>();
        payload->tracks = std::make_shared<TiePoints::Tracks>();
        return PythonClass<PyTrackList>::wrapAs(type, std::move(payload));
    });
}

// A cloud without a track set still hands out a (bound, empty) buffer: it reads as no tracks.
Py_ssize_t tracksLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const auto& tracks = python::self<PyTrackList>(object).tracks;
        // The colour array defines how many tracks there are; its count is also the limit for the
        // index checks below, so length and item access agree.
        return tracks ? static_cast<Py_ssize_t>(tracks->colors.count()) : Py_ssize_t(0);
    });
}

PyObject* tracksItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyTrackList& list = python::self<PyTrackList>(object);
        // A bound buffer can come without a set or with an empty colour array, and both are ruled
        // out before the index is compared with the count. Negative indices have already had the
        // length added by Python, so one that is still negative lies before the first track.
        if (!list.tracks || list.tracks->colors.empty() || index < 0 ||
            static_cast<std::uint64_t>(index) >= list.tracks->colors.count())
            throw python_index_error("index out of range");
        // As with points, the proxy refers to the shared set by index and carries the owner along.
        // The owner is what later lets a colour write lock and mark the cloud.
        auto track = std::make_unique<PyTrack>();
        track->tracks = list.tracks;
        track->index = static_cast<size_t>(index);
        track->owner = list.owner;
        return python::wrapOrThrow(std::move(track));
    });
}

PyObject* tracksCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const auto& tracks = python::self<PyTrackList>(object).tracks;
        // Copying a missing track set gives a new empty one instead of an error, in contrast to
        // the copies of points and projections. Either way the result has no owner and may be
        // resized.
        return wrapTracks(tracks ? tracks->copy() : std::make_shared<TiePoints::Tracks>(), nullptr, false);
    });
}

PyObject* tracksResize(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        bool parsed = false;
        const std::size_t count = parseCount(args, kwargs, parsed);
        if (!parsed)
            return nullptr;
        PyTrackList& list = python::self<PyTrackList>(object);
        // Tracks go by the flag and not by the owner. Assigning a buffer to a cloud sets the flag,
        // so the same buffer object that could be resized before is refused afterwards.
        requireResizable(list.readOnly, "track");
        if (!list.tracks)
            throw null_tie_point_tracks();
        // Appended tracks are black: the new bytes are zero.
        ColorArray& colors = list.tracks->colors;
        // Colours lie in one flat byte array, so the track count has to be scaled by the size of
        // an element: with 6 bytes per colour, resize(10) leaves 60 bytes. Growing or shrinking by
        // a number that is not a multiple of that size would leave a broken last colour.
        colors.bytes.resize(count * colors.elementByteSize());
        Py_RETURN_NONE;
    });
}

PyMethodDef tracksMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&tracksCopy), METH_NOARGS,
     "copy()\n\nReturns a copy of tracks buffer.\n\n:return: Copy of tracks buffer.\n:rtype: Corvantis.TiePoints.Tracks\n"},
    {"resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tracksResize)), METH_VARARGS | METH_KEYWORDS,
     "resize(count)\n\nResize track list.\n\n:arg count: new track count\n:type count: int\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Common entry of the colour getter and setter. It checks again at the time of access because a
// free buffer may have been shrunk since the proxy was made. The returned reference points into
// the shared set, which the proxy keeps alive through its own pointer.
ColorArray& colorsOf(PyTrack& record) {
    if (!record.tracks)
        throw null_tie_point_tracks();
    ColorArray& colors = record.tracks->colors;
    if (colors.empty() || record.index >= colors.count())
        throw python_index_error("index out of range");
    return colors;
}

// The setter that follows converts and checks the new colour completely before it takes the lock.
// To decide on marking the cloud it compares the element read back from the array with the one
// before, not with the value passed in: storing may convert the value, and a write that leaves the
// stored element the same does not count as an edit.
CORVANTIS_GETTER(getTrackColor, PyTrack, return variantArrayToTuple(colorsOf(record).element(record.index));)

CORVANTIS_SETTER(setTrackColor, PyTrack, {
    Variant color;
    variantArrayFromPython(value, color);
    // The array converter reads anything that is not a number as 0; a colour takes numbers only.
    const python::Ref items(PySequence_Fast(value, "object is not a sequence"));
    if (!items)
        throwPendingPythonError();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        // The item is a borrowed reference that lives as long as the sequence held above, so it
        // must not be released here. Python's bool is a subclass of int, so True and False pass as
        // numbers; strings and None are refused.
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyLong_Check(item) && !PyFloat_Check(item))
            throw python_type_error("invalid value type");
    }
    ColorArray& colors = colorsOf(record);
    const auto lock = editLock(record.owner);
    const Variant before = colors.element(record.index);
    colors.setElement(record.index, color);
    if (!(colors.element(record.index) == before))
        markEdited(record.owner);
})

PyGetSetDef trackProperties[] = {
    {"color", getTrackColor, setTrackColor, "Track color.\n\n:type: tuple[int | float, ...]", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Projections, by camera ----

ProjectionKey projectionKeyOf(PyObject* key) {
    // Builds the key under which the camera's projections are filed. Assignment, deletion and the
    // "in" test go through it and so address the same entry. An object that is not a camera and a
    // camera handle without a camera raise different errors, and after a normal return the camera
    // pointer is known to be set.
    PyCamera* camera = PyCamera::payload(key);
    if (!camera)
        throw python_type_error("invalid key type");
    if (!camera->camera)
        throw null_camera();
    return ProjectionKey{ObjectKey{object_type::Camera, camera->camera->key()}, 1};
}

PyObject* camerasItem(PyObject* object, PyObject* key) {
    return pythonGuardObject([&]() -> PyObject* {
        PyTiePointCameras& record = python::self<PyTiePointCameras>(object);
        // Called for its checks alone, and the key it returns is dropped. Without it, the two
        // dereferences of the camera below could hit a null pointer.
        projectionKeyOf(key);
        PyCamera* camera = PyCamera::payload(key);
        TiePoints::ProjectionsPtr projections;
        // Existence is asked first, and the set is fetched only when the camera has one. The test
        // on the pointer below then covers both a camera without projections and an entry that
        // comes back null.
        if (record.tiePoints->hasCameraProjections(camera->camera->key()))
            projections = record.tiePoints->projectionsOfCamera(*camera->camera);
        if (!projections) {
            // Raises KeyError with the camera object itself as its argument, as a dict does. The
            // error is set directly through the C API, so the function has to return null to
            // report it.
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        // The buffer is a view: its length is fixed, hence the true, but its elements can be
        // edited in place, hence the owner.
        return wrapProjections(std::move(projections), record.tiePoints, true);
    });
}

// The key is checked before the value, so a bad key is reported whatever is assigned.
int camerasAssign(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        PyTiePointCameras& record = python::self<PyTiePointCameras>(object);
        const ProjectionKey projectionKey = projectionKeyOf(key);
        // Python uses this one slot for assignment and for "del projections[camera]"; in the
        // second case the value is null. The branch must come before the payload lookup, which
        // expects an object.
        if (!value) {
            record.tiePoints->removeProjections(projectionKey);
            return 0;
        }
        PyProjectionList* list = PyProjectionList::payload(value);
        if (!list)
            throw python_value_error("expected Projections object");
        // The cloud is given the set itself, and only after that is the buffer bound. If the cloud
        // throws, the script still has a buffer in its former state. Once bound, the buffer
        // refuses to be resized, and its element writes lock and mark this cloud.
        record.tiePoints->setProjections(projectionKey, list->projections);
        list->owner = record.tiePoints;
        list->readOnly = true;
        return 0;
    });
}

int camerasContain(PyObject* object, PyObject* key) {
    return pythonGuard<int>(-1, [&] {
        // A key that is not a camera raises an error here instead of answering False, so "5 in
        // projections" fails while a camera without projections gives False. The -1 given to the
        // guard is the value by which this slot reports an error to Python.
        return python::self<PyTiePointCameras>(object).tiePoints->hasProjections(projectionKeyOf(key)) ? 1 : 0;
    });
}

PyObject* projectionsNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyProjectionList>();
        // Created up front so that the item, copy and resize functions find a set. With no owner,
        // the buffer belongs to the script until it is assigned under a camera.
        payload->projections = std::make_shared<TiePoints::Projections>();
        return PythonClass<PyProjectionList>::wrapAs(type, std::move(payload));
    });
}

Py_ssize_t projectionsLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const auto& projections = python::self<PyProjectionList>(object).projections;
        return projections ? static_cast<Py_ssize_t>(projections->records.size()) : Py_ssize_t(0);
    });
}

PyObject* projectionsItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyProjectionList& list = python::self<PyProjectionList>(object);
        // The same rule as for points: a remaining negative index is out of range, and the error
        // is what ends a Python loop over the buffer.
        if (!list.projections || index < 0 || static_cast<size_t>(index) >= list.projections->records.size())
            throw python_index_error("index out of range");
        auto projection = std::make_unique<PyProjection>();
        // Set, index and owner together make the proxy. Two proxies for one index share the
        // record, so a write through one is seen through the other.
        projection->projections = list.projections;
        projection->index = static_cast<size_t>(index);
        projection->owner = list.owner;
        return python::wrapOrThrow(std::move(projection));
    });
}

PyObject* projectionsCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const auto& projections = python::self<PyProjectionList>(object).projections;
        // Unlike the length, which reads a missing set as 0, copying one is an error.
        if (!projections)
            throw null_tie_point_projections();
        return wrapProjections(projections->copy(), nullptr, false);
    });
}

PyObject* projectionsResize(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        bool parsed = false;
        const std::size_t count = parseCount(args, kwargs, parsed);
        if (!parsed)
            return nullptr;
        PyProjectionList& list = python::self<PyProjectionList>(object);
        requireResizable(list.readOnly, "projection");
        if (!list.projections)
            throw null_tie_point_projections();
        // Records below the new count keep their values, and shrinking drops them from the end.
        // Proxies that pointed at dropped records stay valid objects but raise on their next
        // access.
        list.projections->records.resize(count);
        Py_RETURN_NONE;
    });
}

PyMethodDef projectionsMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&projectionsCopy), METH_NOARGS,
     "copy()\n\nReturns a copy of projections buffer.\n\n:return: Copy of projections buffer.\n"
     ":rtype: Corvantis.TiePoints.Projections\n"},
    {"resize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&projectionsResize)), METH_VARARGS | METH_KEYWORDS,
     "resize(count)\n\nResize projections list.\n\n:arg count: new projections count\n:type count: int\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Returns a copy, so callers can compare and change it freely without touching the stored record.
// The bounds check is made at each access, because the buffer can have shrunk since the proxy was
// created.
TiePoints::Projection projectionOf(PyProjection& record) {
    if (!record.projections)
        throw null_tie_point_projections();
    if (record.index >= record.projections->records.size())
        throw python_index_error("projection index out of range");
    return record.projections->records[record.index];
}

// Writes the whole record back, after the new value was converted in full.
void editProjection(PyProjection& record, const std::function<void(TiePoints::Projection&)>& change) {
    // The checks inside projectionOf cover the direct write below as well. A second copy keeps the
    // old state, since the change works on the first one and the comparison needs both.
    TiePoints::Projection value = projectionOf(record);
    const TiePoints::Projection before = value;
    change(value);
    const auto lock = editLock(record.owner);
    record.projections->records[record.index] = value;
    // The cloud is marked only if a field really changed: writing the size 2.5 over a stored 2.5
    // leaves it unmodified. Projections have no selection flag, so there is no special case as for
    // points. For a free buffer the call does nothing. A field added to the record has to be added
    // to this comparison, or its edits would go unnoticed by a save.
    if (before.coord[0] != value.coord[0] || before.coord[1] != value.coord[1] || before.size != value.size ||
        before.track_id != value.track_id)
        markEdited(record.owner);
}

// The getters read a fresh copy of the record on each call, so a change made through another proxy
// shows up at once. The setters finish converting their value before editProjection is called,
// which keeps a failed conversion from writing anything.
CORVANTIS_GETTER(getProjectionCoord, PyProjection, {
    const TiePoints::Projection projection = projectionOf(record);
    return makeVector({projection.coord[0], projection.coord[1]});
})
CORVANTIS_GETTER(getProjectionSize, PyProjection, return toPython(projectionOf(record).size);)
CORVANTIS_GETTER(getProjectionTrack, PyProjection, return toPython(projectionOf(record).track_id);)

CORVANTIS_SETTER(setProjectionCoord, PyProjection, {
    const std::vector<double> values = finiteVector(value);
    if (values.size() != 2)
        throw python_type_error("expected 2 component vector");
    editProjection(record, [&](TiePoints::Projection& projection) {
        // Both components are replaced in one edit, so the cloud is marked once, and code that
        // holds the edit lock does not see a new x with an old y.
        projection.coord[0] = static_cast<float>(values[0]);
        projection.coord[1] = static_cast<float>(values[1]);
    });
})
CORVANTIS_SETTER(setProjectionSize, PyProjection, {
    float size = 0.0f;
    fromPython(value, size);
    editProjection(record, [&](TiePoints::Projection& projection) { projection.size = size; });
})
CORVANTIS_SETTER(setProjectionTrack, PyProjection, {
    std::uint32_t track = 0;
    fromPython(value, track);
    editProjection(record, [&](TiePoints::Projection& projection) { projection.track_id = track; });
})

PyGetSetDef projectionProperties[] = {
    {"coord", getProjectionCoord, setProjectionCoord, "2D projection coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"size", getProjectionSize, setProjectionSize, "Point size.\n\n:type: float", nullptr},
    {"track_id", getProjectionTrack, setProjectionTrack, "Track index.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives each payload class a plain function with the signature that a dealloc slot expects, so one
// template replaces a written-out function per class.
template <class T>
void deallocOf(PyObject* object) {
    PythonClass<T>::deallocSlot(object);
}

// These three do the same as the template above, spelled out for their classes. The records are
// held through shared pointers, so the end of one Python object does not take them away from a
// cloud, buffer or proxy that still holds the same set.
void tiePointsDealloc(PyObject* object) { PythonClass<PyTiePoints>::deallocSlot(object); }
void listDealloc(PyObject* object) { PythonClass<PyTiePointList>::deallocSlot(object); }
void pointDealloc(PyObject* object) { PythonClass<PyTiePoint>::deallocSlot(object); }

}  // namespace

// Equality is defined by the shared asset, and hashing is switched off explicitly, so hash()
// raises TypeError and a handle cannot be used as a dict key or set member. Scripts may construct
// this type, which gives them an empty cloud. The zero entry ends the list.
PyType_Slot PyTiePoints::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&tiePointsDealloc)},
    {Py_tp_doc, const_cast<char*>("Tie point cloud instance")},
    {Py_tp_new, reinterpret_cast<void*>(&tiePointsNew)},
    {Py_tp_getset, tiePointsProperties},
    {Py_tp_methods, tiePointsMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&tiePointsRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&tiePointsCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {0, nullptr},
};

// Only length and item access by integer are provided. There is no slot for assigning an item, so
// points[0] = p raises TypeError and changes go through the attributes of the element. Slices are
// refused too, because the item slot takes one integer.
PyType_Slot PyTiePointList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&listDealloc)},
    {Py_tp_doc, const_cast<char*>("Collection of 3D points in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&pointsNew)},
    {Py_tp_methods, pointsMethods},
    {Py_sq_length, reinterpret_cast<void*>(&pointsLength)},
    {Py_sq_item, reinterpret_cast<void*>(&pointsItem)},
    {0, nullptr},
};

// Has the same shape as the point buffer: a script can construct it, resize it while it is free,
// and iterate over it through the item slot.
PyType_Slot PyTrackList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTrackList>)},
    {Py_tp_doc, const_cast<char*>("Collection of tracks in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&tracksNew)},
    {Py_tp_methods, tracksMethods},
    {Py_sq_length, reinterpret_cast<void*>(&tracksLength)},
    {Py_sq_item, reinterpret_cast<void*>(&tracksItem)},
    {0, nullptr},
};

// Scripts cannot construct a track, because it means nothing without a set and an index. Proxies
// come from indexing a track buffer, which fills in both.
PyType_Slot PyTrack::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTrack>)},
    {Py_tp_doc, const_cast<char*>("Track in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, trackProperties},
    {0, nullptr},
};

// A mapping keyed by camera and not a sequence: there is no length slot and no item slot by
// position, so Python can neither count nor iterate it. Rejecting construction also upholds an
// invariant: the getter on the cloud handle checks for a null cloud before it makes this object,
// and the mapping functions above use the cloud without a further test.
PyType_Slot PyTiePointCameras::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTiePointCameras>)},
    {Py_tp_doc, const_cast<char*>("Collection of TiePoints.Projections objects indexed by corresponding cameras")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_mp_subscript, reinterpret_cast<void*>(&camerasItem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&camerasAssign)},
    {Py_sq_contains, reinterpret_cast<void*>(&camerasContain)},
    {0, nullptr},
};

// Unlike the mapping that hands it out, this buffer can be constructed by scripts, since a new set
// of projections has to be built somewhere before it is assigned to a camera.
PyType_Slot PyProjectionList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyProjectionList>)},
    {Py_tp_doc, const_cast<char*>("Collection of :class:`Corvantis.TiePoints.Projection` for the camera")},
    {Py_tp_new, reinterpret_cast<void*>(&projectionsNew)},
    {Py_tp_methods, projectionsMethods},
    {Py_sq_length, reinterpret_cast<void*>(&projectionsLength)},
    {Py_sq_item, reinterpret_cast<void*>(&projectionsItem)},
    {0, nullptr},
};

// Instances come from indexing a projection buffer, so their set and index are filled in by the
// item function after its bounds check.
PyType_Slot PyProjection::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyProjection>)},
    {Py_tp_doc, const_cast<char*>("Projection of the 3D point on the photo")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, projectionProperties},
    {0, nullptr},
};

// Like the other element types it cannot be constructed, and it has no copy method either: keeping
// a point object does not preserve its values, since each attribute read goes back to the shared
// record.
PyType_Slot PyTiePoint::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&pointDealloc)},
    {Py_tp_doc, const_cast<char*>("3D point in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, pointProperties},
    {0, nullptr},
};
