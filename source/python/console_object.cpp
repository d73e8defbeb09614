/*
 * Exposes a console widget to Python as an object whose attributes and append method forward to a
 * PyConsoleHandler. C++ calls createConsoleType first and then binds a handler to an object with
 * setConsoleHandler; after that a call runs from the Python object to its ConsolePayload and on to
 * the handler. The append method and the attribute accessors do their work inside
 * pythonGuardObject or pythonGuardStatus, because a C++ exception must not unwind through the
 * interpreter's C frames. One type object serves the whole process.
 */
#include "python/console_object.h"

#include "python/python_converters.h"
#include "python/python_type.h"

#include <memory>

namespace {

// One per Python object: consoleNew allocates it and consoleDealloc deletes it. The handler is not
// owned, while the placeholder is held by a counted reference.
struct ConsolePayload {
    PyConsoleHandler* handler = nullptr;
    python::Ref console;
};

PyTypeObject* consoleTypeObject = nullptr;

ConsolePayload* payloadOf(PyObject* self) {
    return static_cast<ConsolePayload*>(python::payloadOf(self, consoleTypeObject));
}

// The handler of a console object; an object made from Python, or one whose widget is gone, has none.
PyConsoleHandler& handlerOf(PyObject* self) {
    ConsolePayload* payload = payloadOf(self);
    if (!payload || !payload->handler)
        throw std::runtime_error("Console is not connected");
    return *payload->handler;
}

// Dropping the placeholder may run Python code (its finaliser); the lock is taken for it.
void releasePayload(ConsolePayload* payload) {
    if (!payload)
        return;
    // Declared before the placeholder so that it is destroyed after it: the reference is dropped
    // while the lock is still held.
    python::GilLock lock;
    python::Ref placeholder;
    // The payload's own reference is emptied first, so a finaliser that runs afterwards finds no
    // half-released placeholder in it.
    payload->console.swap(placeholder);
}

MessageKind kindOf(const std::string& type) {
    if (type == "INPUT")
        return MessageInput;
    if (type == "OUTPUT")
        return MessageOutput;
    if (type == "INFO")
        return MessageInfo;
    if (type == "ERROR")
        return MessageError;
    throw python_type_error("expected type to be in ['INPUT', 'OUTPUT', 'INFO', 'ERROR']");
}

PyObject* consoleAppend(PyObject* self, PyObject* args) {
    return pythonGuardObject([&] {
        std::string text;
        std::string type;
        // With any other argument count both strings stay empty and the check below raises the
        // error. An empty text or type given by the caller ends the same way.
        if (PyTuple_GET_SIZE(args) == 2) {
            fromPython(PyTuple_GET_ITEM(args, 0), text);
            fromPython(PyTuple_GET_ITEM(args, 1), type);
        }
        if (text.empty() || type.empty())
            throw python_type_error("expected 2 string arguments");
        // The type is checked before the handler is looked up, so an unknown kind raises the type
        // error even on an unconnected console. Matching is exact: "error" is refused.
        const MessageKind kind = kindOf(type);
        handlerOf(self).append(text, kind);
        return toPythonNone();
    });
}

// The placeholder lives in the payload, so unlike prompt, command and cursor it can be read and
// set without a handler.
PyObject* getPlaceholder(PyObject* self, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        ConsolePayload* payload = payloadOf(self);
        if (!payload || !payload->console)
            Py_RETURN_NONE;
        return python::Ref(payload->console).release();
    });
}

int setPlaceholder(PyObject* self, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        ConsolePayload* payload = payloadOf(self);
        if (!payload)
            throw std::runtime_error("Console is not connected");
        payload->console = python::Ref::borrow(value);
        return 0;
    });
}

PyObject* getPrompt(PyObject* self, void*) {
    return pythonGuardObject([&] { return toPython(handlerOf(self).prompt()); });
}

int setPrompt(PyObject* self, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        std::string text;
        fromPython(value, text);
        handlerOf(self).setPrompt(text);
        return 0;
    });
}

PyObject* getCommand(PyObject* self, void*) {
    return pythonGuardObject([&] { return toPython(handlerOf(self).command()); });
}

int setCommand(PyObject* self, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        std::string text;
        fromPython(value, text);
        handlerOf(self).setCommand(text);
        return 0;
    });
}

PyObject* getCursor(PyObject* self, void*) {
    return pythonGuardObject([&] { return toPython(static_cast<std::int32_t>(handlerOf(self).cursor())); });
}

int setCursor(PyObject* self, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        std::int32_t cursor = 0;
        fromPython(value, cursor);
        // No range check is made here; the handler gets negative or past-the-end positions as
        // given.
        handlerOf(self).setCursor(cursor);
        return 0;
    });
}

void consoleDealloc(PyObject* self) {
    ConsolePayload* payload = payloadOf(self);
    releasePayload(payload);
    delete payload;
    python::freeObject(self);
}

PyObject* consoleNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        // Held by a unique_ptr until the object exists, so a failed allocation frees it. The
        // handler stays null until setConsoleHandler is called.
        auto payload = std::make_unique<ConsolePayload>();
        PyObject* object = PyType_GenericAlloc(type, 0);
        if (!object)
            return nullptr;
        reinterpret_cast<PythonObject*>(object)->payload = payload.release();
        return object;
    });
}

PyMethodDef consoleMethods[] = {
    {"append", consoleAppend, METH_VARARGS,
     "append(text, type)\n\nAppends text to the console window.\n\n:arg text: Text to be appended.\n:type text: str\n"
     ":arg type: Type of output in ['INPUT', 'OUTPUT', 'INFO', 'ERROR'].\n:type type: str\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef consoleAttributes[] = {
    {"console", getPlaceholder, setPlaceholder, "InteractiveConsole placeholder.\n\n:type: InteractiveConsole",
     nullptr},
    {"prompt", getPrompt, setPrompt, "Prompt string.\n\n:type: str", nullptr},
    {"command", getCommand, setCommand, "Command string.\n\n:type: str", nullptr},
    {"cursor", getCursor, setCursor, "Cursor position.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot consoleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&consoleDealloc)},
    {Py_tp_doc, const_cast<char*>("Console objects")},
    {Py_tp_methods, consoleMethods},
    {Py_tp_getset, consoleAttributes},
    {Py_tp_new, reinterpret_cast<void*>(&consoleNew)},
    {0, nullptr},
};

}  // namespace

bool createConsoleType(const char* name, PyObject* owner) {
    python::GilLock lock;
    // Only the first call builds the type and fixes its qualified name; a later call with another
    // name or owner adds the same type there.
    if (!consoleTypeObject)
        consoleTypeObject = python::makeType(python::keepText(python::qualifiedName(owner, name)), consoleSlots, {}, 0);
    if (!owner)
        return consoleTypeObject != nullptr;
    return consoleTypeObject && addToParent(owner, name, reinterpret_cast<PyObject*>(consoleTypeObject));
}

PyTypeObject* consoleType() { return consoleTypeObject; }

// Passing null disconnects the console, which must happen before the handler is destroyed, since
// nothing here tracks its lifetime. An object without a payload is silently ignored.
void setConsoleHandler(PyObject* console, PyConsoleHandler* handler) {
    if (ConsolePayload* payload = payloadOf(console))
        payload->handler = handler;
}
