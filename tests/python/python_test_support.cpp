/*
 * Runs Python code for the tests in two ways: inside this process through one shared engine, or in
 * a separate script host whose exit status and output are collected. The in-process helpers start
 * the engine on first use, take the interpreter lock and execute the code in a fresh namespace,
 * from which they read the variable `result`. The engine sees a small fixed set of task
 * descriptions, so the task classes do not depend on real tasks. Interpreter state such as
 * imported modules is shared between in-process calls; tests that need a clean interpreter use the
 * separate host.
 */
#include "python_test_support.h"

#include "python/python_converters.h"
#include "python/python_exceptions.h"
#include "python/task_descriptions.h"
#include "support/test_support.h"
#include "geom/bbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

std::string testProgramFolder() {
    // Resolves the link to the running executable, so the answer does not depend on the working
    // directory.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

namespace {

// Three tasks cover the cases: one with many parameters, one with none, and one registered with
// false.
class FakeTaskDescriptions : public TaskDescriptions {
public:
    std::vector<RegisteredTask> registeredTaskList() const override {
        return {{"BuildThing", true}, {"HiddenTask", false}, {"PlainTask", true}};
    }

    std::shared_ptr<const TaskParamsDescription> createTaskParams(const std::string& name) const override {
        auto params = std::make_shared<TaskParamsDescription>();
        if (name == "BuildThing") {
            // The values span the Variant kinds and awkward numbers: a very small and a large
            // double, the largest 32-bit unsigned number, and a box. "empty" holds an empty string
            // while its description declares an int, and "region" has no description at all.
            params->documentedNames = {"quality", "ratio", "tiny", "huge", "label", "empty", "mask", "flag", "region"};
            params->values = {{"quality", Variant(1)},           {"ratio", Variant(0.1)},
                              {"tiny", Variant(1e-7)},           {"huge", Variant(123456789.0)},
                              {"label", Variant("abc")},         {"empty", Variant("")},
                              {"mask", Variant(4294967295u)},    {"flag", Variant(true)},
                              {"region", Variant::fromValue(bbox2<double>())}};
            params->descriptions = {{"quality", "Quality."},
                                    {"ratio", "Ratio."},
                                    {"tiny", "Tiny."},
                                    {"huge", "Huge."},
                                    {"label", "Label."},
                                    {"empty", "Size.\n\n:type: int"},
                                    {"mask", "Mask."},
                                    {"flag", "Flag."}};
            return params;
        }
        // A known task without parameters gives an empty description, whereas an unknown name
        // gives null.
        if (name == "PlainTask" || name == "HiddenTask")
            return params;
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<const TaskDescriptions> fakeTaskDescriptions() {
    static const auto descriptions = std::make_shared<const FakeTaskDescriptions>();
    return descriptions;
}

PythonEngine& testEngine() {
    // The static initialiser runs once per process. The task descriptions, home, program name and
    // handler are set before `initialise()`, which starts the interpreter with them.
    static PythonEngine* engine = [] {
        setTaskDescriptions(fakeTaskDescriptions());
        PythonEngine* e = PythonEngine::instance();
        e->setHome(testProgramFolder() + "/python");
        e->setProgramName(std::filesystem::canonical("/proc/self/exe").string());
        e->setHandler(std::make_shared<PyHandlerConsole>());
        e->initialise();
        return e;
    }();
    return *engine;
}

namespace {

// Runs the code and gives back the namespace it ran in; null with the Python error set on failure.
python::Ref run(const std::string& code) {
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    python::Ref result(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    if (!result)
        return {};
    return globals;
}

std::string resultOf(PyObject* globals) {
    // `PyDict_GetItemString` returns a borrowed reference, so it is not put in a Ref; the caller
    // must keep the namespace alive meanwhile. Code that sets no `result` gives an empty string.
    PyObject* value = PyDict_GetItemString(globals, "result");
    if (!value)
        return {};
    python::Ref text(PyObject_Str(value));
    return text ? pythonString(text.get()) : std::string();
}

}  // namespace

std::string pyEval(const std::string& code) {
    testEngine();
    // Declared before the namespace, so that the namespace is destroyed while the lock is still
    // held.
    python::GilLock lock;
    python::Ref globals = run(code);
    if (!globals)
        throwPendingPythonError();
    return resultOf(globals.get());
}

std::string pyError(const std::string& code) {
    testEngine();
    python::GilLock lock;
    python::Ref globals = run(code);
    // Code that unexpectedly succeeds is reported as text, so the caller's comparison fails and
    // shows the result.
    if (globals)
        return "no error: " + resultOf(globals.get());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may not be an exception object yet; normalising makes it one before its
    // text is taken.
    PyErr_NormalizeException(&type, &value, &traceback);
    python::Ref typeRef(type), valueRef(value), tracebackRef(traceback);
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
    python::Ref text(value ? PyObject_Str(value) : nullptr);
    // Taking the text can itself raise an error, which must not stay pending for the next call.
    PyErr_Clear();
    return name + ": " + (text ? pythonString(text.get()) : std::string());
}

HostResult runHost(const std::string& arguments, const std::string& input) {
    testing_support::TempDir dir;
    const std::string in = dir.file("in.txt");
    testing_support::writeFileBytes(in, input);
    // `arguments` is inserted as it stands, so callers do their own shell quoting. Input comes
    // from a file, so a host that reads stdin reaches its end instead of waiting. The two output
    // files keep stdout and stderr apart.
    const std::string command = std::string("( '") + CORVANTIS_PYTHON_SCRIPT_HOST + "' " + arguments + " <'" + in +
                                "' >'" + dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "' )";
    HostResult result;
    result.status = testing_support::runCommand(command).exit_code;
    result.out = testing_support::readFileBytes(dir.file("out.txt"));
    result.err = testing_support::readFileBytes(dir.file("err.txt"));
    return result;
}
