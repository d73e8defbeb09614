// The task classes of `Tasks`: one class per scripted task, whose instances hold one task. Parameters are
// attributes and mapping items; `encode`/`decode` exchange them as a dictionary, `encodeJSON`/`decodeJSON`
// as JSON text, and `apply` runs the task on a chunk or a document.

#include "document/chunk.h"
#include "document/workspace.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/py_network_task.h"
#include "python/python_enum.h"
#include "python/python_module.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"
#include "python/task_methods.h"
#include "python/variant_python.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/network_task_records.h"
#include "tasks/framework/task_params_json.h"
#include "tasks/framework/task_params_text.h"

#include <jsoncpp/json/reader.h>
#include <jsoncpp/json/writer.h>

#include <deque>
#include <map>
#include <mutex>

// The payload of every task class. The task is shared because apply() wraps subtasks that the
// parent task also holds in its own list.
class PyTask : public PythonClass<PyTask> {
public:
    std::shared_ptr<AbstractTask> task;
    static PyType_Slot typeSlots[];
};

namespace {

// Guards taskClasses(), which registration, `createTask` and apply() all use.
std::mutex classMutex;
// Maps the bare task name, without module path, to its class. The map is built on first use, so it
// does not depend on the order in which static objects are set up.
std::map<std::string, PyTypeObject*>& taskClasses() {
    static std::map<std::string, PyTypeObject*> classes;
    return classes;
}

// Declared early because taskOf() compares against its address.
void dealloc(PyObject* object);

AbstractTask& taskOf(PyObject* object) {
    // Every task class shares the deallocation slot: that is what makes an object a task object.
    PyTask* record = object && Py_TYPE(object)->tp_dealloc == &dealloc
                         ? static_cast<PyTask*>(reinterpret_cast<PythonObject*>(object)->payload)
                         : nullptr;
    // A null object, an object of another class, an empty payload and an empty task pointer all
    // end in this one error, so callers can use the returned reference unchecked. It stays valid
    // while the Python object holds the task.
    if (!record || !record->task)
        throw std::runtime_error("Task is null");
    return *record->task;
}

// Includes parameters still at their defaults, unlike changedValues(); the last flag makes the
// difference. Attribute and item access need the full set, or an untouched parameter would read as
// None.
ParamMap allValues(const AbstractTask& task) {
    ParamMap values;
    task.params().encodeParams(values, false, true);
    return values;
}

// Reading is lenient where writing is strict: an unknown name or an invalid value gives None
// instead of raising an error, so `task["unknown"]` is None.
PyObject* readParameter(AbstractTask& task, const std::string& name) {
    const ParamMap values = allValues(task);
    const auto found = values.find(name);
    if (found == values.end() || !found->second.isValid())
        Py_RETURN_NONE;
    return variantToPython(found->second);
}

// Unknown names and values that do not fit are refused, as the processing methods refuse them.
void writeParameter(AbstractTask& task, const std::string& name, PyObject* value) {
    // One parameter is changed by encoding the full set, replacing a single entry and decoding
    // everything again. If setTaskArgument throws, decodeParams is not reached and the task keeps
    // its old values.
    ParamMap values = allValues(task);
    // A separate copy, so the hints still show the values from before the change while `values` is
    // being edited.
    const ParamMap hints = values;
    python::setTaskArgument(values, hints, name, value);
    task.params().decodeParams(values, false);
}

// Keys must be strings: `task[0]` raises a value error, not the KeyError or TypeError a script
// might expect from a mapping.
std::string keyText(PyObject* key) {
    if (!isString(key))
        throw python_value_error("value is not a string");
    return pythonString(key);
}

PyObject* newTask(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] {
        // The class name decides which task is made. "Corvantis.Tasks.X" is cut after its last dot
        // to "X". A name without a dot stays whole, because rfind returns npos and npos + 1 wraps
        // to 0.
        std::string name = typeNameOf(type);
        name = name.substr(name.rfind('.') + 1);
        auto payload = std::make_unique<PyTask>();
        payload->task = AbstractTask::createTask(name);
        if (!payload->task)
            throw std::runtime_error("Unsupported task: " + name);
        return PythonClass<PyTask>::wrapAs(type, std::move(payload));
    });
}

