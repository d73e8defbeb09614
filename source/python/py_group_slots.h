#pragma once

// The slots that the group classes of a chunk share (camera groups, marker groups): key, label and
// selection, a repr of the label, the key as hash and int, and comparison by the identity of the group.
// `Payload` holds the group in `group`; `Name` is the class name the repr shows.

#include "python/api_classes.h"

#include <functional>
#include <memory>
#include <string>

namespace python {

// A new Python object of `Payload` holding `object` in its `group` slot.
template <class Payload, class Object>
PyObject* wrapGroupObject(const std::shared_ptr<Object>& object) {
    auto payload = std::make_unique<Payload>();
    payload->group = object;
    return wrapOrThrow(std::move(payload));
}

template <class Payload>
auto& groupObject(PyObject* object, const char* nullMessage) {
    Payload& record = self<Payload>(object);
    if (!record.group)
        throw std::runtime_error(nullMessage);
    return *record.group;
}

template <class Payload, const char* Name, const char* NullMessage>
struct GroupSlots {
    static auto& of(PyObject* object) { return groupObject<Payload>(object, NullMessage); }

    static PyObject* getKey(PyObject* object, void*) {
        return pythonGuardObject([&] { return toPython(static_cast<std::int32_t>(of(object).key())); });
    }
    static PyObject* getLabel(PyObject* object, void*) {
        return pythonGuardObject([&] { return toPython(of(object).label()); });
    }
    static int setLabel(PyObject* object, PyObject* value, void*) {
        return pythonGuardStatus([&] {
            if (!value)
                throw python_type_error("can't delete attribute");
            std::string label;
            fromPython(value, label);
            of(object).setLabel(label);
            return 0;
        });
    }
    static PyObject* getSelected(PyObject* object, void*) {
        return pythonGuardObject([&] { return toPython(of(object).selected()); });
    }
    static int setSelected(PyObject* object, PyObject* value, void*) {
        return pythonGuardStatus([&] {
            if (!value)
                throw python_type_error("can't delete attribute");
            bool selected = false;
            fromPython(value, selected);
            of(object).setSelected(selected);
            return 0;
        });
    }
    static PyObject* repr(PyObject* object) {
        return pythonGuardObject([&] { return toPython(std::string("<") + Name + " '" + of(object).label() + "'>"); });
    }
    static Py_hash_t hash(PyObject* object) {
        return pythonGuard<Py_hash_t>(-1, [&] {
            const auto key = static_cast<Py_hash_t>(of(object).key());
            return key == -1 ? Py_hash_t(-2) : key;
        });
    }
    static PyObject* toInt(PyObject* object) { return getKey(object, nullptr); }
    static PyObject* compare(PyObject* a, PyObject* b, int op) {
        return pythonGuardObject([&]() -> PyObject* {
            Payload* left = Payload::payload(a);
            Payload* right = Payload::payload(b);
            if (!left || !right)
                Py_RETURN_NOTIMPLEMENTED;
            return compareByIdentity(left->group.get(), right->group.get(), op);
        });
    }
};

}  // namespace python
