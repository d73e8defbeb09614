// The `TiePoints` class with its point list and points. A point list is a snapshot of the points when the
// list was read: the payload it holds stays valid and unchanged when the tie points are edited.

#include <cmath>
#include <functional>

#include "document/frame.h"
#include "document/tie_points.h"
#include "document/camera.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/py_handler.h"
#include "python/python_enum.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "python/variant_python.h"

namespace {

TiePoints& tiePointsOf(PyTiePoints& record) {
    if (!record.tiePoints)
        throw std::runtime_error("Null tie points");
    return *record.tiePoints;
}

CORVANTIS_GETTER(getPoints, PyTiePoints, {
    TiePoints::PointsPtr points = tiePointsOf(record).points();
    if (!points)
        Py_RETURN_NONE;
    auto payload = std::make_unique<PyTiePointList>();
    payload->tiePoints = record.tiePoints;
    payload->points = std::move(points);
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getTracks, PyTiePoints, {
    auto payload = std::make_unique<PyTrackList>();
    payload->tracks = tiePointsOf(record).tracks();
    return python::wrapOrThrow(std::move(payload));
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
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyTiePoints>();
        payload->tiePoints = std::make_shared<TiePoints>();
        return PythonClass<PyTiePoints>::wrapAs(type, std::move(payload));
    });
}

PyObject* tiePointsRepr(PyObject* object) {
    return pythonGuardObject([&] {
        const TiePoints::PointsPtr points = tiePointsOf(python::self<PyTiePoints>(object)).points();
        return toPython("<TiePoints '" + std::to_string(points ? points->records.size() : 0) + " points'>");
    });
}

// Handles are equal when they share one asset; the class has no hash.
PyObject* tiePointsCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyTiePoints* left = PyTiePoints::payload(a);
        PyTiePoints* right = PyTiePoints::payload(b);
        if (!left || !right)
            Py_RETURN_NOTIMPLEMENTED;
        const std::less<const TiePoints*> before;
        const TiePoints* x = left->tiePoints.get();
        const TiePoints* y = right->tiePoints.get();
        switch (op) {
            case Py_EQ: return toPython(x == y);
            case Py_NE: return toPython(x != y);
            case Py_LT: return toPython(before(x, y));
            case Py_LE: return toPython(!before(y, x));
            case Py_GT: return toPython(before(y, x));
            default: return toPython(!before(x, y));
        }
    });
}

PyObject* tiePointsCopy(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"keypoints", nullptr};
        int keypoints = 1;
        if (!parseArguments(args, kwargs, "|i", keywords, &keypoints))
            return nullptr;
        TiePoints& tiePoints = tiePointsOf(python::self<PyTiePoints>(object));
        auto payload = std::make_unique<PyTiePoints>();
        const ProgressCallback quiet;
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
        const std::shared_ptr<TiePoints> tiePoints = python::self<PyTiePoints>(object).tiePoints;
        tiePointsOf(python::self<PyTiePoints>(object));
        runWithPythonProgress(currentHandler(), [&](const ProgressCallback& callback) { tiePoints->update(callback); },
                              progress);
        tiePoints->notifyChanged(0);
        Py_RETURN_NONE;
    });
}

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
        if (points && points->countSelected() > 0)
            tiePoints.cropSelectedTracks();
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
        fromPython(originObject, origin);
        fromPython(targetObject, target);
        const std::shared_ptr<TiePoints> tiePoints = python::self<PyTiePoints>(object).tiePoints;
        tiePointsOf(python::self<PyTiePoints>(object));
        vector3<double> found;
        bool hit = false;
        {
            python::GilRelease release;
            hit = tiePoints->pickPoint(vector3<double>(origin.x, origin.y, origin.z),
                                       vector3<double>(target.x, target.y, target.z), found, false, endpoints);
        }
        if (!hit)
            Py_RETURN_NONE;
        return makeVector({found.x, found.y, found.z});
    });
}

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
    {"pickPoint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tiePointsPick)), METH_VARARGS | METH_KEYWORDS,
     "pickPoint(origin, target, endpoints=1)\n\nReturns ray intersection with the tie point cloud (point on the ray "
     "nearest to some point).\n\n:arg origin: Ray origin.\n:type origin: Corvantis.Vector\n"
     ":arg target: Point on the ray.\n:type target: Corvantis.Vector\n"
     ":arg endpoints: Number of endpoints to check for (0 - line, 1 - ray, 2 - segment).\n:type endpoints: int\n"
     ":return: Coordinates of the intersection point.\n:rtype: Corvantis.Vector\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tiePointsProperties[] = {
    {"points", getPoints, nullptr, "List of points.\n\n:type: Corvantis.TiePoints.Points", nullptr},
    {"track_count", getTrackCount, nullptr, "Number of tracks.\n\n:type: int", nullptr},
    {"tracks", getTracks, nullptr, "List of tracks.\n\n:type: Corvantis.TiePoints.Tracks", nullptr},
    {"projections", getProjections, nullptr, "Point projections for each photo.\n\n:type: Corvantis.TiePoints.Projections", nullptr},
    {"meta", getTiePointsMeta, nullptr, "Tie points meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"modified", getModified, nullptr, "Modified flag.\n\n:type: bool", nullptr},
    {"bands", getBands, setBands, "List of color bands.\n\n:type: list[str]", nullptr},
    {"data_type", getDataType, setDataType, "Data type used to store color values.\n\n:type: Corvantis.DataType", nullptr},
    {"__path", getPath, nullptr, "Path to tie points file.\n\n:type: str", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Py_ssize_t pointsLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const auto& points = python::self<PyTiePointList>(object).points;
        return points ? static_cast<Py_ssize_t>(points->records.size()) : Py_ssize_t(0);
    });
}

