// Failures crossing between the program and scripts, both ways, and progress callables that stop processing.

#include "python_test_support.h"

#include "core/exceptions.h"
#include "crs/coordinate_operation.h"
#include "python/py_handler.h"
#include "python/python_converters.h"
#include "python/python_exceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <typeinfo>

namespace {

// Adds nothing to its base and exists to show that the mapping goes by exact type: file_io_error
// becomes OSError, but this subclass becomes a plain Exception.
class derived_file_error : public file_io_error {
public:
    using file_io_error::file_io_error;
};

// The Python class and message that a program exception becomes at a scripting entry point.
std::string raised(const std::function<void()>& thrower) {
    // The engine comes before the lock, because the interpreter lock can be taken only once the
    // interpreter has been initialised.
    testEngine();
    python::GilLock lock;
    // The guard runs the body and turns an exception leaving it into a pending Python error with a
    // null result. On success the result is a new reference to None, which has to be released.
    PyObject* result = pythonGuardObject([&]() -> PyObject* {
        thrower();
        Py_RETURN_NONE;
    });
    if (result) {
        Py_DECREF(result);
        return "no error";
    }
    PyObject *type, *value, *traceback;
    // Taking the error also clears it, so one case cannot leak into the next. Normalising is
    // needed because a pending error may be held as a class and a text rather than as an exception
    // object.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    python::Ref t(type), v(value), tb(traceback), text(PyObject_Str(value));
    return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + pythonString(text.get());
}

// The program exception that a Python error becomes, as "type: message".
std::string thrown(const std::string& raiseStatement) {
    testEngine();
    python::GilLock lock;
    // A new dictionary for each statement keeps classes such as Mine from reaching later cases.
    // The builtins are put in so that names like ValueError can be found.
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    python::Ref run(PyRun_String(raiseStatement.c_str(), Py_file_input, globals.get(), globals.get()));
    if (run)
        return "no error";
    try {
        // This needs a pending error, which the failed run above has left. Catching by reference
        // lets typeid report the actual class, so a derived exception is not mistaken for its
        // base.
        throwPendingPythonError();
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
    return "nothing thrown";
}

// Builds the expected text in the same form as thrown(). Type names differ between compilers, so
// both sides take them from typeid.
template <class E>
std::string named(const std::string& message) {
    return std::string(typeid(E).name()) + ": " + message;
}

}  // namespace

TEST(ExceptionMapping, ProgramExceptionsBecomePythonClassesByExactType) {
    // Types without a counterpart of their own, such as null_chunk, network_error and
    // std::logic_error, become a plain Exception that keeps the message. OSError also stands for
    // python_io_error, since IOError is another name for it in Python 3. A thrown value that is no
    // exception object, here 42, still has to become an error, with a fixed text.
    const struct {
        std::function<void()> thrower;
        std::string expected;
    } cases[] = {
        {[] { throw aborted(); }, "KeyboardInterrupt: Aborted by user"},
        {[] { throw std::runtime_error("r"); }, "RuntimeError: r"},
        {[] { throw opencl_not_found("no device"); }, "SystemError: no device"},
        {[] { throw file_io_error("f"); }, "OSError: f"},
        {[] { throw project_io_error("p"); }, "OSError: p"},
        {[] { throw derived_file_error("d"); }, "Exception: d"},
        {[] { throw vertical_datum_range(); }, "RuntimeError: Vertical datum out of range"},
        {[] { throw python_attribute_error("a"); }, "AttributeError: a"},
        {[] { throw python_index_error("out of range index"); }, "IndexError: out of range index"},
        {[] { throw python_name_error("n"); }, "NameError: n"},
        {[] { throw python_type_error("t"); }, "TypeError: t"},
        {[] { throw python_value_error("v"); }, "ValueError: v"},
        {[] { throw python_io_error("i"); }, "OSError: i"},
        {[] { throw null_chunk(); }, "Exception: Null chunk"},
        {[] { throw invalid_parameter("Invalid parameter: x"); }, "Exception: Invalid parameter: x"},
        {[] { throw network_error("down", 503); }, "Exception: down"},
        {[] { throw std::logic_error("l"); }, "Exception: l"},
        {[] { throw python_system_exit(0); }, "SystemExit: 0"},
        {[] { throw 42; }, "SystemError: Unknown program exception"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(raised(c.thrower), c.expected);
    // Kept out of the table because the text of std::bad_alloc is chosen by the standard library
    // and has to be asked for.
    EXPECT_EQ(raised([] { throw std::bad_alloc(); }), "MemoryError: " + std::string(std::bad_alloc().what()));
}

TEST(ExceptionMapping, PythonErrorsBecomeProgramExceptionsByClassIdentity) {
    // The class must match exactly: Mine derives from ValueError but arrives as a plain
    // std::runtime_error, as does KeyError, which is not mapped either. The quotes around k come
    // from Python, where the text of a KeyError is the repr of its key.
    const struct {
        const char* statement;
        std::string expected;
    } cases[] = {
        {"raise KeyboardInterrupt('stop')", named<aborted>("stop")},
        {"raise MemoryError('big')", named<std::bad_alloc>(std::bad_alloc().what())},
        {"raise RuntimeError('r')", named<std::runtime_error>("r")},
        {"raise SystemError('s')", named<opencl_not_found>("s")},
        {"raise AttributeError('a')", named<python_attribute_error>("a")},
        {"raise IndexError('i')", named<python_index_error>("i")},
        {"raise NameError('n')", named<python_name_error>("n")},
        {"raise TypeError('t')", named<python_type_error>("t")},
        {"raise ValueError('x')", named<python_value_error>("x")},
        {"raise IOError('o')", named<python_io_error>("o")},
        {"raise ValueError", named<python_value_error>("")},
        {"raise KeyError('k')", named<std::runtime_error>("'k'")},
        {"class Mine(ValueError): pass\nraise Mine('m')", named<std::runtime_error>("m")},
        {"raise ValueError('\\ud800')", named<python_value_error>("value is not a string")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrown(c.statement), c.expected) << c.statement;
}

TEST(ExceptionMapping, DocumentClassesCannotBeCreatedFromScripts) {
    // Both a class of the module and one nested in another class refuse a direct call, and the
    // message gives the short name without the module or the outer class.
    EXPECT_EQ(pyError("import Corvantis\nCorvantis.Chunk()"), "TypeError: cannot create 'Chunk' instances");
    EXPECT_EQ(pyError("import Corvantis\nCorvantis.Model.Face()"), "TypeError: cannot create 'Face' instances");
}

namespace {

// A processing task of the kind the generated methods run: it reports progress and checks for cancellation.
struct FakeTask {
    int steps = 5;
    // Counts the steps that got past their cancellation check. It is atomic because the runner may
    // execute the task on another thread, and that makes the task impossible to copy, which is why
    // the tests pass it through std::ref.
    std::atomic<int> done{0};
    void operator()(const ProgressCallback& progress) {
        for (int i = 0; i < steps; ++i) {
            // The check comes before the count, so a step cancelled here is not counted.
            progress.checkAbort();
            ++done;
            // Five steps report 20, 40, 60, 80 and 100.
            progress.progress(100.0 * (i + 1) / steps);
        }
    }
};

// Runs code that must define a function named report, and returns that function. The dictionary
// lends its entry, so Ref::borrow takes a reference of its own. The function keeps the dictionary
// alive through __globals__ after this helper returns. The caller must hold the interpreter lock.
python::Ref callable(const std::string& code) {
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    python::Ref run(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    EXPECT_TRUE(run) << code;
    return python::Ref::borrow(PyDict_GetItemString(globals.get(), "report"));
}

}  // namespace

TEST(ProgressCallable, KeyboardInterruptCancelsTheTask) {
    testEngine();
    python::GilLock lock;
    python::Ref report = callable(
        "calls = []\n"
        "def report(p):\n"
        "    calls.append(p)\n"
        "    if len(calls) == 3:\n"
        "        raise KeyboardInterrupt('Stopped by script')\n");
    FakeTask task;
    PyHandler handler;
    try {
        // The callable hears of cancellation checks as well as reports: the first check, the
        // report of 20, then the check of the second step. That third call raises before the
        // second step is counted, so done stays at 1.
        runWithPythonProgress(handler, std::ref(task), report.get());
        ADD_FAILURE() << "not cancelled";
    } catch (const aborted& e) {
        EXPECT_STREQ(e.what(), "Stopped by script");
    }
    EXPECT_EQ(task.done.load(), 1);
    // The Python error must be used up when it becomes a C++ exception. A leftover would surface
    // in some later, unrelated call into the interpreter.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(ProgressCallable, ErrorsOfTheCallableStopTheTaskAsTheirProgramForm) {
    testEngine();
    python::GilLock lock;
    PyHandler handler;
    {
        python::Ref report = callable("def report(p):\n    raise ValueError('x')\n");
        FakeTask task;
        EXPECT_THROW(runWithPythonProgress(handler, std::ref(task), report.get()), python_value_error);
        // The first check already calls the callable, which raises at once, so no step is counted.
        EXPECT_EQ(task.done.load(), 0);
    }
    {
        // Without progress reports the callable still hears of the first cancellation check, with 0.
        python::Ref report = callable("seen = []\ndef report(p):\n    seen.append(p)\n");
        int checks = 0;
        runWithPythonProgress(
            handler,
            [&](const ProgressCallback& progress) {
                progress.checkAbort();
                ++checks;
            },
            report.get());
        // The list seen lives in the namespace of the function, reached through its __globals__.
        // The entry found there is borrowed and must not be released, unlike the text made from
        // it.
        python::Ref seen(PyObject_GetAttrString(report.get(), "__globals__"));
        EXPECT_EQ(pythonString(python::Ref(PyObject_Str(PyDict_GetItemString(seen.get(), "seen"))).get()), "[0.0]");
        EXPECT_EQ(checks, 1);
    }
    {
        FakeTask task;
        // With a null callable nothing can cancel the task, and the five steps run to the end.
        runWithPythonProgress(handler, std::ref(task), nullptr);
        EXPECT_EQ(task.done.load(), 5);
    }
}

TEST(ProgressCallable, ParallelReportsDoNotWaitForTheScriptThread) {
    testEngine();
    // The lock is held by this thread when the run starts, while the reports come from up to four
    // others. The run must not end in threads waiting for each other.
    python::GilLock lock;
    python::Ref report = callable("count = [0]\ndef report(p):\n    count[0] += 1\n");
    PyHandler handler;
    runWithPythonProgress(
        handler,
        [](const ProgressCallback& progress) {
#pragma omp parallel for num_threads(4)
            // The order in which the threads report is not fixed, so the script counts calls
            // instead of recording values. A count of 64 means that no report was dropped or
            // merged with another.
            for (int i = 0; i < 64; ++i)
                progress.progress(i);
        },
        report.get());
    python::Ref globals(PyObject_GetAttrString(report.get(), "__globals__"));
    EXPECT_EQ(pythonString(python::Ref(PyObject_Str(PyDict_GetItemString(globals.get(), "count"))).get()), "[64]");
}
