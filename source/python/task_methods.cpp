/*
 * Writes the docstrings of processing methods from task parameter descriptions and hangs the
 * methods on Python classes. addTaskMethod asks taskMethodDoc for the text, which reads the task's
 * parameters through the installed provider and formats their defaults and types, then wraps text
 * and function in a method record and sets a descriptor on the class. The provider is shared state
 * behind a mutex and must be set first: without one no task is found and nothing is added.
 */
#include "python/task_methods.h"

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "python/python_type.h"
#include "python/task_descriptions.h"
#include "python/variant_python.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace {

std::mutex providerMutex;
std::shared_ptr<const TaskDescriptions> provider;

template <class T>
bool isTag(const Variant& value) {
    return value.type() == Variant::typeTag<T>();
}

std::string formatGeneral(double value) {
    // Six significant digits, trailing zeros dropped: 3.0 reads 3, 0.5 stays 0.5 and 0.0000001
    // reads 1e-07.
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Method entries live as long as the process: the interpreter's descriptors point at them.
PyMethodDef* keepMethod(const std::string& name, TaskMethodFunction function, const std::string& doc) {
    static std::mutex mutex;
    // A deque, because push_back leaves the addresses of earlier elements valid; a vector would
    // move them when it grows and break the pointers already handed out.
    static std::deque<PyMethodDef> methods;
    std::lock_guard lock(mutex);
    // The record stores bare char pointers, so name and doc go through keepText instead of
    // pointing into strings that end with the caller. The flags make the interpreter call with
    // three arguments, which is why the function type is cast.
    methods.push_back({python::keepText(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                       METH_VARARGS | METH_KEYWORDS, python::keepText(doc)});
    return &methods.back();
}

}  // namespace

std::shared_ptr<const TaskDescriptions> taskDescriptions() {
    std::lock_guard lock(providerMutex);
    // Returns a copy of the shared pointer, so a caller keeps its provider alive even if another
    // one is installed meanwhile.
    return provider;
}

void setTaskDescriptions(std::shared_ptr<const TaskDescriptions> descriptions) {
    std::lock_guard lock(providerMutex);
    provider = std::move(descriptions);
}

std::string formatDefaultValue(const Variant& value) {
    if (value.isCustom()) {
        const VariantPythonKind* kind = findVariantPythonKind(value.type());
        // Of the custom kinds, enumerations with a formatter have a written default; for the
        // others the empty result makes taskMethodDoc show the name in brackets.
        if (kind && kind->role == VariantPythonKind::Role::Enumeration && kind->formatDefault)
            return kind->formatDefault(value);
        return {};
    }
    switch (value.type()) {
    case Variant::Bool:
        return value.toBool() ? "True" : "False";
    case Variant::Int32:
        return std::to_string(value.toInt32());
    case Variant::UInt32:
        // All bits set means "not given" for unsigned parameters.
        return value.toUInt32() == 4294967295u ? std::string() : std::to_string(value.toUInt32());
    case Variant::Float:
    case Variant::Double:
        // A Float is widened to double first, and the short format hides the widening: 0.1f prints
        // 0.1, not 0.100000001490116.
        return formatGeneral(value.toDouble());
    case Variant::String:
        return "'" + value.toString() + "'";
    default:
        return {};
    }
}

std::string variantTypeName(const Variant& value) {
    if (value.isCustom()) {
        // These tags are tested before the registered kinds, so registering a kind under one of
        // them does not change its type text.
        if (isTag<vector3<double>>(value))
            return "Corvantis.Vector";
        if (isTag<matrix2x3<double>>(value) || isTag<matrix3x3<double>>(value))
            return "Corvantis.Matrix";
        if (isTag<bbox2<double>>(value))
            return "Corvantis.BBox";
        if (isTag<std::vector<std::pair<std::uint32_t, std::uint32_t>>>(value))
            return "list[tuple[int, int]]";
        if (const VariantPythonKind* kind = findVariantPythonKind(value.type()))
            return kind->typeText ? kind->typeText() : std::string();
        return {};
    }
    switch (value.type()) {
    case Variant::Bool: return "bool";
    case Variant::Int32:
    case Variant::UInt32: return "int";
    case Variant::Float:
    case Variant::Double: return "float";
    case Variant::String: return "str";
    case Variant::Int32Array:
    case Variant::UInt32Array: return "list[int]";
    case Variant::FloatArray:
    case Variant::DoubleArray: return "list[float]";
    case Variant::StringList: return "list[str]";
    default: return {};
    }
}

std::string taskMethodDoc(const std::string& taskName, const std::string& methodName, const std::string& description,
                          bool& found) {
    found = false;
    const auto descriptions = taskDescriptions();
    const auto params = descriptions ? descriptions->createTaskParams(taskName) : nullptr;
    if (!params)
        return {};
    found = true;

    std::string arguments;
    for (const std::string& name : params->documentedNames) {
        if (!arguments.empty())
            arguments += ", ";
        const auto value = params->values.find(name);
        const std::string written = value == params->values.end() ? std::string() : formatDefaultValue(value->second);
        // A parameter named size with default 2 gives size=2; with an unsigned default of
        // 4294967295 it gives [size].
        arguments += written.empty() ? "[" + name + "]" : name + "=" + written;
    }
    if (!arguments.empty())
        arguments += ", ";
    arguments += "[progress]";

    std::string doc = methodName + "(" + arguments + ")\n\n" + description + "\n\n";
    static const std::string typeMarker = "\n\n:type: ";
    for (const std::string& name : params->documentedNames) {
        const auto entry = params->descriptions.find(name);
        std::string text = entry == params->descriptions.end() ? std::string() : entry->second;
        std::string type;
        const size_t marker = text.find(typeMarker);
        // The type is copied out before the text is cut at the marker, since the cut removes both.
        // When nothing follows the marker, the type falls back to that of the default value, as if
        // the marker were absent.
        if (marker != std::string::npos) {
            type = text.substr(marker + typeMarker.size());
            text.erase(marker);
        }
        if (type.empty()) {
            const auto value = params->values.find(name);
            type = value == params->values.end() ? variantTypeName(Variant()) : variantTypeName(value->second);
        }
        doc += ":arg " + name + ": " + text + "\n:type " + name + ": " + type + "\n";
    }
    doc += ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n";
    return doc;
}

bool addTaskMethod(const std::string& taskName, const std::string& methodName, const std::string& description,
                   PyObject* type, TaskMethodFunction function) {
    bool found = false;
    const std::string doc = taskMethodDoc(taskName, methodName, description, found);
    if (!found || !type || !PyType_Check(type))
        return false;
    if (PyObject_HasAttrString(type, methodName.c_str()))
        return false;
    // Made after the checks above, because a record is kept for good even if the method is then
    // refused.
    PyMethodDef* method = keepMethod(methodName, function, doc);
    python::Ref descriptor(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), method));
    if (!descriptor)
        return false;
    // The class takes its own reference to the descriptor, so the local one may be dropped on
    // return.
    return PyObject_SetAttrString(type, method->ml_name, descriptor.get()) == 0;
}
