/*
 * Carries failures across the border between C++ and the Python interpreter in both directions.
 * Outbound, translateException picks a built-in Python class from the exact C++ type and sets the
 * error indicator. Inbound, the pending error or the one remembered in sys is fetched as three
 * owned references and handed to throwPythonError, which picks a C++ class by comparing type
 * pointers. The two mappings are not exact inverses: a file_io_error leaves as IOError and would
 * come back as python_io_error.
 */
#include "python/python_exceptions.h"

#include "core/exceptions.h"
#include "crs/coordinate_operation.h"
#include "python/python_converters.h"

#include <new>
#include <typeinfo>

python_value_error::~python_value_error() = default;
python_type_error::~python_type_error() = default;
python_name_error::~python_name_error() = default;
python_index_error::~python_index_error() = default;
python_attribute_error::~python_attribute_error() = default;
python_io_error::~python_io_error() = default;

// The status is kept as a number beside the message, because SystemExit must carry the integer
// itself and not the text.
python_system_exit::python_system_exit(int status)
    : std::runtime_error("Script exited with status " + std::to_string(status)), status_(status) {}
python_system_exit::~python_system_exit() = default;

namespace {

// The Python class for a program exception, by its exact class: a class derived from a listed one is not
// matched by it, which is why both file error classes are listed.
PyObject* pythonClassOf(const std::exception& e) {
    // On a polymorphic reference typeid gives the dynamic type, so an unlisted subclass of
    // std::runtime_error ends up as plain Exception, not RuntimeError.
    const std::type_info& type = typeid(e);
    if (type == typeid(aborted))
        return PyExc_KeyboardInterrupt;
    if (type == typeid(std::bad_alloc))
        return PyExc_MemoryError;
    if (type == typeid(std::runtime_error))
        return PyExc_RuntimeError;
    if (type == typeid(opencl_not_found))
        return PyExc_SystemError;
    if (type == typeid(file_io_error) || type == typeid(project_io_error))
        return PyExc_IOError;
    if (type == typeid(vertical_datum_missing) || type == typeid(vertical_datum_range))
        return PyExc_RuntimeError;
    if (type == typeid(python_attribute_error))
        return PyExc_AttributeError;
    if (type == typeid(python_index_error))
        return PyExc_IndexError;
    if (type == typeid(python_name_error))
        return PyExc_NameError;
    if (type == typeid(python_type_error))
        return PyExc_TypeError;
    if (type == typeid(python_value_error))
        return PyExc_ValueError;
    if (type == typeid(python_io_error))
        return PyExc_IOError;
    return PyExc_Exception;
}

}  // namespace

void translateException(const std::exception& e) {
    // Tested before the table, which has no entry for this class and would turn an exit request
    // into an ordinary Exception.
    if (const auto* exit = dynamic_cast<const python_system_exit*>(&e)) {
        python::Ref status(PyLong_FromLong(exit->status()));
        // If the integer cannot be created, Python has already set an error, and that one is left
        // to be reported.
        if (status)
            PyErr_SetObject(PyExc_SystemExit, status.get());
        return;
    }
    PyErr_SetString(pythonClassOf(e), e.what());
}

void throwPythonError(PyObject* type, PyObject* value, PyObject* traceback) {
    // Ownership is taken first, so the references are released on each way out, including a throw
    // while the text is read.
    python::Ref typeRef(type);
    python::Ref valueRef(value);
    python::Ref tracebackRef(traceback);
    if (!type && !value && !traceback)
        return;

    std::string message;
    // The value may be a bare message or an exception instance; str() handles both. If str()
    // itself fails, its error is cleared and the message stays empty, so no Python error remains
    // pending beside the C++ exception.
    if (value) {
        python::Ref text(PyObject_Str(value));
        if (text)
            message = pythonString(text.get());
        else
            PyErr_Clear();
    }
    typeRef.reset();
    valueRef.reset();
    tracebackRef.reset();

    // Identity, not subclass tests: a script's own subclass of ValueError comes back as a RuntimeError.
    if (type == PyExc_KeyboardInterrupt)
        throw aborted(message);
    // std::bad_alloc has no room for a message, so the Python text is dropped here.
    if (type == PyExc_MemoryError)
        throw std::bad_alloc();
    if (type == PyExc_RuntimeError)
        throw std::runtime_error(message);
    if (type == PyExc_SystemError)
        throw opencl_not_found(message);
    if (type == PyExc_AttributeError)
        throw python_attribute_error(message);
    if (type == PyExc_IndexError)
        throw python_index_error(message);
    if (type == PyExc_NameError)
        throw python_name_error(message);
    if (type == PyExc_TypeError)
        throw python_type_error(message);
    if (type == PyExc_ValueError)
        throw python_value_error(message);
    if (type == PyExc_IOError)
        throw python_io_error(message);
    // Also reached when the type is null but a value or traceback was present.
    throw std::runtime_error(message);
}

void throwPendingPythonError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The type pointer is compared after the references are dropped; the exception classes are immortal
    // for our purposes (the interpreter's own built-in classes).
    throwPythonError(type, value, traceback);
}

void throwLastPythonError() {
    python::Ref sys(PyImport_ImportModule("sys"));
    if (!sys) {
        PyErr_Clear();
        return;
    }
    // Yields a new reference, which throwPythonError later takes over, or null with the lookup
    // error cleared. If none of the three attributes exists, the whole call returns without
    // throwing.
    auto attribute = [&](const char* name) -> PyObject* {
        PyObject* object = PyObject_GetAttrString(sys.get(), name);
        if (!object)
            PyErr_Clear();
        return object;
    };
    PyObject* type = attribute("last_type");
    PyObject* value = attribute("last_value");
    PyObject* traceback = attribute("last_traceback");
    throwPythonError(type, value, traceback);
}

PyObject* rejectInstantiation(PyTypeObject* type, PyObject*, PyObject*) {
    std::string name;
    try {
        python::Ref nameObject(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        if (nameObject)
            name = pythonString(nameObject.get());
    } catch (...) {
        name.clear();
    }
    // A failed name lookup may have left its own error pending; the TypeError below is the one the
    // script should see.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", name.c_str());
    return nullptr;
}