// Leaves out parameters still at their defaults. The representation, `encode` and `encodeJSON`
// build on it, so an untouched task gives an empty set there.
ParamMap changedValues(const AbstractTask& task) {
    ParamMap values;
    task.params().encodeParams(values, false, false);
    return values;
}

PyObject* taskRepr(PyObject* object) {
    return pythonGuardObject([&] {
        AbstractTask& task = taskOf(object);
        // The parameters that differ from their defaults, in declaration order.
        const ParamMap changed = changedValues(task);
        std::string summary;
        for (const std::string& name : listTaskParams(task.params(), false)) {
            const auto found = changed.find(name);
            // Secret parameters are skipped even when changed, so printing a task does not put
            // them in a console or a log.
            if (found == changed.end() || task.params().secretParameters().count(name))
                continue;
            // The separator goes before each entry but the first: "a = 1", then "a = 1, b = 2".
            summary += (summary.empty() ? "" : ", ") + name + " = " + formatParamValue(found->second);
        }
        // The parentheses appear only when something is listed, so an unchanged task shows just
        // its name in angle brackets.
        return toPython("<" + task.name() + (summary.empty() ? std::string() : "(" + summary + ")") + ">");
    });
}

PyObject* getItem(PyObject* object, PyObject* key) {
    return pythonGuardObject([&] { return readParameter(taskOf(object), keyText(key)); });
}

int setItem(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        // `del task["x"]` arrives here as a null value. Parameters can be changed but not removed.
        if (!value)
            throw python_type_error("task parameters can't be deleted");
        writeParameter(taskOf(object), keyText(key), value);
        return 0;
    });
}

// One getter and one setter serve the parameter attributes of all task classes: the closure is the
// parameter name, put there by registerTaskClass().
PyObject* getParameter(PyObject* object, void* closure) {
    return pythonGuardObject([&] { return readParameter(taskOf(object), static_cast<const char*>(closure)); });
}

int setParameter(PyObject* object, PyObject* value, void* closure) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("task parameters can't be deleted");
        writeParameter(taskOf(object), static_cast<const char*>(closure), value);
        return 0;
    });
}

PyObject* getName(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(taskOf(object).name()); });
}

PyObject* getTarget(PyObject* object, void*) {
    return pythonGuardObject([&] {
        // The C++ target is passed on by its integer value, so the numbering of TaskTarget and the
        // Python enumeration must agree.
        return scriptingEnum("Tasks.TargetType").fromInt(static_cast<std::int32_t>(taskOf(object).params().target()));
    });
}

PyObject* getGpuSupport(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(taskOf(object).params().supportsGpu()); });
}

PyObject* getWorkitemCount(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(static_cast<std::uint64_t>(taskOf(object).workitemCount())); });
}

int setWorkitemCount(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        // Deleting the attribute passes null and ends in the same error as a value that is not an
        // int. A float such as 2.0 is refused too, while a bool passes because it is a subclass of
        // int.
        if (!value || !PyLong_Check(value))
            throw python_value_error("value is not a number");
        std::int32_t count = 0;
        numberFromPython(value, count);
        // The count is read as a signed 32-bit number and sign-extended: 5 arrives as 5, and -1
        // arrives as 18446744073709551615.
        taskOf(object).setWorkitemCount(static_cast<std::uint64_t>(static_cast<std::int64_t>(count)));
        return 0;
    });
}

// The dictionary holds only parameters that differ from their defaults. jsonFromPython() calls
// this directly with null arguments, so the second parameter must stay unused.
PyObject* encode(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        python::Ref dict(PyDict_New());
        if (!dict)
            return nullptr;
        // The helper takes over the reference to each new value, so nothing is released here. On
        // failure the partly filled dictionary is freed by its Ref.
        for (const auto& [name, value] : changedValues(taskOf(object)))
            if (setDictItemStealing(dict.get(), name.c_str(), variantToPython(value)) != 0)
                return nullptr;
        return dict.release();
    });
}

