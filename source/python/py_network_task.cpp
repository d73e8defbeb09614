/*
 * Moves network tasks between two forms: the Python object a script edits and the `NetworkTask`
 * record a batch is built from. `parseNetworkTasks` walks a sequence and has `parseItem` turn one
 * item at a time into a record, reading attributes by name, so an object of another class with the
 * same attributes is accepted too. `PyNetworkTask::fromRecord` goes the other way and leaves out
 * the title, the text and the counters. Parameters pass through the JSON codec in both directions,
 * while chunk keys and frame pairs share one `targets` list and are told apart by their JSON type.
 */
#include "python/py_network_task.h"

#include "python/api_classes.h"
#include "python/variant_python.h"
#include "tasks/framework/abstract_task_params.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_json.h"
#include "tasks/framework/task_params_text.h"

namespace {

// Constructor arguments are ignored: a new task starts empty and is filled through its attributes.
// The three containers are created at once so that a script can write `task.chunks.append(3)`
// without assigning a list first. If one allocation fails, the Python error it set is what the
// script sees.
PyObject* newNetworkTask(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        auto payload = std::make_unique<PyNetworkTask>();
        payload->params = python::Ref(PyDict_New());
        payload->chunks = python::Ref(PyList_New(0));
        payload->frames = python::Ref(PyList_New(0));
        if (!payload->params || !payload->chunks || !payload->frames)
            return nullptr;
        return PythonClass<PyNetworkTask>::wrapAs(type, std::move(payload));
    });
}

// Returns a new reference to the held object itself, not a copy, or to None when nothing is held.
// The increment is needed because the caller gives the reference away to Python.
PyObject* borrowed(const python::Ref& held) {
    PyObject* object = held.get() ? held.get() : Py_None;
    Py_INCREF(object);
    return object;
}

// The container setters check just the outer type. What a dict or list holds is checked later, in
// `parseItem`, since a script may change the contents after assigning them.
CORVANTIS_GETTER(getName, PyNetworkTask, return toPython(record.name);)
CORVANTIS_SETTER(setName, PyNetworkTask, std::string name; fromPython(value, name); record.name = std::move(name);)
CORVANTIS_GETTER(getParams, PyNetworkTask, return borrowed(record.params);)
CORVANTIS_SETTER(setParams, PyNetworkTask, {
    if (!PyDict_Check(value))
        throw python_type_error("expected dict value");
    record.params = python::Ref::borrow(value);
})
CORVANTIS_GETTER(getChunks, PyNetworkTask, return borrowed(record.chunks);)
CORVANTIS_SETTER(setChunks, PyNetworkTask, {
    if (!PyList_Check(value))
        throw python_type_error("expected list value");
    record.chunks = python::Ref::borrow(value);
})
CORVANTIS_GETTER(getFrames, PyNetworkTask, return borrowed(record.frames);)
CORVANTIS_SETTER(setFrames, PyNetworkTask, {
    if (!PyList_Check(value))
        throw python_type_error("expected list value");
    record.frames = python::Ref::borrow(value);
})
CORVANTIS_GETTER(getGpuSupport, PyNetworkTask, return toPython(record.gpu_support);)
CORVANTIS_SETTER(setGpuSupport, PyNetworkTask, bool flag = false; fromPython(value, flag); record.gpu_support = flag;)

