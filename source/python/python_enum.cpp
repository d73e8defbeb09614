/*
 * Builds Python enumeration types whose instances carry a named 32-bit number. A builder first
 * collects name and number pairs; `create` then makes the type once, attaches it to the parent,
 * makes one object per pair and, if asked, copies those objects into the parent. Each value object
 * is stored twice on the type: as an attribute under its name and in a dictionary attribute called
 * `values`. That dictionary is what exporting and the number lookup in `fromInt` read, so values
 * must be made before either is useful.
 */
#include "python/python_enum.h"

#include "python/python_converters.h"
#include "python/python_type.h"

#include <iostream>
#include <memory>

namespace {

// The slots below are only reached through enumeration types and the types scripts derive from them, whose
// instances all have the shared layout.
PythonEnumValue* valueOf(PyObject* self) {
    return static_cast<PythonEnumValue*>(reinterpret_cast<PythonObject*>(self)->payload);
}

void enumDealloc(PyObject* self) {
    // The payload belongs to its object alone, so it goes before the object's memory is released;
    // deleting a null payload does nothing.
    delete valueOf(self);
    reinterpret_cast<PythonObject*>(self)->payload = nullptr;
    python::freeObject(self);
}

PyObject* enumRepr(PyObject* self) {
    return pythonGuardObject([&] {
        const PythonEnumValue* value = valueOf(self);
        return toPython(value ? value->fullName : std::string());
    });
}

PyObject* enumNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"value", nullptr};
    int number = 0;
    // The "i" format rejects non-integers and numbers outside the C int range with the Python
    // error already set, so null is enough here.
    if (!parseArguments(args, kwargs, "i", keywords, &number))
        return nullptr;
    // The type may be one a script derived. The lookup of `values` follows inheritance, so a
    // registered number gives the base enumeration's own object, not an instance of the derived
    // type.
    return pythonGuardObject([&] { return PythonEnum::fromInt(type, number); });
}

PyObject* enumIndex(PyObject* self) {
    const PythonEnumValue* value = valueOf(self);
    return PyLong_FromLong(value ? value->value : 0);
}

// A value object with an empty payload; the payload is attached before anyone sees the object.
PyObject* allocateValue(PyTypeObject* type, std::unique_ptr<PythonEnumValue> payload) {
    // Ownership moves to the object only after the allocation succeeds; on failure the unique_ptr
    // still frees the payload.
    PyObject* object = PyType_GenericAlloc(type, 0);
    if (!object)
        return nullptr;
    reinterpret_cast<PythonObject*>(object)->payload = payload.release();
    return object;
}

}  // namespace

PythonEnumValue* enumValueOf(PyObject* object, PyTypeObject* type) {
    return static_cast<PythonEnumValue*>(python::payloadOf(object, type));
}

// Only records the pair; no Python object exists until `create` runs, and a pair added later
// appears with the next `create`.
void PythonEnum::addValue(const std::string& name, std::int32_t number) {
    values_.emplace_back(name, number);
}

PyTypeObject* PythonEnum::typeObject(const std::string& qualifiedName, const std::string& doc) {
    // Later calls return the first type unchanged, ignoring the new name and doc. If making the
    // type failed, `type_` is still null and the next call tries again.
    if (type_)
        return type_;
    name_ = qualifiedName;
    const PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&enumDealloc)},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_repr, reinterpret_cast<void*>(&enumRepr)},
        {Py_tp_new, reinterpret_cast<void*>(&enumNew)},
        {Py_nb_index, reinterpret_cast<void*>(&enumIndex)},
        {Py_nb_int, reinterpret_cast<void*>(&enumIndex)},
        {0, nullptr},
    };
    type_ = python::makeType(python::keepText(name_), slots, {}, Py_TPFLAGS_BASETYPE);
    return type_;
}

bool PythonEnum::create(PyObject* parent, const char* name, const char* doc, bool exported) {
    // Lists the value names in the docstring: doc "Mode" with values A and B becomes "Mode in [A,
    // B]".
    std::string names;
    for (const auto& [valueName, number] : values_) {
        if (!names.empty())
            names += ", ";
        names += valueName;
    }
    std::string fullDoc = doc ? doc : "";
    if (!names.empty())
        fullDoc += " in [" + names + "]";

    const std::string qualified = python::qualifiedName(parent, name);
    PyTypeObject* type = typeObject(qualified, fullDoc);
    if (!type)
        return false;
    // Without a parent the type and its values are still made, just not published anywhere.
    if (parent && !addToParent(parent, name, reinterpret_cast<PyObject*>(type)))
        return false;
    // The type keeps the name it was first made with (a legacy module publishes the same type again).
    for (const auto& [valueName, number] : values_)
        makeValue(valueName, name_, number);
    if (exported && parent)
        return exportValues(parent);
    return true;
}

