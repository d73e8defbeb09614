#pragma once

// The process-wide host of the embedded interpreter. Every mode of the program goes through it: the entry
// point sets the interpreter home (the program folder followed by "/python") and the program name, the mode
// runner installs its handler and initialises the engine, runs its work (scripts, the interactive loop, the
// console pane's commands) and finalises the engine at the end.
//
// Between initialise and finalise no thread holds the interpreter lock: every operation takes it for its
// own run and gives it back on every way out, so operations may be called from any thread.

#include "python/py_handler.h"

#include <memory>
#include <string>
#include <vector>

class PyConsoleHandler;

class ScriptEngine {
public:
    virtual ~ScriptEngine() = default;

    virtual void initialise();
    virtual bool isInitialised() const;
    virtual void finalise();
    // Runs a file (or, with code, the source text) in the interpreter's main module with the argument list
    // as sys.argv (its first element is the script's own name). An uncaught SystemExit ends the process.
    virtual void runScript(const std::string& path, const std::vector<std::string>& args, const std::string& code);
    // Splits the argument line into words (double quotes group, a backslash before a double quote gives a
    // literal one), puts the path in front and runs the script.
    virtual void runScriptWithArguments(const std::string& path, const std::string& argumentLine,
                                        const std::string& code);
    // As runScriptWithArguments, for the processing task that runs scripts.
    virtual void runTaskScript(const std::string& path, const std::string& argumentLine, const std::string& code);
    virtual void runInteractive();
    virtual bool checkPendingError();
    virtual void setHandler(std::shared_ptr<PyHandler> handler);
    virtual void setHome(const std::string& folder);
    virtual void setProgramName(const std::string& path);
    virtual PyObject* createConsoleObject(PyConsoleHandler* handler);
    virtual void releaseObject(PyObject* object);
    virtual bool consoleInit(PyObject* console);
    virtual bool consoleExecute(PyObject* console);
    virtual bool consoleAutocomplete(PyObject* console);

    // The process-wide engine; a plain engine, whose operations fail, when none was made yet.
    static ScriptEngine* instance();
    static bool hasInstance();

    std::wstring home() const;
    std::wstring programName() const;

protected:
    // Kept as the UTF-8 bytes the callers give; the interpreter decodes them as file-system paths.
    std::string home_;
    std::string programName_;
};

class PythonEngine : public ScriptEngine {
public:
    void initialise() override;
    bool isInitialised() const override { return initialised_; }
    void finalise() override;
    void runScript(const std::string& path, const std::vector<std::string>& args, const std::string& code) override;
    // A task's script ends with SystemExit instead of the process: status 0 or None is success, any other
    // status fails with "Script exited with status N".
    void runTaskScript(const std::string& path, const std::string& argumentLine, const std::string& code) override;
    void runInteractive() override;
    bool checkPendingError() override;
    void setHandler(std::shared_ptr<PyHandler> handler) override;
    PyObject* createConsoleObject(PyConsoleHandler* handler) override;
    void releaseObject(PyObject* object) override;
    bool consoleInit(PyObject* console) override;
    bool consoleExecute(PyObject* console) override;
    bool consoleAutocomplete(PyObject* console) override;

    // The writable data folder of the application, below which the user package folder lies. Defaults to
    // the XDG data folder of the program ("$XDG_DATA_HOME/Tavisol/Corvantis Pro").
    void setLocalDataFolder(const std::string& folder) { localDataFolder_ = folder; }

    // The process-wide engine, made on first use.
    static PythonEngine* instance();

private:
    void runWithArguments(const std::string& path, const std::vector<std::string>& args, const std::string& code,
                          bool taskScript);
    bool callConsoleModule(PyObject* console, const char* function);

    bool initialised_ = false;
    bool finalised_ = false;
    PyThreadState* mainThreadState_ = nullptr;
    std::string localDataFolder_;
};

// The handler that scripting calls use: the one installed with setHandler, else the base handler.
PyHandler& currentHandler();

// The words of an argument line.
std::vector<std::string> splitArgumentLine(const std::string& line);

std::string toStringInt(const int& value);
