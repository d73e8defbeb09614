#pragma once

// The boundary between program failures and Python exceptions, both ways. Scripting entry points run their
// bodies through `pythonGuard`, which turns any program exception into the Python exception chosen by its
// exact class; program code that calls into Python turns a Python error back into a program exception with
// `throwPendingPythonError`, so that it unwinds processing like any other failure.

#include "python/python_ref.h"

#include <stdexcept>
#include <string>

// The classes through which scripting code picks the Python exception a script sees.
#define CORVANTIS_PYTHON_ERROR(class_name)                                            \
    class class_name : public std::runtime_error {                                   \
    public:                                                                          \
        explicit class_name(const std::string& message) : std::runtime_error(message) {} \
        explicit class_name(const char* message) : std::runtime_error(message) {}    \
        ~class_name() override;                                                      \
    };

CORVANTIS_PYTHON_ERROR(python_value_error)
CORVANTIS_PYTHON_ERROR(python_type_error)
CORVANTIS_PYTHON_ERROR(python_name_error)
CORVANTIS_PYTHON_ERROR(python_index_error)
CORVANTIS_PYTHON_ERROR(python_attribute_error)
CORVANTIS_PYTHON_ERROR(python_io_error)

#undef CORVANTIS_PYTHON_ERROR

// A script asked to end: SystemExit with this status reaches Python. Used where the program ends a script
// on the script's behalf (the console handler's quit), so that the runner that started the script decides
// what ending means: the process for a console run, the script alone for a task.
class python_system_exit : public std::runtime_error {
public:
    explicit python_system_exit(int status);
    ~python_system_exit() override;
    int status() const { return status_; }

private:
    int status_;
};

// Sets the interpreter's error indicator for a caught program exception. Needs the interpreter lock.
void translateException(const std::exception& e);

// Takes over the three references (any may be null). Returns when all are null, else throws the program
// exception that mirrors the Python class.
void throwPythonError(PyObject* type, PyObject* value, PyObject* traceback);
// Consumes the pending Python error, if any, and throws its program form.
void throwPendingPythonError();
// Throws the program form of the last exception the interpreter printed (sys.last_type and friends).
void throwLastPythonError();

// Creation slot of the classes whose objects only the program hands out.
PyObject* rejectInstantiation(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Runs the body of a scripting entry point. A program exception (or anything else thrown) becomes a Python
// exception and the slot's error value is returned; nothing thrown crosses into the interpreter.
template <class Result, class Body>
Result pythonGuard(Result errorValue, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        translateException(e);
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "Unknown program exception");
    }
    return errorValue;
}

// The guard for slots that return an object: null on failure.
template <class Body>
PyObject* pythonGuardObject(Body&& body) noexcept {
    return pythonGuard<PyObject*>(nullptr, std::forward<Body>(body));
}

// The guard for setters and initialisation slots: -1 on failure.
template <class Body>
int pythonGuardStatus(Body&& body) noexcept {
    return pythonGuard<int>(-1, std::forward<Body>(body));
}
