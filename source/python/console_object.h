#pragma once

// The `Console` object that the console support module ("modules.console") works through: it reads and
// rewrites the console widget's prompt, command and cursor, appends text of a message kind, and keeps a
// placeholder object of the module's own between calls. The widget implements `PyConsoleHandler`; this
// side knows nothing of the widget's toolkit.

#include "python/python_ref.h"

#include <string>

// The kind of a piece of console text.
using MessageKind = int;
enum : MessageKind {
    MessageInput = 0,
    MessageOutput = 1,
    MessageInfo = 2,
    MessageError = 3,
};

class PyConsoleHandler {
public:
    virtual ~PyConsoleHandler() = default;
    virtual void append(const std::string& text, MessageKind kind) = 0;
    virtual void setPrompt(const std::string& prompt) = 0;
    virtual std::string prompt() = 0;
    virtual void setCommand(const std::string& command) = 0;
    virtual std::string command() = 0;
    virtual void setCursor(int cursor) = 0;
    virtual int cursor() = 0;
};

// Makes the type once per process (taking the interpreter lock) and adds it to the owner when one is given.
bool createConsoleType(const char* name, PyObject* owner);

// The console type, null before createConsoleType.
PyTypeObject* consoleType();

// Binds a console object to the handler that serves it. Needs the interpreter lock.
void setConsoleHandler(PyObject* console, PyConsoleHandler* handler);