PyObject* pointsItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyTiePointList& list = python::self<PyTiePointList>(object);
        if (!list.points || index < 0 || static_cast<size_t>(index) >= list.points->records.size())
            throw python_index_error("list index out of range");
        auto point = std::make_unique<PyTiePoint>();
        point->points = list.points;
        point->index = static_cast<size_t>(index);
        point->owner = list.tiePoints;
        return python::wrapOrThrow(std::move(point));
    });
}

const TiePoints::Point& pointOf(PyTiePoint& record) {
    if (!record.points || record.index >= record.points->records.size())
        throw python_index_error("list index out of range");
    return record.points->records[record.index];
}

CORVANTIS_GETTER(getCoord, PyTiePoint, {
    const TiePoints::Point& point = pointOf(record);
    return makeVector({point.coord[0], point.coord[1], point.coord[2], point.coord[3]});
})
CORVANTIS_GETTER(getValid, PyTiePoint, return toPython(pointOf(record).valid());)
CORVANTIS_GETTER(getSelected, PyTiePoint, return toPython(pointOf(record).selected());)
CORVANTIS_GETTER(getTrackId, PyTiePoint, return toPython(static_cast<std::int32_t>(pointOf(record).track_id));)

// Writes go into the live set of a bound list. A change of the selection only recounts it; any other change
// marks the cloud modified, so that a save keeps it.
void editPoint(PyTiePoint& record, const std::function<void(TiePoints::Point&)>& change) {
    pointOf(record);
    TiePoints::Point& point = record.points->records[record.index];
    const TiePoints::Point before = point;
    change(point);
    if (!record.owner)
        return;
    const bool wasSelected = before.selected(), isSelected = point.selected();
    const bool same = before.coord[0] == point.coord[0] && before.coord[1] == point.coord[1] &&
                      before.coord[2] == point.coord[2] && before.coord[3] == point.coord[3] &&
                      (before.flags & ~tie_point_flags::Selected) == (point.flags & ~tie_point_flags::Selected) &&
                      before.track_id == point.track_id;
    if (!same) {
        record.owner->setModified(true, 0);
        record.owner->notifyChanged(0);
    }
    if (wasSelected != isSelected)
        record.owner->addSelectedCount(isSelected ? 1 : -1);
}

template <std::uint32_t Bit>
int setPointFlag(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        bool flag = false;
        fromPython(value, flag);
        editPoint(python::self<PyTiePoint>(object), [&](TiePoints::Point& point) {
            point.flags = flag ? (point.flags | Bit) : (point.flags & ~Bit);
        });
        return 0;
    });
}

CORVANTIS_SETTER(setCoord, PyTiePoint, {
    std::vector<double> values;
    fromPython(value, values);
    if (values.size() != 3 && values.size() != 4)
        throw python_type_error("expected 3 or 4 component vector");
    for (const double v : values)
        if (!std::isfinite(v))
            throw python_value_error("value is not a number");
    editPoint(record, [&](TiePoints::Point& point) {
        for (std::size_t a = 0; a < 4; ++a)
            point.coord[a] = a < values.size() ? float(values[a]) : 1.0f;
    });
})

CORVANTIS_SETTER(setTrackId, PyTiePoint, {
    std::uint32_t track = 0;
    fromPython(value, track);
    editPoint(record, [&](TiePoints::Point& point) { point.track_id = track; });
})

PyGetSetDef pointProperties[] = {
    {"coord", getCoord, setCoord, "Point coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"valid", getValid, setPointFlag<tie_point_flags::Valid>, "Point valid flag.\n\n:type: bool", nullptr},
    {"selected", getSelected, setPointFlag<tie_point_flags::Selected>, "Point selection flag.\n\n:type: bool", nullptr},
    {"track_id", getTrackId, setTrackId, "Track index.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Tracks ----

Py_ssize_t tracksLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const auto& tracks = python::self<PyTrackList>(object).tracks;
        return tracks ? static_cast<Py_ssize_t>(tracks->colors.count()) : Py_ssize_t(0);
    });
}

