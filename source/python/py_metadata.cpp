// The `MetaData` class: a mapping of text keys to text values. One read from a document object is bound to
// it, so that every read sees the object's current metadata and every change is written back at once.

#include "python/api_classes.h"

namespace {

// Gives scripts dictionary-style access to text metadata, either standing alone or tied to a
// document object by a load and a store function. The slot functions that read or change entries
// go through PyMetaData::access, passing false to read and true to change. Keys and assigned
// values first pass through textOf, which refuses anything but strings, so a wrong type fails
// before the metadata is reached. Listing and iteration work on a copy of the entries.
std::string textOf(PyObject* object) {
    if (!isString(object))
        throw python_value_error("value is not a string");
    return pythonString(object);
}

Py_ssize_t metaLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] {
        return python::self<PyMetaData>(object).access(false, [](MetaData& meta) {
            return static_cast<Py_ssize_t>(meta.data().size());
        });
    });
}

PyObject* metaItem(PyObject* object, PyObject* key) {
    return pythonGuardObject([&]() -> PyObject* {
        const std::string name = textOf(key);
        return python::self<PyMetaData>(object).access(false, [&](MetaData& meta) -> PyObject* {
            const auto found = meta.data().find(name);
            // A missing key gives None instead of a KeyError; stored values are text, so None
            // cannot be mistaken for one.
            if (found == meta.data().end())
                Py_RETURN_NONE;
            return toPython(found->second);
        });
    });
}

int metaAssign(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        const std::string name = textOf(key);
        PyMetaData& record = python::self<PyMetaData>(object);
        // Python passes a null value for `del meta[key]`. Deleting an absent key does nothing and
        // raises no error.
        if (!value) {
            record.access(true, [&](MetaData& meta) { meta.data().erase(name); });
            return 0;
        }
        // Converted before access is entered, so a bad value leaves the metadata unchanged.
        const std::string text = textOf(value);
        record.access(true, [&](MetaData& meta) { meta.data()[name] = text; });
        return 0;
    });
}

// Returns 1 or 0 for the `in` operator. A key that is not a string raises an error instead of
// counting as absent.
int metaContains(PyObject* object, PyObject* key) {
    return pythonGuardStatus([&] {
        const std::string name = textOf(key);
        return python::self<PyMetaData>(object).access(false, [&](MetaData& meta) {
            return meta.data().count(name) ? 1 : 0;
        });
    });
}

// Part selects at compile time what each entry becomes: 0 the key, 1 the value, anything else a
// (key, value) tuple.
template <int Part>
PyObject* metaList(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        // Copies the entries out so that the Python objects are built after access has returned.
        const MetaData::Data data =
            python::self<PyMetaData>(object).access(false, [](MetaData& meta) { return meta.data(); });
        python::Ref list(PyList_New(0));
        if (!list)
            return nullptr;
        for (const auto& [key, value] : data) {
            python::Ref item;
            if constexpr (Part == 0)
                item.reset(toPython(key));
            else if constexpr (Part == 1)
                item.reset(toPython(value));
            else
                item.reset(Py_BuildValue("(s#s#)", key.data(), static_cast<Py_ssize_t>(key.size()), value.data(),
                                         static_cast<Py_ssize_t>(value.size())));
            // The append takes its own reference and `item` releases the other. On failure the
            // partly filled list is freed by its Ref.
            if (!item || PyList_Append(list.get(), item.get()) != 0)
                return nullptr;
        }
        return list.release();
    });
}

// Iterates over a separate list of keys, so a script may add or delete entries inside the loop;
// keys added meanwhile are not visited.
PyObject* metaIter(PyObject* object) {
    return pythonGuardObject([&]() -> PyObject* {
        python::Ref keys(metaList<0>(object, nullptr));
        return keys ? PyObject_GetIter(keys.get()) : nullptr;
    });
}

// Also serves __deepcopy__, whose memo argument arrives in the ignored second parameter.
PyObject* metaCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapOrThrow(python::self<PyMetaData>(object).detachedCopy()); });
}

// Sets neither load nor store, so unlike a result of boundMetaData the new object is not tied to a
// document object.
PyObject* metaNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] { return PythonClass<PyMetaData>::wrapAs(type, std::make_unique<PyMetaData>()); });
}

PyMethodDef methods[] = {
    {"keys", reinterpret_cast<PyCFunction>(&metaList<0>), METH_NOARGS, "keys()\n\nList of item keys.\n"},
    {"values", reinterpret_cast<PyCFunction>(&metaList<1>), METH_NOARGS, "values()\n\nList of item values.\n"},
    {"items", reinterpret_cast<PyCFunction>(&metaList<2>), METH_NOARGS, "items()\n\nList of items.\n"},
    {"copy", reinterpret_cast<PyCFunction>(&metaCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.MetaData\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&metaCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyMetaData>::deallocSlot(object); }

}  // namespace

// The contains slot lets `in` use the map lookup instead of walking the iterator.
PyType_Slot PyMetaData::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Collection of object properties")},
    {Py_tp_new, reinterpret_cast<void*>(&metaNew)},
    {Py_mp_length, reinterpret_cast<void*>(&metaLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(&metaItem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&metaAssign)},
    {Py_sq_contains, reinterpret_cast<void*>(&metaContains)},
    {Py_tp_iter, reinterpret_cast<void*>(&metaIter)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

namespace python {

// Both functions live as long as the Python object, which a script may keep indefinitely, so
// whatever they capture must remain valid that long.
PyObject* boundMetaData(std::function<MetaData()> load, std::function<void(const MetaData&)> store) {
    auto payload = std::make_unique<PyMetaData>();
    payload->load = std::move(load);
    payload->store = std::move(store);
    return wrapOrThrow(std::move(payload));
}

// Does not return; a null type is named "object" in the message.
void throwExpected(PyTypeObject* type) {
    throw python_type_error("expected  " + (type ? typeNameOf(type) : std::string("object")) + " object");
}

}  // namespace python
