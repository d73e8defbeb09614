// The script engine: running files and source text with argument lists, the search path around runs,
// failures, the process-ending and script-ending forms of SystemExit, the output streams, the interactive
// loop and the console pane's console module.

#include "python_test_support.h"

#include "python/console_object.h"
#include "python/python_exceptions.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

namespace {

// Runs the body with the current folder set to the folder, putting the old one back afterwards.
template <class Body>
void inFolder(const std::string& folder, Body&& body) {
    // The current folder belongs to the whole process, so the old one is saved before the switch.
    // If the switch itself throws, nothing has changed yet and nothing needs putting back.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    try {
        body();
    } catch (...) {
        // A failing body must not leave later tests in the wrong folder. The bare throw passes the
        // same exception on unchanged.
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
}

}  // namespace

TEST(ScriptEngine, ArgumentLineBecomesArgvAndSearchPathIsRestored) {
    TempDir dir;
    writeFileBytes(dir.file("t.py"),
                   "import sys, json\n"
                   "open('argv.json', 'w').write(json.dumps(sys.argv))\n"
                   "sys.path.append('/nowhere')\n");
    // Taken as text before the run, because the script appends '/nowhere' to sys.path. The
    // comparison at the end shows that this addition does not outlive the run.
    const std::string before = pyEval("import sys; result = sys.path");
    // The relative name t.py is found, and argv.json lands in the temporary folder, because that
    // folder is current during the run. The argument line splits into three words: a, then b c
    // grouped by its quotes, then d"e, where the backslash keeps the quote as a character.
    inFolder(dir.path(), [&] { testEngine().runScriptWithArguments("t.py", R"(a "b c" d\"e)", ""); });
    // The script name comes first, as argv[0]. The backslash in the last entry is added by
    // json.dumps; the argument itself is d"e.
    EXPECT_EQ(readFileBytes(dir.file("argv.json")), R"(["t.py", "a", "b c", "d\"e"])");
    EXPECT_EQ(pyEval("import sys; result = sys.path"), before);
}

TEST(ScriptEngine, ArgumentLineWords) {
    // Runs of blanks and tabs count as one separator, and an empty pair of quotes adds no word. A
    // backslash escapes a quote, inside or outside quotes, but stays an ordinary character in
    // back\slash. Quotes may open in the middle of a word, so pre"in side"post is the single word
    // prein sidepost.
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"  a   b\t\tc  ", {"a", "b", "c"}},
        {R"("b c")", {"b c"}},
        {R"(x "" y)", {"x", "y"}},
        {R"(d\"e)", {"d\"e"}},
        {R"("a \"q\" b")", {"a \"q\" b"}},
        {R"(back\slash)", {"back\\slash"}},
        {R"(pre"in side"post)", {"prein sidepost"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitArgumentLine(c.line), c.words) << c.line;
}

