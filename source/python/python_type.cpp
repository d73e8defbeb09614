/*
 * Makes heap classes from slot tables, names and attaches them, and reads or frees their
 * instances. `makeType` gives every class the `PythonObject` layout, which is what lets
 * `payloadOf` cast an object after its type check.
 */
#include "python/python_type.h"

#include <forward_list>
#include <mutex>
#include <vector>

namespace python {

const char* keepText(const std::string& text) {
    static std::mutex mutex;
    // List nodes never move, so a returned pointer stays valid while other texts are added; a
    // vector could relocate short strings.
    static std::forward_list<std::string> texts;
    std::lock_guard lock(mutex);
    texts.push_front(text);
    return texts.front().c_str();
}

bool isModule(PyObject* object) {
    return object && PyModule_Check(object);
}

std::string qualifiedName(PyObject* parent, const char* name) {
    if (!parent)
        return name;
    if (isModule(parent)) {
        const char* moduleName = PyModule_GetName(parent);
        if (!moduleName) {
            // The caller falls back to the bare name, so the failed lookup must not leave an error
            // pending.
            PyErr_Clear();
            return name;
        }
        return std::string(moduleName) + "." + name;
    }
    if (PyType_Check(parent))
        return std::string(reinterpret_cast<PyTypeObject*>(parent)->tp_name) + "." + name;
    return name;
}

PyTypeObject* makeType(const char* persistentName, const PyType_Slot* slots,
                       std::initializer_list<PyType_Slot> extraSlots, unsigned int flags) {
    std::vector<PyType_Slot> list;
    for (const PyType_Slot* slot = slots; slot && slot->pfunc; ++slot)
        list.push_back(*slot);
    for (const PyType_Slot& slot : extraSlots)
        list.push_back(slot);
    list.push_back({0, nullptr});
    PyType_Spec spec{persistentName, static_cast<int>(sizeof(PythonObject)), 0, flags, list.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void* payloadOf(PyObject* object, PyTypeObject* type) {
    if (!object || !type)
        return nullptr;
    if (Py_TYPE(object) != type && !PyType_IsSubtype(Py_TYPE(object), type))
        return nullptr;
    return reinterpret_cast<PythonObject*>(object)->payload;
}

void freeObject(PyObject* object) {
    // The type is read first because the object's memory is gone after `tp_free`.
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

}  // namespace python

bool addToParent(PyObject* parent, const char* name, PyObject* object) {
    if (!parent || !object)
        return false;
    if (python::isModule(parent)) {
        // `PyModule_AddObject` takes over a reference only on success, so the extra one is dropped
        // by hand on failure.
        Py_INCREF(object);
        if (PyModule_AddObject(parent, name, object) < 0) {
            Py_DECREF(object);
            return false;
        }
        return true;
    }
    return PyObject_SetAttrString(parent, name, object) == 0;
}
