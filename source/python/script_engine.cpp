/*
 * Hosts the one embedded Python interpreter of the process, behind a base class whose run
 * operations throw when there is no interpreter. The home, program name and data folder are read
 * inside initialise, so they must be set before it. initialise builds the interpreter, redirects
 * its output, extends its search path and then gives up the interpreter lock; script and console
 * operations take the lock again for their own run. Plain and task scripts meet in
 * runWithArguments, which prepares sys.argv and sys.path, runs the source and turns a failure into
 * a C++ exception.
 */
#include "python/script_engine.h"

#include "core/utf8_codec.h"
#include "core/utf8_fstream.h"
#include "python/console_object.h"
#include "python/py_stdout.h"
#include "python/python_converters.h"
#include "python/python_exceptions.h"
#include "python/python_module.h"

#include <marshal.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>

namespace {

// Guards the making of the engine. Whichever instance function runs first decides its kind for the
// whole process, because the pointer is never replaced.
std::mutex engineMutex;
std::unique_ptr<ScriptEngine> engine;

std::mutex handlerMutex;
std::shared_ptr<PyHandler> handler;

// Being noreturn, it can be the whole body of functions that return a value, such as
// checkPendingError.
[[noreturn]] void unexpected() {
    throw std::runtime_error("Unexpected error");
}

// Taken from the headers compiled against, for example "3.11". Both the executable name and the
// package folder are built from it.
std::string versionText() {
    return toStringInt(PY_MAJOR_VERSION) + "." + toStringInt(PY_MINOR_VERSION);
}

std::string defaultLocalDataFolder() {
    std::string base;
    // An empty variable counts as unset, so the choice falls through to the home folder:
    // HOME=/home/u gives the base /home/u/.local/share.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    return base + "/Tavisol/Corvantis Pro";
}

// The folder the interpreter's standard search-path update puts first for a script: the folder of the
// script's real path, or empty text (the current folder) for a bare name.
std::string scriptFolder(const std::string& script) {
    std::string path = script;
    std::error_code error;
    // The overload with an error code does not throw for a missing file; the path then stays as it
    // was given. Links are resolved, so a linked script finds the modules beside its real file.
    const auto real = std::filesystem::canonical(script, error);
    if (!error)
        path = real.string();
    const size_t slash = path.rfind('/');
    // A real path is absolute and holds a slash, so this is reached only when canonical failed on
    // a bare name.
    if (slash == std::string::npos)
        return {};
    // "/run.py" has its only slash at 0, where substr would give empty text, so the root is
    // returned by hand; "/a/run.py" gives "/a".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// sys.path kept around a run and put back afterwards, whatever the run did to it.
class SearchPathGuard {
public:
    // Copies the list, so changes the script makes to sys.path do not reach the copy. Making and
    // destroying the guard both need the interpreter lock, so declare it after the lock.
    SearchPathGuard() {
        PyObject* path = PySys_GetObject("path");  // borrowed
        if (path && PyList_Check(path))
            saved_.reset(PyList_GetSlice(path, 0, PyList_GET_SIZE(path)));
    }
    ~SearchPathGuard() {
        if (!saved_)
            return;
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        // An exception may be pending when the scope ends. It is set aside while the list is
        // restored, so that neither disturbs the other, and put back last.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* path = PySys_GetObject("path");
        // Refills the existing list in place, so code holding a reference to it sees the restored
        // entries. The saved list itself is installed only when the run left no list there.
        if (path && PyList_Check(path))
            PyList_SetSlice(path, 0, PyList_GET_SIZE(path), saved_.get());
        else
            PySys_SetObject("path", saved_.get());
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

private:
    python::Ref saved_;
};

// PyErr_Print leaves the exception it printed in these sys entries. Setting one to null deletes
// it.
void clearLastException() {
    for (const char* name : {"last_type", "last_value", "last_traceback"})
        if (PySys_GetObject(name))
            PySys_SetObject(name, nullptr);
    PyErr_Clear();
}

// The outcome of a SystemExit in a task script: true for status 0 or None, else the status (1 for a message,
// which is printed as the interpreter would print it).
bool systemExitSucceeded(int& status) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Takes the exception off the thread. Normalising makes sure the value is a real exception
    // instance, since it may otherwise be a bare argument without a "code" attribute.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    python::Ref typeRef(type);
    python::Ref valueRef(value);
    python::Ref tracebackRef(traceback);
    python::Ref code(value ? PyObject_GetAttrString(value, "code") : nullptr);
    PyErr_Clear();
    if (!code || code.get() == Py_None) {
        status = 0;
        return true;
    }
    // sys.exit(3) gives status 3 and false. Booleans are integers in Python, so sys.exit(True)
    // gives 1. A number too large for a long comes back as -1, and its overflow error is dropped.
    if (PyLong_Check(code.get())) {
        status = static_cast<int>(PyLong_AsLong(code.get()));
        PyErr_Clear();
        return status == 0;
    }
    // sys.exit("no input") lands here: the text is printed, cut at 1000 bytes, and the status is
    // 1. The message points into the text object, which must therefore outlive the print.
    python::Ref text(PyObject_Str(code.get()));
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (message)
        PySys_WriteStderr("%.1000s\n", message);
    PyErr_Clear();
    status = 1;
    return false;
}

// Runs compiled byte code (a ".pyc" file: a 16-byte header, then the marshalled code object).
PyObject* runCompiledFile(const std::string& path, PyObject* globals) {
    std::string bytes;
    // A read failure becomes a pending Python error, so the caller sees the same result as from
    // the PyRun functions: null with an exception set.
    try {
        bytes = readFileToString(path);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_OSError, e.what());
        return nullptr;
    }
    // Keeps the unsigned subtraction below from wrapping. A file of exactly 16 bytes passes and
    // then fails in the unmarshalling, which finds no data.
    if (bytes.size() < 16) {
        PyErr_SetString(PyExc_ValueError, "Truncated compiled script");
        return nullptr;
    }
    python::Ref code(PyMarshal_ReadObjectFromString(bytes.data() + 16, static_cast<Py_ssize_t>(bytes.size() - 16)));
    if (!code)
        return nullptr;
    // Marshalled data can hold other kinds of object, while the evaluation below accepts only
    // code.
    if (!PyCode_Check(code.get())) {
        PyErr_SetString(PyExc_TypeError, "Compiled script holds no code");
        return nullptr;
    }
    // One dictionary serves as globals and locals, so top-level names become module names, as in a
    // script run from source.
    return PyEval_EvalCode(code.get(), globals, globals);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The scripting module's initialisers, registered before the interpreter starts.
PyObject* initScriptingModule() {
    return createScriptingModule(nullptr);
}

// Both names get a module from the same function; this one adds a warning when it is imported.
PyObject* warnLegacyModule() {
    std::cerr << "Warning: Quilloran module is deprecated, use Corvantis module instead" << std::endl;
    return createScriptingModule(nullptr);
}

}  // namespace

std::string toStringInt(const int& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// For example, the line -a "b c" x\"y gives three words: -a, then b c, then x"y. Quotes may open
// inside a word, an empty pair gives no word, and an unclosed quote runs to the end of the line.
std::vector<std::string> splitArgumentLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested before the plain quote, so an escaped quote does not toggle the grouping. A
        // backslash before anything else is kept as an ordinary character.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            word += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is emptied before the next word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// The lock covers only the lookup. The returned reference stays good as long as the handler stays
// installed or is owned elsewhere.
PyHandler& currentHandler() {
    static PyHandler base;
    std::lock_guard lock(handlerMutex);
    return handler ? *handler : base;
}

// ---- ScriptEngine: the engine of a program without the interpreter ----

void ScriptEngine::initialise() { unexpected(); }
// Answers instead of throwing, so callers can ask before they run anything.
bool ScriptEngine::isInitialised() const { return false; }
void ScriptEngine::finalise() { unexpected(); }
void ScriptEngine::runScript(const std::string&, const std::vector<std::string>&, const std::string&) { unexpected(); }

void ScriptEngine::runScriptWithArguments(const std::string& path, const std::string& argumentLine,
                                          const std::string& code) {
    // runScript is virtual, so PythonEngine inherits this function and still ends in its own
    // runScript. The path in front also keeps the list from being empty.
    std::vector<std::string> args = splitArgumentLine(argumentLine);
    args.insert(args.begin(), path);
    runScript(path, args, code);
}

void ScriptEngine::runTaskScript(const std::string& path, const std::string& argumentLine, const std::string& code) {
    runScriptWithArguments(path, argumentLine, code);
}

void ScriptEngine::runInteractive() { unexpected(); }
bool ScriptEngine::checkPendingError() { unexpected(); }
void ScriptEngine::setHandler(std::shared_ptr<PyHandler>) {}
void ScriptEngine::setHome(const std::string& folder) { home_ = folder; }
void ScriptEngine::setProgramName(const std::string& path) { programName_ = path; }
std::wstring ScriptEngine::home() const { return utf8::toWide(home_); }
std::wstring ScriptEngine::programName() const { return utf8::toWide(programName_); }
PyObject* ScriptEngine::createConsoleObject(PyConsoleHandler*) { unexpected(); }
void ScriptEngine::releaseObject(PyObject*) { unexpected(); }
bool ScriptEngine::consoleInit(PyObject*) { unexpected(); }
bool ScriptEngine::consoleExecute(PyObject*) { unexpected(); }
bool ScriptEngine::consoleAutocomplete(PyObject*) { unexpected(); }

ScriptEngine* ScriptEngine::instance() {
    std::lock_guard lock(engineMutex);
    if (!engine)
        engine = std::make_unique<ScriptEngine>();
    return engine.get();
}

// Only looks; unlike instance, it does not make an engine as a side effect.
bool ScriptEngine::hasInstance() {
    std::lock_guard lock(engineMutex);
    return engine != nullptr;
}

PythonEngine* PythonEngine::instance() {
    std::lock_guard lock(engineMutex);
    if (!engine)
        engine = std::make_unique<PythonEngine>();
    // Fails when ScriptEngine::instance was called first and made a plain engine. A program that
    // wants the interpreter must therefore call this function before that one.
    auto* python = dynamic_cast<PythonEngine*>(engine.get());
    if (!python)
        throw std::runtime_error("The script engine was made without the interpreter");
    return python;
}

// ---- PythonEngine ----

void PythonEngine::setHandler(std::shared_ptr<PyHandler> newHandler) {
    // Null brings back the base handler. The old handler may be destroyed here under the lock, so
    // its destructor must not call currentHandler.
    std::lock_guard lock(handlerMutex);
    handler = std::move(newHandler);
}

void PythonEngine::initialise() {
    // A repeated call does nothing, and neither does a call after finalise: the interpreter is not
    // started twice. Failures below are only printed, so callers learn of them through
    // isInitialised.
    if (initialised_ || finalised_)
        return;
    if (!home_.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(home_, error)) {
            std::cerr << "Failed to initialize Python: Can't find standard library" << std::endl;
            return;
        }
    }

    // Built-in modules must be registered before the interpreter starts. The flag keeps a retry
    // after a failed start from registering them twice.
    static bool modulesRegistered = false;
    if (!modulesRegistered) {
        PyImport_AppendInittab("Corvantis", &initScriptingModule);
        PyImport_AppendInittab("Quilloran", &warnLegacyModule);
        modulesRegistered = true;
    }

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyStatus_Ok();
    // The first failure sticks: later calls are skipped, so the status still holds it at the end.
    // Empty values are left out and keep the interpreter's own default.
    auto set = [&](wchar_t** field, const std::string& value) {
        if (!PyStatus_Exception(status) && !value.empty())
            status = PyConfig_SetBytesString(&config, field, value.c_str());
    };
    set(&config.program_name, programName_);
    set(&config.home, home_);
    if (!home_.empty())
        set(&config.executable, home_ + "/bin/python" + versionText());
    if (!PyStatus_Exception(status)) {
        char* argv[] = {const_cast<char*>(programName_.c_str())};
        status = PyConfig_SetBytesArgv(&config, 1, argv);
    }
    // The program's own signal handlers, environment and folder decide; the interpreter's do not.
    config.parse_argv = 0;
    config.use_environment = 0;
    config.install_signal_handlers = 0;
    // Standard modules are then loaded from files on the search path instead of the copies frozen
    // into the interpreter.
    config.use_frozen_modules = 0;
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    // The configuration owns the strings set above and is cleared whether or not the start worked.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::cerr << "Failed to initialize Python";
        if (status.err_msg && *status.err_msg)
            std::cerr << ": " << status.err_msg;
        std::cerr << std::endl;
        return;
    }

