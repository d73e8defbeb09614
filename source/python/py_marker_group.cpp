// The `MarkerGroup` class: a named group of a chunk's markers.

#include "document/marker_group.h"
#include "python/api_classes.h"
#include "python/py_group_slots.h"

namespace {

// Presents marker groups to scripts through the shared GroupSlots template, leaving only the texts
// and tables to define here. The class name and the null message are template arguments, so they
// have to be named constant arrays; string literals are not allowed there. The key has no setter
// and is read-only, while label and selection can be changed.
constexpr char kName[] = "MarkerGroup";
constexpr char kNull[] = "Null marker group";
using Slots = python::GroupSlots<PyMarkerGroup, kName, kNull>;

PyGetSetDef properties[] = {
    {"key", &Slots::getKey, nullptr, "Marker group identifier.\n\n:type: int", nullptr},
    {"label", &Slots::getLabel, &Slots::setLabel, "Marker group label.\n\n:type: str", nullptr},
    {"selected", &Slots::getSelected, &Slots::setSelected, "Current selection state.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyMarkerGroup>::deallocSlot(object); }

}  // namespace

// Scripts cannot construct a group; wrapMarkerGroup makes the objects. Hash and comparison are set
// together because Python does not inherit hashing for a type that defines only comparison.
PyType_Slot PyMarkerGroup::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("MarkerGroup objects define groups of multiple markers. The grouping is established by\n"
                                  "assignment of a MarkerGroup instance to the Marker.group attribute of participating markers.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, properties},
    {Py_tp_repr, reinterpret_cast<void*>(&Slots::repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&Slots::hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&Slots::compare)},
    {Py_nb_int, reinterpret_cast<void*>(&Slots::toInt)},
    {0, nullptr},
};

namespace python {

PyObject* wrapMarkerGroup(const std::shared_ptr<MarkerGroup>& group) { return wrapGroupObject<PyMarkerGroup>(group); }

}  // namespace python