PyObject* decode(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* dict = nullptr;
        if (!PyArg_ParseTuple(args, "O:decode", &dict))
            return nullptr;
        AbstractTask& task = taskOf(object);
        // Any other argument is accepted without effect: `decode([1])` returns None and leaves the
        // task as it was.
        if (!PyDict_Check(dict))
            Py_RETURN_NONE;
        ParamMap values;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // The key and value are borrowed references and must not be released. All entries are
        // converted before decodeParams runs, so a key that is not a string raises an error while
        // the task is still unchanged. Only names present in the dictionary are passed on, unlike
        // writeParameter(), which sends the full set.
        while (PyDict_Next(dict, &position, &key, &value)) {
            Variant converted;
            variantFromPython(value, converted);
            values[keyText(key)] = converted;
        }
        task.params().decodeParams(values, false);
        Py_RETURN_NONE;
    });
}

// Without the document serialization's codec the dictionary form goes through Python's own JSON writer,
// vectors and matrices as lists.
PyObject* jsonFromPython(PyObject* object) {
    python::Ref dict(encode(object, nullptr));
    python::Ref json(PyImport_ImportModule("json"));
    if (!dict || !json)
        return nullptr;
    python::Ref dumps(PyObject_GetAttrString(json.get(), "dumps"));
    python::Ref builtins(PyImport_ImportModule("builtins"));
    // `json.dumps` calls its `default` function for a value it cannot write itself, and then
    // encodes the result. With `list` there, an iterable value becomes a JSON array, and its items
    // go through the same step.
    python::Ref list(builtins ? PyObject_GetAttrString(builtins.get(), "list") : nullptr);
    python::Ref positional(PyTuple_Pack(1, dict.get()));
    // Sorted keys and separators without spaces give the same compact text for the same values,
    // for example {"a":1,"b":2}.
    python::Ref keywords(Py_BuildValue("{s:O,s:(ss),s:O}", "sort_keys", Py_True, "separators", ",", ":", "default",
                                       list.get()));
    // A null `list` needs no check of its own: Py_BuildValue returns null for a null object, so
    // `keywords` is null too, with the earlier Python error still set.
    if (!dumps || !positional || !keywords)
        return nullptr;
    return PyObject_Call(dumps.get(), positional.get(), keywords.get());
}

PyObject* encodeJSON(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        AbstractTask& task = taskOf(object);
        std::shared_ptr<const TaskParamsJsonCodec> codec;
        // Only the codec lookup is inside the try block. An error thrown later by toJson is
        // therefore reported to the script and not mistaken for an absent codec.
        try {
            codec = taskParamsJsonCodec();
        } catch (const std::runtime_error&) {
            return jsonFromPython(object);
        }
        Json::Value value = codec->toJson(task.name(), changedValues(task));
        // A null result is replaced by an empty object, so the caller gets {} and not the text
        // null.
        if (value.isNull())
            value = Json::Value(Json::objectValue);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return toPython(Json::writeString(builder, value));
    });
}