    if (!createStdoutType())
        PyErr_Print();
    createConsoleType("Console", nullptr);

    const struct {
        const char* name;
        std::ostream* stream;
    } streams[] = {{"stdout", &std::cout}, {"stderr", &std::cerr}};
    for (const auto& entry : streams) {
        python::Ref object(makeStdoutObject(entry.stream));
        if (!object)
            PyErr_Clear();
        // sys takes its own reference, so the local one may go at the end of the loop body.
        PySys_SetObject(entry.name, object.get());
    }

    const std::string dataFolder = localDataFolder_.empty() ? defaultLocalDataFolder() : localDataFolder_;
    // For Python 3.11 this ends in user-packages-py311/lib/python3.11/site-packages, so packages
    // of different interpreter versions stay apart.
    const std::string userPackages = dataFolder + "/user-packages-py" + toStringInt(PY_MAJOR_VERSION) +
                                     toStringInt(PY_MINOR_VERSION) + "/lib/python" + versionText() + "/site-packages";
    // Placed first, user packages are found before the standard library. A failure here does not
    // stop the start.
    if (PyObject* path = PySys_GetObject("path"); path && PyList_Check(path)) {
        python::Ref folder(PyUnicode_DecodeFSDefault(userPackages.c_str()));
        if (!folder || PyList_Insert(path, 0, folder.get()) < 0)
            PyErr_Clear();
    }

