#pragma once

// Task parameters, settings and several document properties travel as `Variant` values; these functions
// convert them to and from Python values. The kind of a value coming from Python is inferred from the
// Python value; `variantFromPythonAs` takes the expected value for the kinds that cannot be inferred
// (information lists, palettes, index pairs).
//
// Program types carried as custom Variant payloads reach Python through bindings: the geometric values
// (vectors, matrices, boxes), index pair lists and palettes are bound here; an enumeration of the processing
// parameters is bound to its scripting enumeration with `bindVariantEnum<E>` by the code that defines E, a
// value wrapper with `bindVariantWrapper`; the information rows of assets are bound here.

#include "core/variant.h"
#include "python/enumeration_table.h"
#include "python/python_class.h"
#include "python/python_converters.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

PyObject* variantToPython(const Variant& value);
void variantFromPython(PyObject* object, Variant& out);
void variantFromPythonAs(PyObject* object, Variant& out, const Variant& expected);
PyObject* variantArrayToTuple(const Variant& value);
void variantArrayFromPython(PyObject* object, Variant& out);

// One custom Variant kind with a Python form.
struct VariantPythonKind {
    enum class Role { Wrapper, Enumeration, InformationList };

    std::uint32_t tag = 0;
    Role role = Role::Wrapper;
    // The type text of generated documentation; computed when asked, since enumeration types are named
    // only once the module exists.
    std::function<std::string()> typeText;
    std::function<PyObject*(const Variant&)> toPython;
    // Fills `out` and answers true when the object is of this kind.
    std::function<bool(PyObject*, Variant&)> fromPython;
    // The default value as the generated documentation writes it; empty text when not set.
    std::function<std::string(const Variant&)> formatDefault;
};

void registerVariantPythonKind(VariantPythonKind kind);
const VariantPythonKind* findVariantPythonKind(std::uint32_t tag);

// Binds the program enumeration E (a 4-byte enumeration) to the scripting enumeration at the path
// ("DataSource", "TiePoints.Criterion").
template <class E>
void bindVariantEnum(const std::string& enumPath) {
    static_assert(sizeof(E) == 4, "scripting enumerations carry 32-bit numbers");
    PythonEnum* builder = &scriptingEnum(enumPath);
    VariantPythonKind kind;
    kind.tag = Variant::typeTag<E>();
    kind.role = VariantPythonKind::Role::Enumeration;
    kind.typeText = [builder] {
        std::string name = builder->name();
        const std::string prefix = "Corvantis.";
        if (name.rfind(prefix, 0) == 0)
            name.erase(0, prefix.size());
        return name.empty() ? std::string() : prefix + name;
    };
    kind.toPython = [builder](const Variant& v) {
        return builder->fromInt(static_cast<std::int32_t>(v.value<E>()));
    };
    kind.fromPython = [builder](PyObject* object, Variant& out) {
        if (!builder->isValue(object))
            return false;
        out = Variant::fromValue(static_cast<E>(builder->toInt(object)));
        return true;
    };
    kind.formatDefault = [builder](const Variant& v) {
        return builder->valueName(static_cast<std::int32_t>(v.value<E>()));
    };
    registerVariantPythonKind(std::move(kind));
}

// Binds a value wrapper class W (a PythonDataClass holding T) to T's Variant kind: Variants read back as
// detached wrappers; a wrapper given is pulled and its value copied.
template <class W, class T>
void bindVariantWrapper(const std::string& typeText) {
    VariantPythonKind kind;
    kind.tag = Variant::typeTag<T>();
    kind.role = VariantPythonKind::Role::Wrapper;
    kind.typeText = [typeText] { return typeText; };
    kind.toPython = [](const Variant& v) { return PythonClass<W>::wrap(std::make_unique<W>(v.value<T>())); };
    kind.fromPython = [](PyObject* object, Variant& out) {
        W* wrapper = PythonClass<W>::typeObject ? PythonClass<W>::payload(object) : nullptr;
        if (!wrapper)
            return false;
        wrapper->pull();
        out = Variant::fromValue(wrapper->data);
        return true;
    };
    registerVariantPythonKind(std::move(kind));
}

// Information rows: each a name, a value text and child rows. Python form: a list of (name, value text) and
// (name, [children]) tuples. The asset information rows of the document are bound from the start.
template <class Item>
VariantPythonKind informationListKind(std::string Item::*name, std::string Item::*value,
                                      std::vector<Item> Item::*children) {
    using List = std::vector<Item>;
    struct Convert {
        std::string Item::*name;
        std::string Item::*value;
        std::vector<Item> Item::*children;

        PyObject* toPython(const List& items) const {
            // Rows nest without a limit of their own; the interpreter's recursion limit bounds the depth.
            if (Py_EnterRecursiveCall(" in information list conversion"))
                return nullptr;
            struct Leave {
                ~Leave() { Py_LeaveRecursiveCall(); }
            } leave;
            python::Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
            if (!list)
                return nullptr;
            for (size_t i = 0; i < items.size(); ++i) {
                const Item& item = items[i];
                python::Ref first(::toPython(item.*name));
                python::Ref second((item.*children).empty() ? ::toPython(item.*value) : toPython(item.*children));
                if (!first || !second)
                    return nullptr;
                PyObject* tuple = PyTuple_Pack(2, first.get(), second.get());
                if (!tuple)
                    return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
            }
            return list.release();
        }

        void fromPython(PyObject* object, List& items) const {
            items.clear();
            if (Py_EnterRecursiveCall(" in information list conversion"))
                throwPendingPythonError();
            struct Leave {
                ~Leave() { Py_LeaveRecursiveCall(); }
            } leave;
            python::Ref sequence(object ? PySequence_Fast(object, "object is not a sequence") : nullptr);
            if (!sequence) {
                PyErr_Clear();
                throw python_type_error("object is not a sequence");
            }
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* element = PySequence_Fast_GET_ITEM(sequence.get(), i);
                if (!PyTuple_Check(element) || PyTuple_GET_SIZE(element) != 2)
                    throw python_type_error("value is not a tuple with 2 elements");
                Item item{};
                ::fromPython(PyTuple_GET_ITEM(element, 0), item.*name);
                PyObject* second = PyTuple_GET_ITEM(element, 1);
                if (isString(second))
                    ::fromPython(second, item.*value);
                else
                    fromPython(second, item.*children);
                items.push_back(std::move(item));
            }
        }
    };
    const Convert convert{name, value, children};
    VariantPythonKind kind;
    kind.tag = Variant::typeTag<List>();
    kind.role = VariantPythonKind::Role::InformationList;
    kind.typeText = [] { return std::string("list[tuple[str, str]]"); };
    kind.toPython = [convert](const Variant& v) { return convert.toPython(v.value<List>()); };
    kind.fromPython = [convert](PyObject* object, Variant& out) {
        List items;
        convert.fromPython(object, items);
        out = Variant::fromValue(items);
        return true;
    };
    return kind;
}