PyObject* decodeJSON(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        const char* text = nullptr;
        if (!PyArg_ParseTuple(args, "s:decodeJSON", &text))
            return nullptr;
        AbstractTask& task = taskOf(object);
        Json::Value json;
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::string source = text;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // The parser's message and the offending text go to Python's stderr; the exception itself
        // carries only the fixed wording.
        if (!reader->parse(source.data(), source.data() + source.size(), &json, &errors)) {
            PySys_FormatStderr("%s: %s\n", errors.c_str(), text);
            throw python_value_error("Invalid JSON text");
        }
        // The text `null` is valid and changes nothing, while an array, number or string is
        // refused below.
        if (json.isNull())
            Py_RETURN_NONE;
        if (!json.isObject())
            throw python_value_error("Invalid JSON text");
        ParamMap values;
        // Here the try block also covers the conversion, unlike in encodeJSON(): a runtime_error
        // from fromJson leads to the Python route as well.
        try {
            values = taskParamsJsonCodec()->fromJson(task.name(), json);
        } catch (const std::runtime_error&) {
            // Without the codec, plain members go through the Python conversion of their value.
            python::Ref loads(PyImport_ImportModule("json"));
            // The text is parsed a second time because decode() needs Python objects. It is
            // already known to hold a JSON object, so `loads` gives a dictionary and passes the
            // type check in decode().
            python::Ref parsed(loads ? PyObject_CallMethod(loads.get(), "loads", "s", text) : nullptr);
            if (!parsed)
                throwPendingPythonError();
            // decode() unpacks an argument tuple, so the dictionary is wrapped in a tuple of one.
            // It reports failure as null with the Python error set, which is turned back into an
            // exception for the guard around this function.
            python::Ref tuple(PyTuple_Pack(1, parsed.get()));
            python::Ref done(decode(object, tuple.get()));
            if (!done)
                throwPendingPythonError();
            Py_RETURN_NONE;
        }
        task.params().decodeParams(values, false);
        Py_RETURN_NONE;
    });
}

// Works in two modes. Without a work item the task runs in full through the applyTask helpers and
// the result is None. With an index, one run is made directly on the target and the subtasks it
// leaves are returned as a list of task objects.
PyObject* apply(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"object", "workitem", "progress", nullptr};
        PyObject* target = nullptr;
        // Minus one stands for an omitted argument, since 0 is a valid index. Any other negative
        // number also selects the full run.
        int workitem = -1;
        PyObject* progress = nullptr;
        if (!parseArguments(args, kwargs, "O|iO", keywords, &target, &workitem, &progress))
            return nullptr;
        AbstractTask& task = taskOf(object);
        const TaskTarget kind = task.params().target();
        // The run functions take no index, so it has to be stored on the task before they are
        // called.
        if (workitem >= 0)
            task.setWorkitemIndex(static_cast<std::uint64_t>(workitem));
        // The task's target decides which type is accepted, and only that one is looked up. A
        // frame task also takes a Chunk object and works on the frame inside it.
        PyDocument* document = kind == TaskTarget::Document ? PyDocument::payload(target) : nullptr;
        PyChunk* chunk = kind == TaskTarget::Document ? nullptr : PyChunk::payload(target);
        if (kind == TaskTarget::Document && !document)
            throw python_attribute_error("apply(): expected Document object as a parameter");
        if (kind != TaskTarget::Document && !chunk)
            throw python_attribute_error("apply(): expected Chunk object as a parameter");
        if (workitem < 0) {
            if (document)
                python::applyTaskToDocument(task, document->document, progress);
            else if (kind == TaskTarget::Chunk)
                python::applyTaskToChunk(task, chunk->chunk, progress);
            else
                python::applyTaskToFrame(task, chunk->frame, progress);
            Py_RETURN_NONE;
        }
        // These local copies keep the document, chunk or frame alive for the whole run, even if
        // Python code called for progress changes what the wrapper holds.
        const std::shared_ptr<Workspace> doc = document ? document->document : nullptr;
        const std::shared_ptr<Chunk> ch = chunk ? chunk->chunk : nullptr;
        const std::shared_ptr<Frame> frame = chunk ? chunk->frame : nullptr;
        runWithPythonProgress(
            currentHandler(),
            [&](const ProgressCallback& callback) {
                if (doc)
                    task.runDocument(doc, callback);
                else if (kind == TaskTarget::Chunk)
                    task.runChunk(ch, callback);
                else
                    task.runFrame(frame, callback);
            },
            progress);
        python::Ref list(PyList_New(0));
        if (!list)
            return nullptr;
        // Entries without a task, or whose task has no registered class, are left out, so the list
        // can be shorter than the task's own and its positions need not match.
        for (const SubtaskEntry& entry : task.subtasks()) {
            if (!entry.task)
                continue;
            std::lock_guard lock(classMutex);
            const auto found = taskClasses().find(entry.task->name());
            if (found == taskClasses().end())
                continue;
            // The count is kept in the entry, so it is copied to the subtask for scripts to read
            // as `workitem_count`. With a count of 3 a script can call `apply(object, i)` for i
            // from 0 to 2.
            entry.task->setWorkitemCount(entry.itemCount);
            auto payload = std::make_unique<PyTask>();
            // The wrapper shares the subtask with its parent, so a parameter changed through one
            // is seen through the other.
            payload->task = entry.task;
            python::Ref item(PythonClass<PyTask>::wrapAs(found->second, std::move(payload)));
            if (!item || PyList_Append(list.get(), item.get()) != 0)
                return nullptr;
        }
        return list.release();
    });
}