    initialised_ = true;
    // Runs in the main module, where scripts run too, so they find the module's name already
    // bound.
    PyRun_SimpleString("import Corvantis");
    // Starting the interpreter left this thread holding the lock. Without this release, operations
    // on other threads would wait for it forever.
    mainThreadState_ = PyEval_SaveThread();
}

void PythonEngine::finalise() {
    if (finalised_)
        return;
    // Set for good, which also blocks a later initialise.
    finalised_ = true;
    if (mainThreadState_) {
        // Shutting down needs the lock and the main thread's state, both given up at the end of
        // initialise.
        PyEval_RestoreThread(mainThreadState_);
        mainThreadState_ = nullptr;
    }
    if (Py_IsInitialized())
        Py_FinalizeEx();
    initialised_ = false;
}

void PythonEngine::runScript(const std::string& path, const std::vector<std::string>& args, const std::string& code) {
    runWithArguments(path, args, code, false);
}

// Overridden because the inherited version would end in runScript, where SystemExit ends the
// process.
void PythonEngine::runTaskScript(const std::string& path, const std::string& argumentLine, const std::string& code) {
    std::vector<std::string> args = splitArgumentLine(argumentLine);
    args.insert(args.begin(), path);
    runWithArguments(path, args, code, true);
}

void PythonEngine::runWithArguments(const std::string& path, const std::vector<std::string>& args,
                                    const std::string& code, bool taskScript) {
    if (!initialised_)
        throw std::runtime_error("Python interpreter is not initialized");
    // Declared before the guard and the references below, so it is destroyed last and they are
    // released under the lock.
    python::GilLock lock;
    if (args.empty())
        throw std::runtime_error("Empty args");

    // A failure is reported from the exception of this run only, never from one an earlier run left.
    clearLastException();
    SearchPathGuard searchPath;

    python::Ref argv(PyList_New(0));
    if (!argv)
        throw std::bad_alloc();
    for (const std::string& arg : args) {
        python::Ref item(PyUnicode_DecodeFSDefault(arg.c_str()));
        if (!item || PyList_Append(argv.get(), item.get()) < 0)
            throwPendingPythonError();
    }
    PySys_SetObject("argv", argv.get());
    // The folder comes from the first argument, which runScript's caller may choose differently
    // from the path. sys.path is restored after the run, while sys.argv keeps this run's list.
    if (PyObject* sysPath = PySys_GetObject("path"); sysPath && PyList_Check(sysPath)) {
        python::Ref folder(PyUnicode_DecodeFSDefault(scriptFolder(args.front()).c_str()));
        if (!folder || PyList_Insert(sysPath, 0, folder.get()) < 0)
            PyErr_Clear();
    }

    bool succeeded = false;
    // The PyRun_Simple functions print an uncaught exception themselves and return -1, and
    // SystemExit ends the process inside them.
    if (!taskScript) {
        if (code.empty()) {
            if (FILE* file = std::fopen(path.c_str(), "rb")) {
                succeeded = PyRun_SimpleFileExFlags(file, args.front().c_str(), 0, nullptr) == 0;
                std::fclose(file);
            } else {
                std::cerr << "Can't open script: " << path << std::endl;
            }
        } else {
            succeeded = PyRun_SimpleStringFlags(code.c_str(), nullptr) == 0;
        }
    } else {
        // The main module is shared by all runs, so names set by an earlier script are visible to
        // later ones.
        PyObject* main = PyImport_AddModule("__main__");  // borrowed
        PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
        python::Ref result;
        bool opened = true;
        if (!globals) {
            PyErr_Clear();
        } else if (!code.empty()) {
            result.reset(PyRun_StringFlags(code.c_str(), Py_file_input, globals, globals, nullptr));
        } else if (endsWith(path, ".pyc")) {
            result.reset(runCompiledFile(path, globals));
        } else if (FILE* file = std::fopen(path.c_str(), "rb")) {
            result.reset(PyRun_FileExFlags(file, args.front().c_str(), Py_file_input, globals, globals, 0, nullptr));
            std::fclose(file);
        } else {
            opened = false;
            std::cerr << "Can't open script: " << path << std::endl;
        }
        if (result) {
            // SystemExit must be caught before PyErr_Print, which would end the process on it. A
            // file that could not be opened has set no exception, so the test is skipped for it.
            succeeded = true;
        } else if (opened && PyErr_ExceptionMatches(PyExc_SystemExit)) {
            int status = 0;
            if (systemExitSucceeded(status))
                return;
            throw std::runtime_error("Script exited with status " + toStringInt(status));
        } else if (PyErr_Occurred()) {
            // Printing clears the pending exception and stores it in the sys entries that
            // clearLastException emptied before the run.
            PyErr_Print();
        }
    }
    if (succeeded)
        return;
    throwLastPythonError();
    // Makes sure a failed run ends in an exception even when the call above returns.
    throw std::runtime_error("Run script failed");
}

