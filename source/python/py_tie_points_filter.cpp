// `TiePoints.Filter`: grades the points of a tie point cloud by one criterion and selects or removes those
// beyond a threshold, through the tie point cleaning task's own filter.

#include "document/tie_points.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/py_handler.h"
#include "python/python_enum.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "tasks/camera/task_clean_tie_points.h"

// Gives scripts a filter object that holds one cleaning task together with the source it last
// graded. A script creates it empty, calls init with a cloud or a chunk and a criterion, then
// reads the grades or applies a threshold. The getters read straight from the task, so they show
// what its latest grading left there. The chunk and frame pointers link init to a later removal:
// init fills one and clears the other, and the removal grades again from whichever is set.
class PyTiePointsFilter : public PythonClass<PyTiePointsFilter> {
public:
    TaskCleanTiePoints filter;
    // What the last init graded, so that a removal can grade what is left.
    std::shared_ptr<Chunk> chunk;
    // Set when init was given a TiePoints object and null when it was given a Chunk, so at most
    // one of the two pointers is non-null. Both stay null until an init has completed.
    std::shared_ptr<Frame> frame;
    static PyType_Slot typeSlots[];
};

namespace {

// The value of filter.criterion() for which the grades are integers: the getters then read
// counts(), minCount() and maxCount() instead of the floating point members.
constexpr std::int32_t kImageCount = 2;

PythonEnum& criterionEnum() { return scriptingEnum("TiePoints.Filter.Criterion"); }

// Ignores its arguments. The object starts without a source, and grading waits for the script's
// call to init, which is an ordinary method and not __init__.
PyObject* newFilter(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject(
        [&] { return PythonClass<PyTiePointsFilter>::wrapAs(type, std::make_unique<PyTiePointsFilter>()); });
}

PyObject* filterInit(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"points", "criterion", "progress", nullptr};
        PyObject* points = nullptr;
        PyObject* criterion = nullptr;
        PyObject* progress = nullptr;
        PyTypeObject* criterionType = criterionEnum().type();
        // The points argument is parsed as a plain object because two types are allowed; the
        // payload lookups below tell them apart. The O! code consumes two arguments, the required
        // type and then the destination, so criterionType has to stand directly before &criterion.
        if (!parseArguments(args, kwargs, "OO!|O", keywords, &points, criterionType, &criterion, &progress))
            return nullptr;
        const std::int32_t value = criterionEnum().toInt(criterion);
        PyTiePointsFilter& record = python::self<PyTiePointsFilter>(object);
        TaskCleanTiePoints& filter = record.filter;
        PyTiePoints* cloud = PyTiePoints::payload(points);
        // The chunk lookup runs only when points is not a TiePoints object. A TiePoints object
        // whose inner pointer is null therefore matches neither branch and ends in the error.
        PyChunk* chunk = cloud ? nullptr : PyChunk::payload(points);
        if (cloud && cloud->tiePoints) {
            // A cloud is graded through its frame. The local shared pointer keeps that frame alive
            // during the run, in which the progress callback can execute script code.
            std::shared_ptr<Frame> frame = cloud->tiePoints->frame();
            runWithPythonProgress(
                currentHandler(), [&](const ProgressCallback& callback) { filter.init(frame, value, callback); }, progress);
            // The source is recorded only once the run has returned, so an exception from it
            // leaves both pointers as they were.
            record.chunk.reset();
            record.frame = frame;
        } else if (chunk && chunk->chunk) {
            const std::shared_ptr<Chunk> target = chunk->chunk;
            runWithPythonProgress(
                currentHandler(), [&](const ProgressCallback& callback) { filter.init(target, value, callback); }, progress);
            record.chunk = target;
            record.frame.reset();
        } else {
            python::throwExpected(PyChunk::typeObject);
        }
        Py_RETURN_NONE;
    });
}

// One body serves selectPoints and removePoints. The task's member function is a template
// argument, so each instantiation keeps the signature that a method table entry needs.
template <void (TaskCleanTiePoints::*Apply)(double)>
PyObject* filterThreshold(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"threshold", nullptr};
        double threshold = 0;
        if (!parseArguments(args, kwargs, "d", keywords, &threshold))
            return nullptr;
        PyTiePointsFilter& record = python::self<PyTiePointsFilter>(object);
        (record.filter.*Apply)(threshold);
        // Grades of removed points would otherwise stay in the values and the range.
        if (Apply == &TaskCleanTiePoints::removePoints) {
            // The criterion is read from the task before init runs again, so the second grading
            // uses the one the script chose. The empty callback means this pass reports no
            // progress. Without a recorded source nothing is graded again.
            const std::int32_t criterion = record.filter.criterion();
            if (record.chunk)
                record.filter.init(record.chunk, criterion, ProgressCallback());
            else if (record.frame)
                record.filter.init(record.frame, criterion, ProgressCallback());
        }
        Py_RETURN_NONE;
    });
}

