// `Geoid`: read access to one geodetic grid the coordinate engine loaded, as the document and the coordinate
// system class list them.

#include "crs/geodetic_grid.h"
#include "python/api_classes.h"
#include "python/scripting_payloads.h"

namespace {

// Gives a record without a grid an empty one and stores it there, so every getter below can
// dereference the result and later reads see the same grid.
GeodeticGrid& gridOf(PyGeoid& record) {
    if (!record.grid)
        record.grid = std::make_shared<GeodeticGrid>();
    return *record.grid;
}

// The datum of the grid's height system; a compound target carries it in its vertical part.
const Datum& verticalDatum(const GeodeticGrid& grid) {
    const CoordinateSystem& target = grid.targetCrs;
    // A target that is not compound is itself taken as the height system, so its own datum
    // answers.
    return target.kind == CrsCompound ? target.verticalOrEmpty().datum : target.datum;
}

PyObject* coordinateSystemObject(const CoordinateSystem& crs) {
    return python::wrapOrThrow(std::make_unique<PyCoordinateSystem>(crs));
}

// Name and authority come from the vertical datum, not from the path. Width and height are those
// of the first level, or 0 for a grid with no levels, such as one made by gridOf.
CORVANTIS_GETTER(getPath, PyGeoid, return toPython(gridOf(record).path);)
CORVANTIS_GETTER(getName, PyGeoid, return toPython(verticalDatum(gridOf(record)).name);)
CORVANTIS_GETTER(getAuthority, PyGeoid, return toPython(verticalDatum(gridOf(record)).authority);)
CORVANTIS_GETTER(getHorizontal, PyGeoid, return coordinateSystemObject(gridOf(record).crs);)
CORVANTIS_GETTER(getVertical, PyGeoid, return coordinateSystemObject(gridOf(record).targetCrs);)
CORVANTIS_GETTER(getWidth, PyGeoid, {
    const GeodeticGrid& grid = gridOf(record);
    return toPython(grid.levels.empty() ? std::uint64_t(0) : grid.levels.front().columns);
})
CORVANTIS_GETTER(getHeight, PyGeoid, {
    const GeodeticGrid& grid = gridOf(record);
    return toPython(grid.levels.empty() ? std::uint64_t(0) : grid.levels.front().rows);
})

PyObject* geoidRepr(PyObject* object) {
    return pythonGuardObject([&] {
        return toPython("<Geoid '" + verticalDatum(gridOf(python::self<PyGeoid>(object))).name + "'>");
    });
}

// Constructor arguments are ignored; the new object starts with an empty grid of its own.
PyObject* geoidNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyGeoid>();
        payload->grid = std::make_shared<GeodeticGrid>();
        return PythonClass<PyGeoid>::wrapAs(type, std::move(payload));
    });
}

// Null setters make all the properties read-only from Python, and the all-null entry ends the
// table.
PyGetSetDef geoidProperties[] = {
    {"path", getPath, nullptr, "Path to geoid file.\n\n:type: str", nullptr},
    {"name", getName, nullptr, "Geoid name.\n\n:type: str", nullptr},
    {"authority", getAuthority, nullptr, "Geoid authority.\n\n:type: str", nullptr},
    {"horz_crs", getHorizontal, nullptr, "Horizontal coordinate system.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"vert_crs", getVertical, nullptr, "Vertical coordinate system.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"width", getWidth, nullptr, "Geoid width.\n\n:type: int", nullptr},
    {"height", getHeight, nullptr, "Geoid height.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void geoidDealloc(PyObject* object) { PythonClass<PyGeoid>::deallocSlot(object); }

}  // namespace

PyType_Slot PyGeoid::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&geoidDealloc)},
    {Py_tp_doc, const_cast<char*>("Geoid attributes.")},
    {Py_tp_new, reinterpret_cast<void*>(&geoidNew)},
    {Py_tp_getset, geoidProperties},
    {Py_tp_repr, reinterpret_cast<void*>(&geoidRepr)},
    {0, nullptr},
};

namespace python {

// Null grids and grids without a path are left out, so positions in the list need not match those
// in the vector: null, a grid without a path and one with a path give a list of one. Each item
// shares its grid with the caller instead of copying it.
PyObject* wrapGeoids(const std::vector<std::shared_ptr<GeodeticGrid>>& grids) {
    python::Ref list(PyList_New(0));
    if (!list)
        throwPendingPythonError();
    for (const auto& grid : grids) {
        if (!grid || grid->path.empty())
            continue;
        auto payload = std::make_unique<PyGeoid>();
        payload->grid = grid;
        // PyList_Append takes its own reference, so this one is dropped at the end of each pass.
        python::Ref item(wrapOrThrow(std::move(payload)));
        if (PyList_Append(list.get(), item.get()) != 0)
            throwPendingPythonError();
    }
    // Hands the list to the caller; on an earlier throw the Ref would have freed it.
    return list.release();
}

}  // namespace python