[[noreturn]] void refuseNetworkTarget() {
    throw python_attribute_error("toNetworkTask(): expected Document, Chunk or list of Chunks as a parameter");
}

// Collects chunks or frames according to the task's target, then builds the record from them. For
// a document task both lists stay empty, yet a given argument is still checked for its type.
// Without an argument the record is made from empty lists.
PyObject* toNetworkTaskObject(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"objects", nullptr};
        PyObject* objects = nullptr;
        if (!parseArguments(args, kwargs, "|O", keywords, &objects))
            return nullptr;
        AbstractTask& task = taskOf(object);
        const AbstractTaskParams& params = task.params();
        const TaskTarget kind = params.target();
        std::vector<PyChunk*> chunkObjects;
        std::vector<std::shared_ptr<Chunk>> chunks;
        std::vector<std::shared_ptr<Frame>> frames;
        if (objects) {
            if (PyDocument* document = PyDocument::payload(objects)) {
                if (!document->document)
                    throw null_document();
                // A document stands for everything in it, in order: two chunks of three frames
                // each give two chunks for a chunk task and six frames for a frame task. A
                // document without chunks is accepted, whereas an empty list is refused below.
                for (const std::shared_ptr<Chunk>& chunk : document->document->chunks()) {
                    if (kind == TaskTarget::Chunk)
                        chunks.push_back(chunk);
                    else if (kind == TaskTarget::Frame)
                        for (const std::shared_ptr<Frame>& frame : chunk->frames())
                            frames.push_back(frame);
                }
            } else {
                if (PyChunk* chunk = PyChunk::payload(objects)) {
                    // A single chunk is handled as a list of one, so the checks below serve both
                    // forms.
                    chunkObjects.push_back(chunk);
                } else if (PySequence_Check(objects) && !PyDict_Check(objects)) {
                    // A str also counts as a sequence, but its characters are not chunks, so it
                    // fails at the first one.
                    python::Ref items(PySequence_Fast(objects, "argument is not a sequence"));
                    if (!items)
                        throwPendingPythonError();
                    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                        PyChunk* chunk = PyChunk::payload(PySequence_Fast_GET_ITEM(items.get(), i));
                        if (!chunk)
                            python::throwExpected(PyChunk::typeObject);
                        chunkObjects.push_back(chunk);
                    }
                } else {
                    refuseNetworkTarget();
                }
                // Catches an empty list or tuple, which passes the loop above without an error.
                if (chunkObjects.empty())
                    refuseNetworkTarget();
                for (PyChunk* chunk : chunkObjects) {
                    if (!chunk->chunk)
                        throw null_chunk();
                    if (kind == TaskTarget::Chunk) {
                        chunks.push_back(chunk->chunk);
                    } else if (kind == TaskTarget::Frame) {
                        // A Chunk object with `flag` set and a frame present adds that frame
                        // alone; otherwise all frames of its chunk are added. One of each kind,
                        // the second with three frames, gives four frames.
                        if (chunk->flag && chunk->frame)
                            frames.push_back(chunk->frame);
                        else
                            for (const std::shared_ptr<Frame>& frame : chunk->chunk->frames())
                                frames.push_back(frame);
                    }
                }
            }
        }
        NetworkTask record;
        if (kind == TaskTarget::Document)
            record = toNetworkTask(params);
        else if (kind == TaskTarget::Chunk)
            record = toNetworkTask(params, chunks);
        else
            record = toNetworkTask(params, frames);
        return PyNetworkTask::fromRecord(record);
    });
}