// Leaves the recorded source in place, so a later removePoints can still grade again without a new
// init.
PyObject* filterReset(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        python::self<PyTiePointsFilter>(object).filter.resetSelection();
        Py_RETURN_NONE;
    });
}

// Image counts are whole numbers; every other criterion grades with floats.
CORVANTIS_GETTER(getValues, PyTiePointsFilter, {
    const TaskCleanTiePoints& filter = record.filter;
    python::Ref list(PyList_New(0));
    if (!list)
        return nullptr;
    const bool counts = filter.criterion() == kImageCount;
    const std::size_t n = counts ? filter.counts().size() : filter.values().size();
    for (std::size_t i = 0; i < n; ++i) {
        // PyList_Append takes its own reference, so the item's holder still has to release the
        // first one. If a conversion or an append fails, the partly filled list is dropped and the
        // Python error stands.
        python::Ref item(counts ? toPython(filter.counts()[i]) : toPython(filter.values()[i]));
        if (!item || PyList_Append(list.get(), item.get()) != 0)
            return nullptr;
    }
    return list.release();
})
CORVANTIS_GETTER(getMinValue, PyTiePointsFilter, {
    const TaskCleanTiePoints& filter = record.filter;
    return filter.criterion() == kImageCount ? toPython(filter.minCount()) : toPython(filter.minValue());
})
CORVANTIS_GETTER(getMaxValue, PyTiePointsFilter, {
    const TaskCleanTiePoints& filter = record.filter;
    return filter.criterion() == kImageCount ? toPython(filter.maxCount()) : toPython(filter.maxValue());
})

PyMethodDef methods[] = {
    {"init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&filterInit)), METH_VARARGS | METH_KEYWORDS,
     "init(points, criterion, progress)\n\nInitialize tie points filter based on specified criterion.\n\n"
     ":arg points: Tie points to filter.\n:type points: Corvantis.TiePoints | Corvantis.Chunk\n"
     ":arg criterion: Point filter criterion.\n:type criterion: Corvantis.TiePoints.Filter.Criterion\n"
     ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n"},
    {"selectPoints", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&filterThreshold<&TaskCleanTiePoints::selectPoints>)),
     METH_VARARGS | METH_KEYWORDS,
     "selectPoints(threshold)\n\nSelect points based on specified threshold.\n\n"
     ":arg threshold: Criterion threshold.\n:type threshold: float\n"},
    {"removePoints", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&filterThreshold<&TaskCleanTiePoints::removePoints>)),
     METH_VARARGS | METH_KEYWORDS,
     "removePoints(threshold)\n\nRemove points based on specified threshold.\n\n"
     ":arg threshold: Criterion threshold.\n:type threshold: float\n"},
    {"resetSelection", reinterpret_cast<PyCFunction>(&filterReset), METH_NOARGS,
     "resetSelection()\n\nReset previously made selection.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make all three read-only. Reading values builds a new list each time, so a
// script that loops over it should keep the list in a variable.
PyGetSetDef properties[] = {
    {"values", getValues, nullptr, "List of values.\n\n:type: list[int] | list[float]", nullptr},
    {"min_value", getMinValue, nullptr, "Minimum value.\n\n:type: int | float", nullptr},
    {"max_value", getMaxValue, nullptr, "Maximum value.\n\n:type: int | float", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyTiePointsFilter>::deallocSlot(object); }

}  // namespace

PyType_Slot PyTiePointsFilter::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "Tie point cloud filter\n\nThe following example selects all tie points from the active chunk "
                    "that have reprojection error higher than defined threshold::\n\n"
                    "    >>> chunk = Corvantis.app.document.chunk\n"
                    "    >>> threshold = 0.5\n"
                    "    >>> f = Corvantis.TiePoints.Filter()\n"
                    "    >>> f.init(chunk, criterion = Corvantis.TiePoints.Filter.ReprojectionError)\n"
                    "    >>> f.selectPoints(threshold)\n")},
    {Py_tp_new, reinterpret_cast<void*>(&newFilter)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

bool registerTiePointsFilter(const char* name, PyObject* owner) {
    return PythonClass<PyTiePointsFilter>::registerType(name, owner);
}
