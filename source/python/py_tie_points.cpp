// The `TiePoints` class with its point list and points. A point list is a snapshot of the points when the
// list was read: the payload it holds stays valid and unchanged when the tie points are edited.

#include "document/frame.h"
#include "document/tie_points.h"
#include "document/camera.h"
#include "python/api_classes.h"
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

PyGetSetDef tiePointsProperties[] = {
    {"points", getPoints, nullptr, "List of points.\n\n:type: Corvantis.TiePoints.Points", nullptr},
    {"track_count", getTrackCount, nullptr, "Number of tracks.\n\n:type: int", nullptr},
    {"tracks", getTracks, nullptr, "List of tracks.\n\n:type: Corvantis.TiePoints.Tracks", nullptr},
    {"projections", getProjections, nullptr, "Point projections for each photo.\n\n:type: Corvantis.TiePoints.Projections", nullptr},
    {"meta", getTiePointsMeta, nullptr, "Tie points meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"modified", getModified, nullptr, "Modified flag.\n\n:type: bool", nullptr},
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

PyGetSetDef pointProperties[] = {
    {"coord", getCoord, nullptr, "Point coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"valid", getValid, nullptr, "Point valid flag.\n\n:type: bool", nullptr},
    {"selected", getSelected, nullptr, "Point selection flag.\n\n:type: bool", nullptr},
    {"track_id", getTrackId, nullptr, "Track index.\n\n:type: int", nullptr},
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
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, tiePointsProperties},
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
