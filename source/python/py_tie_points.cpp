// The `TiePoints` class with its point list and points. A point list is a snapshot of the points when the
// list was read: the payload it holds stays valid and unchanged when the tie points are edited.

#include "document/frame.h"
#include "document/tie_points.h"
#include "python/api_classes.h"

namespace {

TiePoints& tiePointsOf(PyTiePoints& record) {
    if (!record.tiePoints)
        throw std::runtime_error("Null tie points");
    return *record.tiePoints;
}

CORVANTIS_GETTER(getPoints, PyTiePoints, {
    auto payload = std::make_unique<PyTiePointList>();
    payload->tiePoints = record.tiePoints;
    payload->points = tiePointsOf(record).points();
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getTrackCount, PyTiePoints, return toPython(static_cast<std::uint64_t>(tiePointsOf(record).trackCount()));)

PyGetSetDef tiePointsProperties[] = {
    {"points", getPoints, nullptr, "List of points.\n\n:type: Corvantis.TiePoints.Points", nullptr},
    {"track_count", getTrackCount, nullptr, "Number of tracks.\n\n:type: int", nullptr},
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

PyType_Slot PyTiePoint::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&pointDealloc)},
    {Py_tp_doc, const_cast<char*>("3D point in the tie point cloud")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, pointProperties},
    {0, nullptr},
};