PyGetSetDef properties[] = {
    {"name", getName, setName, "Task name.\n\n:type: str", nullptr},
    {"params", getParams, setParams, "Task parameters.\n\n:type: dict", nullptr},
    {"chunks", getChunks, setChunks, "List of chunks.\n\n:type: list", nullptr},
    {"frames", getFrames, setFrames, "List of frames.\n\n:type: list", nullptr},
    {"gpu_support", getGpuSupport, setGpuSupport, "GPU support flag.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyNetworkTask>::deallocSlot(object); }

// Reads a key as 32 bits, giving 0 for a value that is not a whole number. JSON null counts as
// such, so a missing array element reads as 0.
std::uint32_t unsignedKey(const Json::Value& value) {
    return value.isIntegral() ? static_cast<std::uint32_t>(value.asLargestUInt()) : 0u;
}

// Gives the parameters of the named task with their default values, which `parseItem` uses as type
// hints. An unknown task name gives an empty map, not an error.
ParamMap defaultValues(const std::string& name) {
    ParamMap defaults;
    if (const auto params = createTaskParams(name))
        params->encodeParams(defaults, true, true);
    return defaults;
}

// One item of the sequence; false when it lacks what a network task has.
bool parseItem(PyObject* item, NetworkTask& record) {
    // Each lookup runs only if the one before it succeeded, so Python is not called with an error
    // pending, and a non-null `params` proves that the other three attributes exist as well.
    python::Ref name(PyObject_GetAttrString(item, "name"));
    python::Ref chunks(name ? PyObject_GetAttrString(item, "chunks") : nullptr);
    python::Ref frames(chunks ? PyObject_GetAttrString(item, "frames") : nullptr);
    python::Ref params(frames ? PyObject_GetAttrString(item, "params") : nullptr);
    // The AttributeError is dropped because the caller reports a false result with its own
    // message.
    if (!params) {
        PyErr_Clear();
        return false;
    }
    fromPython(name.get(), record.name);
    // This attribute is optional: without it the record keeps the value it was created with.
    python::Ref gpu(PyObject_GetAttrString(item, "gpu_support"));
    if (gpu)
        fromPython(gpu.get(), record.gpu_support);
    else
        PyErr_Clear();

    const ParamMap defaults = defaultValues(record.name);
    ParamMap values;
    // Parameters that are not a dict are treated as an empty set.
    if (PyDict_Check(params.get())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // `PyDict_Next` lends its key and value, so neither is released here, and the dict must
        // not gain or lose keys during the loop.
        while (PyDict_Next(params.get(), &position, &key, &value)) {
            std::string parameter;
            fromPython(key, parameter);
            Variant converted;
            // A known parameter is converted to the type of its default; one with no valid default
            // takes whatever type its Python value suggests.
            const auto found = defaults.find(parameter);
            if (found != defaults.end() && found->second.isValid())
                variantFromPythonAs(value, converted, found->second);
            else
                variantFromPython(value, converted);
            // One value that can't be converted rejects the whole item, just like a missing
            // attribute.
            if (!converted.isValid())
                return false;
            values[parameter] = std::move(converted);
        }
    }
    // A null result is replaced by an empty object, so that the record carries a JSON object even
    // without parameters.
    record.params = taskParamsJsonCodec()->toJson(record.name, values);
    if (record.params.isNull())
        record.params = Json::Value(Json::objectValue);

    std::vector<std::int32_t> chunkKeys;
    fromPython(chunks.get(), chunkKeys);
    // Chunks go in as plain numbers and frames as two-element arrays. With chunks [3] and frames
    // [(3, 7)], `targets` becomes 3, [3, 7]; `fromRecord` relies on this difference in shape.
    for (std::int32_t key : chunkKeys)
        record.targets.emplace_back(Json::Int(key));
    // For a list or tuple this is the same object, otherwise a new list. `frameList` must outlive
    // the loop, because the items are borrowed from it.
    python::Ref frameList(PySequence_Fast(frames.get(), "object is not a sequence"));
    if (!frameList) {
        PyErr_Clear();
        throw python_type_error("object is not a sequence");
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(frameList.get()); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(frameList.get(), i);
        // A list such as [3, 7] is refused: it has to be a tuple of exactly two, which is also
        // what makes `keys[0]` and `keys[1]` valid below.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
            throw python_type_error("value is not a tuple");
        std::vector<std::int32_t> keys;
        fromPython(pair, keys);
        Json::Value target(Json::arrayValue);
        target.append(Json::Int(keys[0]));
        target.append(Json::Int(keys[1]));
        record.targets.push_back(std::move(target));
    }

    // The title and text come from the values as a batch will read them back.
    const ParamMap readBack = taskParamsJsonCodec()->fromJson(record.name, record.params);
    if (const auto taskParams = createTaskParams(record.name)) {
        taskParams->decodeParams(readBack, true);
        record.title = taskParams->displayName();
        record.params_text = formatTaskParams(*taskParams);
    } else {
        // With no parameter class for this name the text is built by hand: parameters a and b
        // formatted as 1 and 2 give "a = 1, b = 2".
        record.title = record.name;
        for (const auto& [parameter, value] : readBack)
            record.params_text += (record.params_text.empty() ? "" : ", ") + parameter + " = " + formatParamValue(value);
    }
    // A script object has no attributes for these fields, so they get neutral values.
    record.subtask_params = Json::Value();
    record.workitem_count = 0;
    record.overlap_count = 0;
    record.duration_ratio = 0;
    record.run_on_abort = false;
    record.continue_on_error = false;
    return true;
}

}  // namespace

PyType_Slot PyNetworkTask::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("NetworkTask class contains information about network task and its parameters.")},
    {Py_tp_new, reinterpret_cast<void*>(&newNetworkTask)},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Builds fresh containers, so later edits by a script do not reach the record. A null result means