void PythonEngine::runInteractive() {
    if (!initialised_)
        throw std::runtime_error("Python interpreter is not initialized");
    python::GilLock lock;
    // Lets the user type exit() at the prompt, which ends the process. The loop itself returns at
    // the end of input.
    PyRun_SimpleString("from sys import exit");
    PyRun_InteractiveLoop(stdin, "<stdin>");
}

bool PythonEngine::checkPendingError() {
    if (finalised_ || !initialised_)
        return false;
    python::GilLock lock;
    try {
        throwPendingPythonError();
    } catch (const std::exception& e) {
        std::cerr << "Python error: " << e.what() << std::endl;
        // Prints and clears whatever is still pending, so it cannot surface in a later, unrelated
        // operation. The result is false on every path.
        if (PyErr_Occurred())
            PyErr_Print();
    }
    return false;
}

// Returns a new reference, to be given back through releaseObject, or null when the object could
// not be made.
PyObject* PythonEngine::createConsoleObject(PyConsoleHandler* consoleHandler) {
    if (!initialised_)
        throw std::runtime_error("Python interpreter is not initialized");
    python::GilLock lock;
    PyTypeObject* type = consoleType();
    PyObject* object = type ? PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)) : nullptr;
    if (!object) {
        if (PyErr_Occurred())
            PyErr_Print();
        return nullptr;
    }
    setConsoleHandler(object, consoleHandler);
    return object;
}

