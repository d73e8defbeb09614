#pragma once

// The small ownership layer over the interpreter's C interface: an owned object reference, the interpreter
// lock taken and given back by scope, and the lock released by scope around long program work. Everything
// in the scripting layer that holds a reference or the lock goes through these, so that every path out of a
// function, exceptions included, gives back what it took.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace python {

// One strong reference, released when the holder goes.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    explicit Ref(PyObject* owned) : object_(owned) {}
    Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // A new reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }
    void reset(PyObject* owned = nullptr) { Ref(owned).swap(*this); }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    PyObject* object_ = nullptr;
};

// Holds the interpreter lock for its scope, from any thread (the thread gets a thread state when it has none).
class GilLock {
public:
    GilLock() : state_(PyGILState_Ensure()) {}
    ~GilLock() { PyGILState_Release(state_); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    PyGILState_STATE state_;
};

// Gives the lock up for its scope, so that other threads (a parallel loop reporting progress, another script
// caller) can enter the interpreter while program code runs; the lock is held again on every way out.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace python