// Python picks the calling convention from the flags, so they must match the real signature:
// functions taking `kwargs` need METH_KEYWORDS. The casts hide a mismatch from the compiler.
PyMethodDef methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(&encode), METH_NOARGS,
     "encode()\n\nCreate a dictionary with task parameters.\n"},
    {"decode", reinterpret_cast<PyCFunction>(&decode), METH_VARARGS,
     "decode(dict)\n\nInitialize task parameters with a dictionary.\n"},
    {"encodeJSON", reinterpret_cast<PyCFunction>(&encodeJSON), METH_NOARGS,
     "encodeJSON()\n\nCreate a JSON string with task parameters.\n"},
    {"decodeJSON", reinterpret_cast<PyCFunction>(&decodeJSON), METH_VARARGS,
     "decodeJSON(json)\n\nInitialize task parameters from a JSON string.\n"},
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply)), METH_VARARGS | METH_KEYWORDS,
     "apply(object, [workitem], [progress])\n\nApply task to specified object.\n\n"
     ":arg object: Chunk or Document object to be processed.\n:type object: Corvantis.Chunk | Corvantis.Document\n"
     ":arg workitem: Workitem index.\n:type workitem: int\n"
     ":arg progress: Progress callback.\n:type progress: Callable[[float], None]\n"},
    {"toNetworkTask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&toNetworkTaskObject)),
     METH_VARARGS | METH_KEYWORDS,
     "toNetworkTask([objects])\n\nConvert task to :class:`Corvantis.NetworkTask` to be applied to specified objects.\n\n"
     ":arg objects: Objects to be processed.\n:type objects: Corvantis.Document | Corvantis.Chunk | list[Corvantis.Chunk]\n"
     ":return: Network task.\n:rtype: Corvantis.NetworkTask\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Available on each task class whatever its parameters are. Rows with a null setter are read-only.
PyGetSetDef fixedProperties[] = {
    {"name", getName, nullptr, "Task name.\n\n:type: str", nullptr},
    {"target", getTarget, nullptr, "Task target.\n\n:type: Corvantis.Tasks.TargetType", nullptr},
    {"gpu_support", getGpuSupport, nullptr, "GPU support flag.\n\n:type: bool", nullptr},
    {"workitem_count", getWorkitemCount, setWorkitemCount, "Work item count.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Drops this object's share of the task; a subtask still listed by its parent lives on. The
// address of this function is also the mark taskOf() looks for, so every task class must use it.
void dealloc(PyObject* object) {
    delete static_cast<PyTask*>(reinterpret_cast<PythonObject*>(object)->payload);
    reinterpret_cast<PythonObject*>(object)->payload = nullptr;
    python::freeObject(object);
}

// Makes the class of one scripted task in `Tasks`, with one attribute per parameter.
bool registerTaskClass(const RegisteredTask& entry, PyObject* owner) {
    PyTypeObject* type = nullptr;
    {
        std::lock_guard lock(classMutex);
        const auto found = taskClasses().find(entry.name);
        // A task registered before keeps its class and is only added to the new owner, so existing
        // objects and new ones stay of the same type.
        if (found != taskClasses().end())
            return addToParent(owner, python::keepText(entry.name), reinterpret_cast<PyObject*>(found->second));
    }
    // The last part of this name must remain the task name, because newTask() reads it back to
    // choose the task.
    const std::string name = python::qualifiedName(owner, entry.name.c_str());
    type = python::makeType(python::keepText(name), PyTask::typeSlots, {{Py_tp_repr, reinterpret_cast<void*>(&taskRepr)}}, 0);
    if (!type || !addToParent(owner, python::keepText(entry.name), reinterpret_cast<PyObject*>(type)))
        return false;
    // Descriptions are optional. Without them the class is still registered and its parameters can
    // be reached as items, but not as attributes.
    if (const auto descriptions = taskDescriptions())
        if (const auto params = descriptions->createTaskParams(entry.name)) {
            for (const auto& [parameter, text] : params->descriptions) {
                // Existing attributes win: a parameter called `name` or `encode` would not replace
                // the built-in one and stays reachable only as an item.
                if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(type), parameter.c_str()))
                    continue;
                std::string doc = text;
                const auto value = params->values.find(parameter);
                const std::string typeText = value == params->values.end() ? std::string() : variantTypeName(value->second);
                // The type line is added only when the text has none and the type is known.
                // "Limit" with type name T becomes "Limit", a blank line and ":type: T".
                if (doc.find(":type:") == std::string::npos && !typeText.empty())
                    doc += "\n\n:type: " + typeText;
                static std::mutex definitionsMutex;
                // The descriptor keeps a pointer to its definition, so definitions must outlive
                // this call and never move. A deque leaves its elements in place when it grows at
                // the end; a vector would not.
                static std::deque<PyGetSetDef> definitions;
                PyGetSetDef* definition = nullptr;
                {
                    std::lock_guard lock(definitionsMutex);
                    const char* kept = python::keepText(parameter);
                    // The kept name is used twice, as the attribute name and as the closure from
                    // which getParameter() and setParameter() learn which parameter is meant.
                    definitions.push_back({kept, getParameter, setParameter, python::keepText(doc), const_cast<char*>(kept)});
                    definition = &definitions.back();
                }
                python::Ref descriptor(PyDescr_NewGetSet(type, definition));
                if (!descriptor || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), parameter.c_str(), descriptor.get()) != 0)
                    return false;
            }
        }
    std::lock_guard lock(classMutex);
    // Entered only after all attributes are in place, so `createTask` and apply() cannot find a
    // class whose setup failed halfway.
    taskClasses()[entry.name] = type;
    return true;
}

}  // namespace