bool PythonEnum::makeValue(const std::string& valueName, const std::string& qualifiedTypeName, std::int32_t number) {
    if (!type_)
        return false;
    auto payload = std::make_unique<PythonEnumValue>();
    payload->name = valueName;
    payload->fullName = qualifiedTypeName + "." + valueName;
    payload->value = number;
    python::Ref object(allocateValue(type_, std::move(payload)));
    if (!object)
        return false;
    PyObject* typeAsObject = reinterpret_cast<PyObject*>(type_);
    if (PyObject_SetAttrString(typeAsObject, valueName.c_str(), object.get()) < 0)
        return false;
    // The first value finds no `values` attribute, so the lookup error is cleared and a dictionary
    // is created; later values join it. Publishing again replaces the entry of the same name with
    // a new object, which does not equal the old one.
    python::Ref values(PyObject_GetAttrString(typeAsObject, "values"));
    if (!values || !PyDict_Check(values.get())) {
        PyErr_Clear();
        values.reset(PyDict_New());
        if (!values || PyObject_SetAttrString(typeAsObject, "values", values.get()) < 0)
            return false;
    }
    return PyDict_SetItemString(values.get(), valueName.c_str(), object.get()) == 0;
}

bool PythonEnum::exportValues(PyObject* parent) {
    if (!type_)
        return false;
    python::Ref values(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type_), "values"));
    if (!values || !PyDict_Check(values.get())) {
        // An enumeration without values has nothing to export.
        PyErr_Clear();
        return true;
    }
    if (python::isModule(parent)) {
        PyObject* dict = PyModule_GetDict(parent);
        if (!dict) {
            PyErr_Format(PyExc_SystemError, "module '%s' has no __dict__", PyModule_GetName(parent));
            return false;
        }
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(values.get(), &position, &key, &value)) {
            std::string valueName;
            try {
                valueName = pythonString(key);
            } catch (const std::exception&) {
                return false;
            }
            // A name already in the module stops the export with a message on stderr and no Python
            // error set; names copied before it stay in the module.
            if (PyDict_GetItemString(dict, valueName.c_str())) {
                std::cerr << "Error: duplicate enum value " << valueName << std::endl;
                return false;
            }
            if (PyDict_SetItem(dict, key, value) < 0) {
                PyErr_Clear();
                std::cerr << "Error: failed to add enum value " << valueName << std::endl;
                return false;
            }
        }
        return true;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // For a class parent there is no duplicate check: an existing attribute is overwritten, and a
    // failure leaves the Python error set.
    while (PyDict_Next(values.get(), &position, &key, &value))
        if (PyObject_SetAttr(parent, key, value) < 0)
            return false;
    return true;
}

bool PythonEnum::isValue(PyObject* object) const {
    return type_ && enumValueOf(object, type_) != nullptr;
}

std::int32_t PythonEnum::toInt(PyObject* object) const {
    if (const PythonEnumValue* value = type_ ? enumValueOf(object, type_) : nullptr)
        return value->value;
    // None is named specially, so the message ends "not None" rather than with its type's name.
    const std::string actual = isNone(object) ? std::string("None") : typeNameOf(object ? Py_TYPE(object) : nullptr);
    throw python_type_error("value must be " + name_ + ", not " + actual);
}

PyObject* PythonEnum::fromInt(std::int32_t number) const {
    return fromInt(type_, number);
}

PyObject* PythonEnum::fromInt(PyTypeObject* type, std::int32_t number) {
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "enumeration type is not created");
        return nullptr;
    }
    python::Ref values(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "values"));
    if (values && PyDict_Check(values.get())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // When several names share a number, the entry met first in the dictionary wins.
        while (PyDict_Next(values.get(), &position, &key, &value)) {
            const PythonEnumValue* payload = valueOf(value);
            if (payload && payload->value == number)
                return python::Ref::borrow(value).release();
        }
    } else {
        PyErr_Clear();
    }
    // An unregistered number, say 7, gets the name "7" and a full name ending in ".7". It is not
    // stored, so asking twice gives two objects that compare unequal.
    auto payload = std::make_unique<PythonEnumValue>();
    payload->name = std::to_string(number);
    payload->fullName = typeNameOf(type) + "." + payload->name;
    payload->value = number;
    return allocateValue(type, std::move(payload));
}

// Searches the recorded pairs rather than the Python dictionary, so it works before the type
// exists.
std::string PythonEnum::valueName(std::int32_t number) const {
    for (const auto& [valueName, value] : values_)
        if (value == number)
            return valueName;
    return {};
}
