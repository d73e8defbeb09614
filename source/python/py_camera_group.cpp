// The `CameraGroup` class: a folder of cameras, or a station whose cameras share one projection centre.

#include "document/camera_group.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/python_enum.h"

#include <functional>

namespace {

CameraGroup& groupOf(PyCameraGroup& record) {
    if (!record.group)
        throw std::runtime_error("Null camera group");
    return *record.group;
}

CORVANTIS_GETTER(getKey, PyCameraGroup, return toPython(static_cast<std::int32_t>(groupOf(record).key()));)
// Setting the type it already has still announces a change, as the group itself does.
CORVANTIS_GETTER(getType, PyCameraGroup, return scriptingEnum("CameraGroup.Type").fromInt(groupOf(record).type());)
CORVANTIS_SETTER(setType, PyCameraGroup, groupOf(record).setType(scriptingEnum("CameraGroup.Type").toInt(value));)
CORVANTIS_GETTER(getLabel, PyCameraGroup, return toPython(groupOf(record).label());)
CORVANTIS_SETTER(setLabel, PyCameraGroup, std::string label; fromPython(value, label); groupOf(record).setLabel(label);)
CORVANTIS_GETTER(getSelected, PyCameraGroup, return toPython(groupOf(record).selected());)
CORVANTIS_SETTER(setSelected, PyCameraGroup, bool selected = false; fromPython(value, selected); groupOf(record).setSelected(selected);)

PyGetSetDef properties[] = {
    {"key", getKey, nullptr, "Camera group identifier.\n\n:type: int", nullptr},
    {"type", getType, setType, "Camera group type.\n\n:type: Corvantis.CameraGroup.Type", nullptr},
    {"label", getLabel, setLabel, "Camera group label.\n\n:type: str", nullptr},
    {"selected", getSelected, setSelected, "Current selection state.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* groupRepr(PyObject* object) {
    return pythonGuardObject([&] { return toPython("<CameraGroup '" + groupOf(python::self<PyCameraGroup>(object)).label() + "'>"); });
}

Py_hash_t groupHash(PyObject* object) {
    return pythonGuard<Py_hash_t>(-1, [&] {
        const auto key = static_cast<Py_hash_t>(groupOf(python::self<PyCameraGroup>(object)).key());
        return key == -1 ? Py_hash_t(-2) : key;
    });
}

PyObject* groupInt(PyObject* object) { return getKey(object, nullptr); }

PyObject* groupCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyCameraGroup* left = PyCameraGroup::payload(a);
        PyCameraGroup* right = PyCameraGroup::payload(b);
        if (!left || !right)
            Py_RETURN_NOTIMPLEMENTED;
        const std::less<const CameraGroup*> before;
        const CameraGroup* x = left->group.get();
        const CameraGroup* y = right->group.get();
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
    {Py_tp_repr, reinterpret_cast<void*>(&groupRepr)},
    {Py_tp_hash, reinterpret_cast<void*>(&groupHash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&groupCompare)},
    {Py_nb_int, reinterpret_cast<void*>(&groupInt)},
    {0, nullptr},
};

namespace python {

PyObject* wrapCameraGroup(const std::shared_ptr<CameraGroup>& group) {
    auto payload = std::make_unique<PyCameraGroup>();
    payload->group = group;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
