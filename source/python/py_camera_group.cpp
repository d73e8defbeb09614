// The `CameraGroup` class: a folder of cameras, or a station whose cameras share one projection centre.

#include "document/camera_group.h"
#include "python/api_classes.h"
#include "python/py_group_slots.h"
#include "python/enumeration_table.h"
#include "python/python_enum.h"

#include <functional>

namespace {

constexpr char kName[] = "CameraGroup";
// A template argument can be a named array with static storage but not a string literal, hence the
// two constants.
constexpr char kNull[] = "Null camera group";
using Slots = python::GroupSlots<PyCameraGroup, kName, kNull>;

// Setting the type it already has still announces a change, as the group itself does.
PyObject* getType(PyObject* object, void*) {
    return pythonGuardObject([&] { return scriptingEnum("CameraGroup.Type").fromInt(Slots::of(object).type()); });
}
int setType(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Python calls a setter with a null value for `del group.type`, so this test has to come
        // before toInt reads it.
        if (!value)
            throw python_type_error("can't delete attribute");
        Slots::of(object).setType(scriptingEnum("CameraGroup.Type").toInt(value));
        return 0;
    });
}

// An entry with nullptr as its setter is read-only: assigning to `key` raises AttributeError in
// Python. The all-null entry ends the table.
PyGetSetDef properties[] = {
    {"key", &Slots::getKey, nullptr, "Camera group identifier.\n\n:type: int", nullptr},
    {"type", getType, setType, "Camera group type.\n\n:type: Corvantis.CameraGroup.Type", nullptr},
    {"label", &Slots::getLabel, &Slots::setLabel, "Camera group label.\n\n:type: str", nullptr},
    {"selected", &Slots::getSelected, &Slots::setSelected, "Current selection state.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyCameraGroup>::deallocSlot(object); }

}  // namespace

PyType_Slot PyCameraGroup::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "CameraGroup objects define groups of multiple cameras. The grouping is established by assignment "
                    "of a CameraGroup instance to the Camera.group attribute of participating cameras.\n\n"
                    "The type attribute of CameraGroup instances defines the effect of such grouping on camera "
                    "alignment results and can be set to Folder (no effect) or Station (coincident projection centers).")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, properties},
    {Py_tp_repr, reinterpret_cast<void*>(&Slots::repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&Slots::hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&Slots::compare)},
    {Py_nb_int, reinterpret_cast<void*>(&Slots::toInt)},
    {0, nullptr},
};

namespace python {

PyObject* wrapCameraGroup(const std::shared_ptr<CameraGroup>& group) { return wrapGroupObject<PyCameraGroup>(group); }

}  // namespace python