void PythonEngine::releaseObject(PyObject* object) {
    // After finalise the interpreter's memory is gone, so the object must not be touched. Null is
    // accepted.
    if (!initialised_)
        return;
    python::GilLock lock;
    Py_XDECREF(object);
}

// A missing module or function gives a quiet false, while an exception raised by the function is
// printed. True means only that the call finished; its return value is ignored.
bool PythonEngine::callConsoleModule(PyObject* console, const char* function) {
    if (!initialised_)
        return false;
    python::GilLock lock;
    python::Ref module(PyImport_ImportModule("modules.console"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    python::Ref callable(PyObject_GetAttrString(module.get(), function));
    if (!callable) {
        PyErr_Clear();
        return false;
    }
    if (!PyCallable_Check(callable.get()))
        return false;
    // The tuple takes its own reference to the console object, so the caller keeps its own.
    python::Ref arguments(PyTuple_Pack(1, console ? console : Py_None));
    python::Ref result(arguments ? PyObject_Call(callable.get(), arguments.get(), nullptr) : nullptr);
    if (!result) {
        PyErr_Print();
        return false;
    }
    return true;
}

bool PythonEngine::consoleInit(PyObject* console) { return callConsoleModule(console, "init"); }
bool PythonEngine::consoleExecute(PyObject* console) { return callConsoleModule(console, "execute"); }
bool PythonEngine::consoleAutocomplete(PyObject* console) { return callConsoleModule(console, "autocomplete"); }