// that a Python call failed and left its error set.
PyObject* PyNetworkTask::fromRecord(const NetworkTask& record) {
    auto payload = std::make_unique<PyNetworkTask>();
    payload->name = record.name;
    payload->gpu_support = record.gpu_support;
    payload->params = python::Ref(PyDict_New());
    payload->chunks = python::Ref(PyList_New(0));
    payload->frames = python::Ref(PyList_New(0));
    if (!payload->params || !payload->chunks || !payload->frames)
        return nullptr;
    // A map keeps names in order, so the dict does too.
    const ParamMap values = taskParamsJsonCodec()->fromJson(record.name, record.params);
    for (const auto& [parameter, value] : values) {
        python::Ref item(variantToPython(value));
        // The dict takes its own reference, as the lists below do with theirs, so `item` still has
        // to release the one it owns.
        if (!item || PyDict_SetItemString(payload->params.get(), parameter.c_str(), item.get()) != 0)
            return nullptr;
    }
    // Splits the targets again: [3, 7] goes to `frames` as (3, 7), a plain 3 to `chunks`. A short
    // array [3] becomes (3, 0).
    for (const Json::Value& target : record.targets) {
        if (target.isArray()) {
            python::Ref pair(Py_BuildValue("(II)", unsignedKey(target[0u]), unsignedKey(target[1u])));
            if (!pair || PyList_Append(payload->frames.get(), pair.get()) != 0)
                return nullptr;
        } else {
            python::Ref key(PyLong_FromUnsignedLong(unsignedKey(target)));
            if (!key || PyList_Append(payload->chunks.get(), key.get()) != 0)
                return nullptr;
        }
    }
    return wrap(std::move(payload));
}

// An empty sequence gives 0. After -1, `out` may still hold the records converted before the
// failing item, so callers must go by the result and not by the size of `out`.
int parseNetworkTasks(PyObject* sequence, std::vector<NetworkTask>& out) {
    out.clear();
    python::Ref items(PySequence_Fast(sequence, "argument is not a sequence"));
    if (!items)
        return -1;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    const int status = pythonGuardStatus([&] {
        for (Py_ssize_t i = 0; i < count; ++i) {
            NetworkTask record;
            // `parseItem` has cleared the Python error by now, so this exception supplies the one
            // the script gets.
            if (!parseItem(PySequence_Fast_GET_ITEM(items.get(), i), record))
                throw python_type_error("NetworkTask object expected");
            out.push_back(std::move(record));
        }
        return 0;
    });
    return status < 0 ? -1 : static_cast<int>(count);
}
