#pragma once

// The object shape of every scripting class and the value wrappers built on it.
//
// `PythonClass<T>` goes with the Python class of one payload class T: it builds the class once per process
// from T's slot table (`T::typeSlots`, ended by its first entry without a function), names it after its
// owner, attaches it to the owner on every module creation, adds a repr slot when T has a `repr()` of its
// own, and gives the payload of an object, the creation of an object for a new payload and the shared
// deallocation slot.
//
// `PythonDataClass<C, T>` is a value wrapper: the payload keeps its own copy of a value and may be bound to
// where the value lives (load/store callbacks, or a transfer callback for one element of an array). Every
// accessor pulls first, clears `synced` before it changes the copy, and pushes afterwards, also when it
// fails, so that changes reach the source at once and a failed conversion writes nothing.

#include "core/exceptions.h"
#include "python/python_exceptions.h"
#include "python/python_type.h"

#include <concepts>
#include <functional>
#include <memory>
#include <string>

template <class T>
class PythonClass {
public:
    // Null until the class is built; then kept for the life of the process.
    static inline PyTypeObject* typeObject = nullptr;
    // The qualified name, filled when the class is built.
    static inline std::string typeName;

    // The payload of an instance of T's class (or of a subclass), null for null or any other object. Asking
    // before the class exists is a program fault: there is nothing to check the object against.
    static T* payload(PyObject* object) {
        if (!typeObject)
            throwAssertionError("PythonClass type registered", __LINE__, typeid(T).name());
        return static_cast<T*>(python::payloadOf(object, typeObject));
    }
    static T* cast(PyObject* object, PyTypeObject* type) { return static_cast<T*>(python::payloadOf(object, type)); }
    // Whether the object is an instance with a payload.
    static bool isInstance(PyObject* object) { return typeObject && payload(object) != nullptr; }

    // Builds the class on first use and attaches it to the owner (a module or a class) on every call. True
    // when attached, or always without an owner; false with the Python error set otherwise.
    static bool registerType(const char* name, PyObject* owner) {
        if (!typeObject) {
            typeName = python::qualifiedName(owner, name);
            const char* specName = python::keepText(typeName);
            if constexpr (hasOwnRepr)
                typeObject = python::makeType(specName, T::typeSlots, {{Py_tp_repr, reinterpret_cast<void*>(&reprSlot)}}, 0);
            else
                typeObject = python::makeType(specName, T::typeSlots, {}, 0);
        }
        if (!owner)
            return true;
        if (!typeObject)
            return false;
        return addToParent(owner, name, reinterpret_cast<PyObject*>(typeObject));
    }

    static PyObject* reprSlot(PyObject* self) {
        return pythonGuardObject([&]() -> PyObject* {
            T* object = static_cast<T*>(python::payloadOf(self, typeObject));
            if (!object)
                throw python_type_error("invalid object");
            return object->repr();
        });
    }

    // A new Python object of T's class that owns the payload; on failure the payload is deleted and null
    // returned with the interpreter's memory error set.
    static PyObject* wrap(std::unique_ptr<T> payload) { return wrapAs(typeObject, std::move(payload)); }
    static PyObject* wrapAs(PyTypeObject* type, std::unique_ptr<T> payload) {
        if (!type) {
            PyErr_SetString(PyExc_SystemError, "scripting class is not created");
            return nullptr;
        }
        PyObject* object = PyType_GenericAlloc(type, 0);
        if (!object)
            return nullptr;
        reinterpret_cast<PythonObject*>(object)->payload = payload.release();
        return object;
    }

    // The deallocation slot of T's class.
    static void deallocSlot(PyObject* self) {
        delete static_cast<T*>(python::payloadOf(self, typeObject));
        reinterpret_cast<PythonObject*>(self)->payload = nullptr;
        python::freeObject(self);
    }

private:
    static constexpr bool hasOwnRepr = requires(T& object) {
        { object.repr() } -> std::same_as<PyObject*>;
    };
};

class PythonDataSyncInterface {
public:
    virtual void pull() = 0;
    virtual void push() = 0;
    virtual ~PythonDataSyncInterface() = default;
};

template <class C, class T>
class PythonDataClass : public PythonClass<C>, public PythonDataSyncInterface {
public:
    T data{};
    bool synced = true;
    std::function<T()> load;
    std::function<void(const T&)> store;
    std::function<void(T&, bool)> transfer;

    PythonDataClass() = default;
    // A detached wrapper holding the value.
    explicit PythonDataClass(const T& value) : data(value) {}

    ~PythonDataClass() override {
        load = nullptr;
        store = nullptr;
        transfer = nullptr;
    }

    void pull() override {
        if (load)
            data = load();
        if (transfer)
            transfer(data, false);
    }

    void push() override {
        if (synced)
            return;
        if (store)
            store(data);
        if (transfer)
            transfer(data, true);
        synced = true;
    }

    // Runs one accessor body under the pull / change / push protocol. The body receives the copy; `changes`
    // tells whether it may change it (a getter that writes back the unchanged value passes true as well).
    // When the body fails, the copy is still pushed, and the body's failure is the one reported.
    template <class Body>
    auto access(bool changes, Body&& body) {
        pull();
        if (changes)
            synced = false;
        try {
            if constexpr (std::is_void_v<decltype(body(data))>) {
                body(data);
                push();
            } else {
                auto result = body(data);
                push();
                return result;
            }
        } catch (...) {
            try {
                push();
            } catch (...) {
                // The accessor's own failure is the one to report.
            }
            throw;
        }
    }

    // A detached copy: pull, copy, push.
    std::unique_ptr<C> detachedCopy() {
        pull();
        auto copy = std::make_unique<C>();
        copy->data = data;
        push();
        return copy;
    }
};