// Shared by all task classes; only the type name tells them apart when an object is made. The two
// mapping slots provide `task["x"]` and its assignment.
PyType_Slot PyTask::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Task class containing processing parameters.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&newTask)},
    {Py_tp_methods, methods},
    {Py_tp_getset, fixedProperties},
    {Py_mp_subscript, reinterpret_cast<void*>(&getItem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&setItem)},
    {0, nullptr},
};

static PyObject* createTaskObject(PyObject*, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* name = nullptr;
        if (!PyArg_ParseTuple(args, "O:create", &name))
            return nullptr;
        if (!isString(name))
            throw python_value_error("value is not a string");
        const std::string text = pythonString(name);
        PyTypeObject* type = nullptr;
        {
            // The lock covers only the lookup. It is released before the class is called, so no
            // Python code runs while it is held.
            std::lock_guard lock(classMutex);
            const auto found = taskClasses().find(text);
            if (found != taskClasses().end())
                type = found->second;
        }
        if (!type)
            throw python_name_error("Unsupported task: " + text);
        // Calling the class leads to newTask(), so the result is the same as calling the class by
        // name in a script.
        return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type));
    });
}

// METH_STATIC is allowed only in the method table of a class, since Python refuses it for module
// functions. The first argument carries no object and is ignored.
PyMethodDef tasksMethods[] = {
    {"createTask", &createTaskObject, METH_VARARGS | METH_STATIC,
     "createTask(name)\n\nCreate task object by its name.\n\n:arg name: Task name.\n:type name: str\n"
     ":return: Task object.\n:rtype: object\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Hands out the registration function by pointer, so it can stay private to this file.
TaskClassCreator scriptedTaskClassCreator() {
    return &registerTaskClass;
}