TEST(ScriptEngine, ScriptErrorPrintsTracebackAndThrowsMappedException) {
    TempDir dir;
    writeFileBytes(dir.file("fail.py"), "def f():\n    raise ValueError('x')\nf()\n");
    // Called before capturing starts, so that anything printed by a first start of the engine
    // stays out of the captured text.
    testEngine();
    testing::internal::CaptureStderr();
    try {
        testEngine().runScriptWithArguments(dir.file("fail.py"), "", "");
        // Reached when nothing was thrown. ADD_FAILURE records the failure and goes on, so the
        // capture is still ended below.
        ADD_FAILURE() << "no exception";
    } catch (const python_value_error& e) {
        // The exception carries the bare message; the class name appears in the printed traceback
        // and in the C++ type.
        EXPECT_STREQ(e.what(), "x");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Traceback (most recent call last)"), std::string::npos) << err;
    EXPECT_NE(err.find("ValueError: x"), std::string::npos) << err;
}

TEST(ScriptEngine, RunFailuresBeforeAndWithoutAScript) {
    testEngine();
    try {
        // The argument list must hold at least the script's own name, which becomes argv[0]. An
        // empty list is refused with its own message.
        testEngine().runScript("x.py", {}, "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty args");
    }

    // An earlier failure must not be reported for a script that could not even be opened.
    EXPECT_THROW(testEngine().runScript("<string>", {"<string>"}, "raise KeyError('old')"), std::runtime_error);
    // Capturing starts after the KeyError run, so whatever that run prints cannot disturb the
    // exact comparison below.
    testing::internal::CaptureStderr();
    try {
        testEngine().runScriptWithArguments("/nonexistent/s.py", "", "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // A leftover KeyError would also arrive as a std::runtime_error, with 'old' in quotes as
        // its text. The type cannot tell the two apart, so the message has to.
        EXPECT_STREQ(e.what(), "Run script failed");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open script: /nonexistent/s.py\n");
}

TEST(ScriptEngine, SourceTextSharesTheMainModule) {
    // Source text runs in the namespace of __main__, and the names it sets stay there after the
    // run. A separate evaluation can therefore read the value back.
    testEngine().runScript("<string>", {"<string>"}, "shared_value = 6 * 7");
    EXPECT_EQ(pyEval("import __main__; result = __main__.shared_value"), "42");
}

TEST(ScriptEngine, MissingHomeLeavesTheEngineStopped) {
    TempDir dir;
    writeFileBytes(dir.file("s.py"), "print('ran')\n");
    // A failed start needs a process of its own, since the tests here share one running engine.
    // The host does not stop after the failed initialise but still tries the run; that attempt
    // throws, which gives the second error line and status 1. The empty output shows that the
    // script never ran.
    const HostResult r = runHost("--home /nonexistent/python -r '" + dir.file("s.py") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Failed to initialize Python: Can't find standard library\n"
              "Error: Python interpreter is not initialized\n");
}

TEST(ScriptEngine, SystemExitEndsTheProcessOnlyForConsoleRuns) {
    TempDir dir;
    // With -r the script's exit code becomes the status of the process, so sys.exit(3) gives 3.
    // With -t a zero or missing code is a normal end, while any other code in the table becomes an
    // exception that the host prints before returning its own status 1: sys.exit(4) gives status 1
    // and names 4 in the message. A text argument is printed first and counts as code 1.
    const struct {
        const char* body;
        const char* action;
        int status;
        const char* err;
    } cases[] = {
        {"import sys\nsys.exit(3)\n", "-r", 3, ""},
        {"print('before')\nexit(0)\nprint('after')\n", "-r", 0, ""},
        {"import sys\nsys.exit(0)\n", "-t", 0, ""},
        {"import sys\nsys.exit()\n", "-t", 0, ""},
        {"import sys\nsys.exit(4)\n", "-t", 1, "Error: Script exited with status 4\n"},
        {"import sys\nsys.exit('stopped')\n", "-t", 1, "stopped\nError: Script exited with status 1\n"},
    };
    for (const auto& c : cases) {
        writeFileBytes(dir.file("s.py"), c.body);
        const HostResult r = runHost(std::string(c.action) + " '" + dir.file("s.py") + "'");
        EXPECT_EQ(r.status, c.status) << c.body << r.err;
        EXPECT_EQ(r.err, c.err) << c.body;
    }
    // The task form goes on to report that the script ended: the host is still running afterwards.
    writeFileBytes(dir.file("s.py"), "import sys\nprint('task')\nsys.exit(0)\n");
    EXPECT_EQ(runHost("-t '" + dir.file("s.py") + "' ''").out, "task\n");
}

TEST(ScriptEngine, OutputStreamsWriteThroughTheProgramStreams) {
    // The source checks four things in one run: print and sys.stderr reach their own streams, a
    // stream object newly made from the type of sys.stdout discards what it is given, so 'lost'
    // appears nowhere, bytes are refused with TypeError, and write has no result.
    const HostResult r = runHost(
        "-c \"import sys\nprint('abc')\nsys.stderr.write('x')\n"
        "s = type(sys.stdout)(); s.write('lost'); s.flush()\n"
        "try:\n    sys.stdout.write(b'bytes')\nexcept TypeError:\n    print('TypeError')\n"
        "print(sys.stdout.write('w'))\n\"");
    EXPECT_EQ(r.status, 0) << r.err;
    // The last line is wNone because the inner write puts out w while the argument of print is
    // being evaluated, and print then shows its result. That result is None, not the character
    // count a standard text stream returns.
    EXPECT_EQ(r.out, "abc\nTypeError\nwNone\n");
    EXPECT_EQ(r.err, "x");
}

TEST(ScriptEngine, InteractiveLoopReadsStandardInput) {
    // exit() has to end the loop before the last line is read. The output is searched rather than
    // compared whole, because the host also prints its greeting there.
    const HostResult r = runHost("-i", "x = 6 * 7\nprint(x)\nexit()\nprint('not reached')\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("42\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
}

TEST(ScriptEngine, UserPackageFolderComesFirstOnTheSearchPath) {
    // The script's own folder goes in front of it for each run; the interpreter's own folders follow it.
    const HostResult r = runHost(
        "-c \"import sys; print(next(p for p in sys.path if p).endswith("
        "'/user-packages-py311/lib/python3.11/site-packages'))\"");
    // The condition passes over empty entries, so next() yields the first real folder. Comparing
    // the ending alone keeps the test independent of where the user's folders lie.
    EXPECT_EQ(r.out, "True\n") << r.err;
}

namespace {

// Plays the console pane in memory. A test sets commandText and cursorOffset as if the user had
// typed, calls the engine, then reads what the console object wrote back. The object is given the
// handler's address, so the handler must stay alive as long as the object may call it.
class RecordingConsole : public PyConsoleHandler {
public:
    // Text and kind in order of arrival, so back() is the latest output and front() the first.
    std::vector<std::pair<std::string, MessageKind>> appended;
    std::string promptText;
    std::string commandText;
    int cursorOffset = 0;

    void append(const std::string& text, MessageKind kind) override { appended.emplace_back(text, kind); }
    void setPrompt(const std::string& prompt) override { promptText = prompt; }
    std::string prompt() override { return promptText; }
    void setCommand(const std::string& command) override { commandText = command; }
    std::string command() override { return commandText; }
    void setCursor(int cursor) override { cursorOffset = cursor; }
    int cursor() override { return cursorOffset; }
};

}  // namespace

TEST(ConsoleModule, ExecutesCommandsAndCompletesNames) {
    RecordingConsole handler;
    // The test owns the returned object and gives it back with releaseObject at the end.
    PyObject* console = testEngine().createConsoleObject(&handler);
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(testEngine().consoleInit(console));
    EXPECT_EQ(handler.promptText, ">>> ");

    handler.commandText = "console_answer = 6 * 7";
    // The command is not passed in: the engine reads it from the handler, adds it to the output
    // after the current prompt, clears the command line and runs the text in __main__.
    EXPECT_TRUE(testEngine().consoleExecute(console));
    ASSERT_FALSE(handler.appended.empty());
    EXPECT_EQ(handler.appended.back(), std::make_pair(std::string(">>> console_answer = 6 * 7\n"), MessageKind(MessageInput)));
    EXPECT_EQ(handler.commandText, "");
    EXPECT_EQ(pyEval("import __main__; result = __main__.console_answer"), "42");

    // The header of a block is an incomplete statement, so the prompt changes to the continuation
    // form. It stays that way after the indented body, and the empty command below closes the
    // block.
    handler.commandText = "for i in range(2):";
    EXPECT_TRUE(testEngine().consoleExecute(console));
    EXPECT_EQ(handler.promptText, "... ");
    handler.commandText = "    pass";
    EXPECT_TRUE(testEngine().consoleExecute(console));
    EXPECT_EQ(handler.promptText, "... ");
    handler.commandText = "";
    EXPECT_TRUE(testEngine().consoleExecute(console));
    EXPECT_EQ(handler.promptText, ">>> ");

    // The cursor is at the end of the text: 4 characters for "x = " and 11 for console_ans make
    // 15. Completion finds console_answer, set by the first command above, and moves the cursor to
    // 4 + 14 = 18.
    handler.commandText = "x = console_ans";
    handler.cursorOffset = 15;
    EXPECT_TRUE(testEngine().consoleAutocomplete(console));
    EXPECT_EQ(handler.commandText, "x = console_answer");
    EXPECT_EQ(handler.cursorOffset, 18);

    testEngine().releaseObject(console);
    // Releasing a null object has to be accepted too.
    testEngine().releaseObject(nullptr);
}

TEST(ConsoleObject, AttributesAndAppend) {
    RecordingConsole handler;
    PyObject* console = testEngine().createConsoleObject(&handler);
    ASSERT_NE(console, nullptr);
    {
        // The code below calls the Python C API directly and so must hold the interpreter lock.
        // The references are declared after the lock and are therefore dropped before it is let
        // go.
        python::GilLock lock;
        python::Ref globals(PyDict_New());
        // The dictionary takes a reference of its own, so the test's reference is still valid for
        // the release at the end.
        PyDict_SetItemString(globals.get(), "c", console);
        // Runs the code with c bound to the console and reduces the outcome to "ok" or "Class:
        // message". The checks share one dictionary, so changes to c carry over from one to the
        // next.
        auto check = [&](const char* code, const char* expected) {
            python::Ref run(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
            std::string outcome = "ok";
            if (!run) {
                PyObject *type, *value, *traceback;
                // Fetching clears the pending error, so the next check starts without one, and
                // hands over three references that the Ref objects then release. Normalising makes
                // sure value is an exception object whose text is the message.
                PyErr_Fetch(&type, &value, &traceback);
                PyErr_NormalizeException(&type, &value, &traceback);
                python::Ref t(type), v(value), tb(traceback), text(PyObject_Str(value));
                outcome = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
                          PyUnicode_AsUTF8(text.get());
            }
            EXPECT_EQ(outcome, expected) << code;
        };
        // The kind names are matched with their case, so 'ERROR' is accepted and 'error' is not.
        // An empty text is refused with the same message as a wrong number of arguments, while a
        // number in place of the text gives a ValueError.
        check("c.append('e', 'ERROR')", "ok");
        check("c.append('e', 'error')", "TypeError: expected type to be in ['INPUT', 'OUTPUT', 'INFO', 'ERROR']");
        check("c.append('', 'OUTPUT')", "TypeError: expected 2 string arguments");
        check("c.append('one')", "TypeError: expected 2 string arguments");
        check("c.append('a', 'INFO', 'x')", "TypeError: expected 2 string arguments");
        check("c.append(1, 'INFO')", "ValueError: value is not a string");
        // The console attribute starts as None and gives back the very object stored in it.
        check("assert c.console is None\no = object()\nc.console = o\nassert c.console is o", "ok");
        check("c.prompt = '> '\nc.command = 'abc'\nc.cursor = 2\nassert (c.prompt, c.command, c.cursor) == ('> ', 'abc', 2)",
              "ok");
        check("c.cursor = 'x'", "TypeError: integer value expected");
        check("c.prompt = 5", "ValueError: value is not a string");
        // An object made by calling the type has no handler behind it, so reading its prompt
        // raises an error.
        check("type(c)().prompt", "RuntimeError: Console is not connected");
    }
    EXPECT_EQ(handler.appended.front(), std::make_pair(std::string("e"), MessageKind(MessageError)));
    EXPECT_EQ(handler.promptText, "> ");
    testEngine().releaseObject(console);
    // The type is already in use at this point, so this later call with a null second argument has
    // to succeed as well.
    EXPECT_TRUE(createConsoleType("Console", nullptr));
}
