// Network task objects: conversion of script objects into batch records and back.

#include "python_test_support.h"

#include "python/py_network_task.h"
#include "python/python_converters.h"

#include <gtest/gtest.h>
#include <jsoncpp/json/writer.h>

namespace {

// Evaluates the expression in a namespace that has imported the module; a new reference.
python::Ref evalObject(const std::string& setup, const std::string& expression) {
    // The setup runs as statements and the expression is then evaluated in the same dictionary, so
    // it sees the names the setup defined. A Python error in either step leaves as a C++
    // exception, which keeps a broken setup from looking like a conversion error.
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    python::Ref done(PyRun_String(("import Corvantis\n" + setup).c_str(), Py_file_input, globals.get(), globals.get()));
    if (!done)
        throwPendingPythonError();
    python::Ref value(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
    if (!value)
        throwPendingPythonError();
    return value;
}

std::string compact(const Json::Value& value) {
    // With empty indentation the writer puts everything on one line without spaces, so the result
    // can be compared with a short literal.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The Python error raised by the conversion, as "TypeName: message"; empty when it succeeded.
std::string parseError(PyObject* sequence, std::vector<NetworkTask>& records) {
    if (parseNetworkTasks(sequence, records) >= 0)
        return "";
    // `PyErr_Fetch` clears the pending error and hands over its three references. The Refs release
    // them on return, and no error is left behind for the next case.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    python::Ref t(type), v(value), tb(traceback), text(value ? PyObject_Str(value) : nullptr);
    return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + (text ? pythonString(text.get()) : "");
}

}  // namespace

TEST(NetworkTasks, ScriptObjectsBecomeRecordsAndRecordsComeBack) {
    testEngine();
    python::GilLock lock;
    const char* setup = R"(
a = Corvantis.NetworkTask()
a.name = 'MatchPhotos'
a.params['keypoint_limit'] = 50000
a.chunks = [2]
a.frames = [(2, 5)]
a.gpu_support = True
class Lookalike:
    name = 'Foo'
    params = {'a': 1}
    chunks = []
    frames = []
)";
    // Three kinds of item: a filled native task, a class that merely has the right attributes, and
    // a task left at its defaults. Lookalike has no `gpu_support`, so the conversion must manage
    // without that attribute.
    python::Ref tasks(evalObject(setup, "[a, Lookalike(), Corvantis.NetworkTask()]"));
    std::vector<NetworkTask> records;
    ASSERT_EQ(parseError(tasks.get(), records), "");
    ASSERT_EQ(records.size(), 3u);

    const NetworkTask& match = records[0];
    EXPECT_EQ(match.name, "MatchPhotos");
    // For a known task the title is a text of its own, neither empty nor the task name.
    EXPECT_NE(match.title, "MatchPhotos");
    EXPECT_FALSE(match.title.empty());
    EXPECT_EQ(compact(match.params), "{\"keypoint_limit\":50000}");
    EXPECT_NE(match.params_text.find("keypoint_limit = 50000"), std::string::npos) << match.params_text;
    // Chunks and frames end up in one target list, chunks first: chunk 2 becomes `2` and the frame
    // (2, 5) becomes `[2,5]`.
    ASSERT_EQ(match.targets.size(), 2u);
    EXPECT_EQ(compact(match.targets[0]) + compact(match.targets[1]), "2[2,5]");
    EXPECT_TRUE(match.gpu_support);
    EXPECT_FALSE(match.continue_on_error);
    EXPECT_EQ(match.workitem_count, 0u);

    // Any object with the attributes serves; an unknown task keeps its name as the title.
    EXPECT_EQ(records[1].title, "Foo");
    EXPECT_EQ(records[1].params_text, "a = 1");
    EXPECT_EQ(records[2].name, "");
    EXPECT_EQ(compact(records[2].params), "{}");

    // The way back has to separate the targets again: the bare number returns to `chunks`, and the
    // pair returns to `frames` as a tuple.
    python::Ref back(PyNetworkTask::fromRecord(match));
    ASSERT_TRUE(back);
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "t", back.get());
    python::Ref text(PyRun_String("(t.name, t.params, t.chunks, t.frames, t.gpu_support)", Py_eval_input, globals.get(),
                                  globals.get()));
    ASSERT_TRUE(text);
    EXPECT_EQ(pythonString(python::Ref(PyObject_Str(text.get())).get()),
              "('MatchPhotos', {'keypoint_limit': 50000}, [2], [(2, 5)], True)");
}

TEST(NetworkTasks, MalformedItemsAreRefusedWithTheirReason) {
    testEngine();
    python::GilLock lock;
    const struct {
        const char* expression;
        const char* error;
    } cases[] = {
        {"5", "TypeError: argument is not a sequence"},
        {"[object()]", "TypeError: NetworkTask object expected"},
        {"[make(frames=[[2, 5]])]", "TypeError: value is not a tuple"},
        {"[make(frames=[(2, 'x')])]", "ValueError: value is not a number"},
        {"[make(chunks=5)]", "TypeError: object is not a sequence"},
        {"[make(params={3: 1})]", "ValueError: value is not a string"},
    };
    // `make` sets most members on a real NetworkTask, but passes `chunks` and `params` straight
    // from the keywords into a lookalike Item. That way `chunks=5` or `{3: 1}` meets the
    // conversion under test and not the setters of NetworkTask. Frames do go through the native
    // attribute, so it must accept `[[2, 5]]` for that case to get as far as the conversion.
    const char* setup = R"(
def make(**members):
    t = Corvantis.NetworkTask()
    for k, v in members.items():
        setattr(t, k, v) if k != 'chunks' and k != 'params' else None
    class Item:
        name = t.name
        params = members.get('params', {})
        chunks = members.get('chunks', [])
        frames = t.frames
    return Item()
)";
    for (const auto& entry : cases) {
        python::Ref tasks(evalObject(setup, entry.expression));
        std::vector<NetworkTask> records;
        EXPECT_EQ(parseError(tasks.get(), records), entry.error) << entry.expression;
    }
}