PyObject* tracksItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        PyTrackList& list = python::self<PyTrackList>(object);
        if (!list.tracks || index < 0 || static_cast<std::uint64_t>(index) >= list.tracks->colors.count())
            throw python_index_error("list index out of range");
        auto track = std::make_unique<PyTrack>();
        track->tracks = list.tracks;
        track->index = static_cast<size_t>(index);
        return python::wrapOrThrow(std::move(track));
    });
}

CORVANTIS_GETTER(getTrackColor, PyTrack, {
    if (!record.tracks || record.index >= record.tracks->colors.count())
        throw python_index_error("list index out of range");
    return variantArrayToTuple(record.tracks->colors.element(record.index));
})

PyGetSetDef trackProperties[] = {
    {"color", getTrackColor, nullptr, "Track color.\n\n:type: tuple[int, ...]", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Projections, by camera ----

PyObject* camerasItem(PyObject* object, PyObject* key) {
    return pythonGuardObject([&]() -> PyObject* {
        PyTiePointCameras& record = python::self<PyTiePointCameras>(object);
        PyCamera* camera = PyCamera::payload(key);
        if (!camera || !camera->camera)
            python::throwExpected(PyCamera::typeObject);
        if (!record.tiePoints->hasCameraProjections(camera->camera->key()))
            Py_RETURN_NONE;
        auto payload = std::make_unique<PyProjectionList>();
        payload->projections = record.tiePoints->projectionsOfCamera(*camera->camera);
        if (!payload->projections)
            Py_RETURN_NONE;
        return python::wrapOrThrow(std::move(payload));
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
        if (!list.projections || index < 0 || static_cast<size_t>(index) >= list.projections->records.size())
            throw python_index_error("list index out of range");
        auto projection = std::make_unique<PyProjection>();
        projection->projections = list.projections;
        projection->index = static_cast<size_t>(index);
        return python::wrapOrThrow(std::move(projection));
    });
}

const TiePoints::Projection& projectionOf(PyProjection& record) {
    if (!record.projections || record.index >= record.projections->records.size())
        throw python_index_error("list index out of range");
    return record.projections->records[record.index];
}

CORVANTIS_GETTER(getProjectionCoord, PyProjection, {
    const TiePoints::Projection& projection = projectionOf(record);
    return makeVector({projection.coord[0], projection.coord[1]});
})
CORVANTIS_GETTER(getProjectionSize, PyProjection, return toPython(projectionOf(record).size);)
CORVANTIS_GETTER(getProjectionTrack, PyProjection, return toPython(static_cast<std::int32_t>(projectionOf(record).track_id));)

PyGetSetDef projectionProperties[] = {
    {"coord", getProjectionCoord, nullptr, "Projection coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"size", getProjectionSize, nullptr, "Projection size.\n\n:type: float", nullptr},
    {"track_id", getProjectionTrack, nullptr, "Track index.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class T>
void deallocOf(PyObject* object) {
    PythonClass<T>::deallocSlot(object);
}

void tiePointsDealloc(PyObject* object) { PythonClass<PyTiePoints>::deallocSlot(object); }
void listDealloc(PyObject* object) { PythonClass<PyTiePointList>::deallocSlot(object); }
void pointDealloc(PyObject* object) { PythonClass<PyTiePoint>::deallocSlot(object); }

}  // namespace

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

PyType_Slot PyTiePointList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&listDealloc)},
    {Py_tp_doc, const_cast<char*>("Collection of 3D points in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_sq_length, reinterpret_cast<void*>(&pointsLength)},
    {Py_sq_item, reinterpret_cast<void*>(&pointsItem)},
    {0, nullptr},
};

PyType_Slot PyTrackList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTrackList>)},
    {Py_tp_doc, const_cast<char*>("Collection of tracks in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_sq_length, reinterpret_cast<void*>(&tracksLength)},
    {Py_sq_item, reinterpret_cast<void*>(&tracksItem)},
    {0, nullptr},
};

PyType_Slot PyTrack::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTrack>)},
    {Py_tp_doc, const_cast<char*>("Track in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, trackProperties},
    {0, nullptr},
};

PyType_Slot PyTiePointCameras::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyTiePointCameras>)},
    {Py_tp_doc, const_cast<char*>("Collection of TiePoints.Projections objects indexed by corresponding cameras")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_mp_subscript, reinterpret_cast<void*>(&camerasItem)},
    {0, nullptr},
};

PyType_Slot PyProjectionList::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyProjectionList>)},
    {Py_tp_doc, const_cast<char*>("Collection of TiePoints.Projection for the camera")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_sq_length, reinterpret_cast<void*>(&projectionsLength)},
    {Py_sq_item, reinterpret_cast<void*>(&projectionsItem)},
    {0, nullptr},
};

PyType_Slot PyProjection::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&deallocOf<PyProjection>)},
    {Py_tp_doc, const_cast<char*>("Projection of the 3D point on the photo")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, projectionProperties},
    {0, nullptr},
};

PyType_Slot PyTiePoint::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&pointDealloc)},
    {Py_tp_doc, const_cast<char*>("3D point in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, pointProperties},
    {0, nullptr},
};
