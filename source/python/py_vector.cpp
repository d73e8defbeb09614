// The `Vector` class: n components of double precision, with the sequence and number protocols. Every
// operation checks its operands before it writes a component, so a failed one leaves the vector as it was.

#include "python/python_matrix.h"
#include "python/scripting_payloads.h"

#include <cmath>

namespace {

// Implements a Python vector over a std::vector of doubles. Slot functions receive bare Python
// objects; those that act on a single vector reach its components through componentsOf, which
// throws for a foreign object, while the binary operators look up payloads themselves because
// either side may be a number. Errors are thrown as C++ exceptions inside a guard, which returns
// the failure value the slot expects. Operations that yield a new vector work on a copy and pass
// it to makeVector; the in-place ones change the stored components and return the same object with
// an added reference. The tables at the end connect these functions to the type.
std::vector<double>& componentsOf(PyObject* object) {
    PyVector* vector = PyVector::payload(object);
    if (!vector)
        throw python_type_error("invalid object");
    return vector->values;
}

// Only the first positional argument is read, and it supplies the components. Without one the
// vector is empty, and a script can give it a length through size.
PyObject* vectorNew(PyTypeObject* type, PyObject* args, PyObject*) {
    return pythonGuardObject([&] {
        auto payload = std::make_unique<PyVector>();
        if (PyTuple_GET_SIZE(args) > 0)
            fromPython(PyTuple_GET_ITEM(args, 0), payload->values);
        return PythonClass<PyVector>::wrapAs(type, std::move(payload));
    });
}

Py_ssize_t vectorLength(PyObject* object) {
    return pythonGuard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(componentsOf(object).size()); });
}

// Negative indexes are rejected here and not counted from the end. The sign is tested first
// because the cast to size_t would turn -1 into a huge number.
PyObject* vectorItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        const std::vector<double>& values = componentsOf(object);
        if (index < 0 || static_cast<size_t>(index) >= values.size())
            throw python_index_error("index out of range");
        return toPython(values[static_cast<size_t>(index)]);
    });
}

// Slices produce a new vector; a single index is converted and passed on to vectorItem, which does
// the range check.
PyObject* vectorSubscript(PyObject* object, PyObject* key) {
    return pythonGuardObject([&]() -> PyObject* {
        const std::vector<double>& values = componentsOf(object);
        if (PySlice_Check(key)) {
            Py_ssize_t start = 0, stop = 0, step = 0;
            // Unpacking fails for a zero step or for bounds that are not integers. Python's own
            // error is cleared first so that the type error thrown here replaces it.
            if (PySlice_Unpack(key, &start, &stop, &step) < 0) {
                PyErr_Clear();
                throw python_type_error("invalid index");
            }
            // Clips the bounds to the length and returns how many components are picked. With 5
            // components, [1:10:2] gives start 1, stop 5 and count 2, so components 1 and 3 are
            // copied. Counting with i instead of comparing with stop lets the same loop serve
            // negative steps.
            const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(values.size()), &start, &stop, step);
            std::vector<double> picked;
            for (Py_ssize_t i = 0, at = start; i < count; ++i, at += step)
                picked.push_back(values[static_cast<size_t>(at)]);
            return makeVector(std::move(picked));
        }
        if (!PyIndex_Check(key))
            throw python_type_error("invalid index type");
        // A result of -1 can be a real index or a failure, so PyErr_Occurred has to decide. An
        // integer too large for Py_ssize_t raises IndexError here.
        const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (index == -1 && PyErr_Occurred())
            return nullptr;
        return vectorItem(object, index);
    });
}

// Handles v[i] = number. Slices are refused because a slice object does not pass PyIndex_Check.
int vectorAssign(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        std::vector<double>& values = componentsOf(object);
        if (!PyIndex_Check(key))
            throw python_type_error("invalid index type");
        // Python calls this slot with a null value for del v[i], which ends in the same error
        // since a component cannot be removed this way.
        if (!value || !PyNumber_Check(value))
            throw python_type_error("expected float value");
        double number = 0;
        fromPython(value, number);
        const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (index == -1 && PyErr_Occurred())
            return -1;
        // The range is tested after both conversions. An __index__ method is script code that
        // could resize this vector, so an earlier test might no longer hold at the write.
        if (index < 0 || static_cast<size_t>(index) >= values.size())
            throw python_index_error("index out of range");
        values[static_cast<size_t>(index)] = number;
        return 0;
    });
}

template <int Index>
PyObject* getComponent(PyObject* object, void*) {
    return pythonGuardObject([&] {
        const std::vector<double>& values = componentsOf(object);
        return toPython(Index < static_cast<int>(values.size()) ? values[Index] : 0.0);
    });
}

// Writing a component beyond the length has no effect and raises no error; the vector does not
// grow. The value is still converted first, so an unsuitable one fails in either case.
template <int Index>
int setComponent(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("floating point value expected");
        double number = 0;
        fromPython(value, number);
        std::vector<double>& values = componentsOf(object);
        if (Index < static_cast<int>(values.size()))
            values[Index] = number;
        return 0;
    });
}

PyObject* getSize(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(static_cast<std::uint64_t>(componentsOf(object).size())); });
}

int setSize(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        std::uint64_t size = 0;
        fromPython(value, size);
        // A size beyond what memory could hold is a script's mistake, not a request to exhaust it.
        if (size > (std::uint64_t(1) << 32))
            throw python_value_error("vector size is too large");
        // Shrinking drops components from the end, and growing appends zeros: (1, 2) resized to 3
        // becomes (1, 2, 0).
        componentsOf(object).resize(static_cast<size_t>(size), 0.0);
        return 0;
    });
}

// Shared by norm, norm2 and the normalising methods. An empty vector gives 0.
double sumOfSquares(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values)
        sum += value * value;
    return sum;
}

void normalizeInPlace(std::vector<double>& values) {
    const double sum = sumOfSquares(values);
    // A zero sum selects scale 0 and avoids the division, so a zero vector stays zero. For (3, 4)
    // the sum is 25 and the scale 0.2, which gives (0.6, 0.8).
    const double scale = sum != 0 ? 1.0 / std::sqrt(sum) : 0.0;
    for (double& value : values)
        value *= scale;
}

PyObject* vectorZero(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        for (double& value : componentsOf(object))
            value = 0;
        Py_RETURN_NONE;
    });
}

PyObject* vectorNorm(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return toPython(std::sqrt(sumOfSquares(componentsOf(object)))); });
}

PyObject* vectorNorm2(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return toPython(sumOfSquares(componentsOf(object))); });
}

PyObject* vectorNormalize(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        normalizeInPlace(componentsOf(object));
        Py_RETURN_NONE;
    });
}

PyObject* vectorNormalized(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        // The components are copied before scaling, which is what separates this method from
        // normalize.
        std::vector<double> values = componentsOf(object);
        normalizeInPlace(values);
        return makeVector(std::move(values));
    });
}

PyObject* vectorCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return makeVector(componentsOf(object)); });
}

// Registered as a class method, so the unnamed first parameter is the class and both operands come
// from the argument tuple.
PyObject* vectorCross(PyObject*, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* first = nullptr;
        PyObject* second = nullptr;
        if (!PyArg_ParseTuple(args, "OO:cross", &first, &second))
            return nullptr;
        vector3<double> a, b;
        fromPython(first, a);
        fromPython(second, b);
        // The order of the operands sets the sign: (1, 0, 0) and (0, 1, 0) give (0, 0, 1), and
        // swapping them gives (0, 0, -1).
        return makeVector({a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x});
    });
}

PyObject* vectorList(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return toPython(componentsOf(object)); });
}

PyObject* vectorRepr(PyObject* object) {
    return pythonGuardObject([&]() -> PyObject* {
        // Formats the components through a Python list, so the text shows them as Python prints
        // floats, for example Vector([1.0, 2.0]).
        python::Ref list(toPython(componentsOf(object)));
        return list ? PyUnicode_FromFormat("Vector(%R)", list.get()) : nullptr;
    });
}

// Truth depends on the length alone: a vector of zeros is true and an empty one is false.
int vectorBool(PyObject* object) {
    return pythonGuard<int>(-1, [&] { return componentsOf(object).empty() ? 0 : 1; });
}

// Component sums or differences of two vectors of one size; `inPlace` writes into the left one.
PyObject* combine(PyObject* a, PyObject* b, double sign, bool inPlace) {
    return pythonGuardObject([&]() -> PyObject* {
        PyVector* left = PyVector::payload(a);
        PyVector* right = PyVector::payload(b);
        if (!left || !right)
            throw python_attribute_error("invalid arguments");
        if (left->values.size() != right->values.size())
            throw python_attribute_error("different vector dimensions");
        // The result is built apart from the left operand and moved in at the end. This also makes
        // v += v and v -= v work, because the right side is still unchanged while it is read.
        std::vector<double> result = left->values;
        for (size_t i = 0; i < result.size(); ++i)
            result[i] += sign * right->values[i];
        if (!inPlace)
            return makeVector(std::move(result));
        left->values = std::move(result);
        // An in-place slot returns a new reference, even though the object is its own left
        // operand.
        Py_INCREF(a);
        return a;
    });
}

PyObject* add(PyObject* a, PyObject* b) { return combine(a, b, 1.0, false); }
PyObject* subtract(PyObject* a, PyObject* b) { return combine(a, b, -1.0, false); }
PyObject* addInPlace(PyObject* a, PyObject* b) { return combine(a, b, 1.0, true); }
PyObject* subtractInPlace(PyObject* a, PyObject* b) { return combine(a, b, -1.0, true); }

// Tells whether an operand can serve as a plain scalar, and leaves no Python error set when it
// cannot, so that each caller can raise its own.
bool numberOf(PyObject* object, double& value) {
    if (!object || PyVector::payload(object) || !PyNumber_Check(object))
        return false;
    value = PyFloat_AsDouble(object);
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid factor; only a pending error
    // marks the failure. A complex number, for example, passes PyNumber_Check but fails here.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

PyObject* scaled(const std::vector<double>& values, double factor) {
    std::vector<double> result = values;
    for (double& value : result)
        value *= factor;
    return makeVector(std::move(result));
}

// Two vectors give their dot product as a float, and a vector with a number gives a scaled vector.
// Python passes the operands in written order, so 2 * v arrives with the number in a and both
// sides have to be tried.
PyObject* multiply(PyObject* a, PyObject* b) {
    return pythonGuardObject([&]() -> PyObject* {
        PyVector* left = PyVector::payload(a);
        PyVector* right = PyVector::payload(b);
        if (left && right) {
            if (left->values.size() != right->values.size())
                throw python_attribute_error("different vector dimensions");
            // (1, 2, 3) and (4, 5, 6) give 4 + 10 + 18 = 32. Two empty vectors give 0.
            double dot = 0;
            for (size_t i = 0; i < left->values.size(); ++i)
                dot += left->values[i] * right->values[i];
            return toPython(dot);
        }
        if (MatrixData::typeObject && right && MatrixData::payload(a)) {
            // The matrix's own product answers; Python asks it first, this is the reflected case.
            Py_RETURN_NOTIMPLEMENTED;
        }
        double factor = 0;
        if (left && numberOf(b, factor))
            return scaled(left->values, factor);
        if (right && numberOf(a, factor))
            return scaled(right->values, factor);
        throw python_type_error("unsupported types");
    });
}

PyObject* multiplyInPlace(PyObject* a, PyObject* b) {
    return pythonGuardObject([&]() -> PyObject* {
        PyVector* left = PyVector::payload(a);
        double factor = 0;
        // A vector on the right is refused, because numberOf rejects it: a dot product could not
        // be stored in the left vector.
        if (!left || !numberOf(b, factor))
            throw python_type_error("invalid arguments");
        for (double& value : left->values)
            value *= factor;
        Py_INCREF(a);
        return a;
    });
}

// Only the left operand may be the vector, so 2 / v raises the type error.
PyObject* divide(PyObject* a, PyObject* b, bool inPlace) {
    return pythonGuardObject([&]() -> PyObject* {
        PyVector* left = PyVector::payload(a);
        double divisor = 0;
        if (!left || !numberOf(b, divisor))
            throw python_type_error("unsupported types");
        // The error is set directly and null returned, which gives scripts Python's usual
        // ZeroDivisionError. It comes before any write, so v /= 0 leaves v unchanged.
        if (divisor == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            return nullptr;
        }
        // The reciprocal is computed once and applied to each component: (3, 6) divided by 2 uses
        // 0.5 and gives (1.5, 3).
        const double factor = 1.0 / divisor;
        if (!inPlace)
            return scaled(left->values, factor);
        for (double& value : left->values)
            value *= factor;
        Py_INCREF(a);
        return a;
    });
}

PyObject* trueDivide(PyObject* a, PyObject* b) { return divide(a, b, false); }
PyObject* trueDivideInPlace(PyObject* a, PyObject* b) { return divide(a, b, true); }

PyObject* negative(PyObject* object) {
    return pythonGuardObject([&] {
        std::vector<double> values = componentsOf(object);
        for (double& value : values)
            value = -value;
        return makeVector(std::move(values));
    });
}

// Each name is bound to a fixed index at compile time, which is why the closure pointers are null.
PyGetSetDef properties[] = {
    {"x", getComponent<0>, setComponent<0>, "Vector X component.\n\n:type: float", nullptr},
    {"y", getComponent<1>, setComponent<1>, "Vector Y component.\n\n:type: float", nullptr},
    {"z", getComponent<2>, setComponent<2>, "Vector Z component.\n\n:type: float", nullptr},
    {"w", getComponent<3>, setComponent<3>, "Vector W component.\n\n:type: float", nullptr},
    {"size", getSize, setSize, "Vector dimensions.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The copy module passes a memo dictionary to __deepcopy__, hence METH_VARARGS there; vectorCopy
// ignores it, since the components are plain doubles and one copy is already deep. cross carries
// METH_CLASS so that scripts can call it on the class.
PyMethodDef methods[] = {
    {"zero", reinterpret_cast<PyCFunction>(&vectorZero), METH_NOARGS, "zero()\n\nSet all elements to zero.\n"},
    {"norm", reinterpret_cast<PyCFunction>(&vectorNorm), METH_NOARGS,
     "norm()\n\nReturn norm of the vector.\n\n:return: Vector norm.\n:rtype: float\n"},
    {"norm2", reinterpret_cast<PyCFunction>(&vectorNorm2), METH_NOARGS,
     "norm2()\n\nReturn squared norm of the vector.\n\n:return: Squared vector norm.\n:rtype: float\n"},
    {"normalize", reinterpret_cast<PyCFunction>(&vectorNormalize), METH_NOARGS,
     "normalize()\n\nNormalize vector to the unit length.\n"},
    {"normalized", reinterpret_cast<PyCFunction>(&vectorNormalized), METH_NOARGS,
     "normalized()\n\nReturn a new, normalized vector.\n\n:return: Normalized vector.\n:rtype: Corvantis.Vector\n"},
    {"copy", reinterpret_cast<PyCFunction>(&vectorCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the vector.\n\n:return: A copy of the vector.\n:rtype: Corvantis.Vector\n"},
    {"__copy__", reinterpret_cast<PyCFunction>(&vectorCopy), METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&vectorCopy), METH_VARARGS, nullptr},
    {"cross", reinterpret_cast<PyCFunction>(&vectorCross), METH_VARARGS | METH_CLASS,
     "cross(a, b)\n\nCross product of two vectors.\n\n:arg a: First vector.\n:type a: Corvantis.Vector\n"
     ":arg b: Second vector.\n:type b: Corvantis.Vector\n:return: Cross product.\n:rtype: Corvantis.Vector\n"},
    {"list", reinterpret_cast<PyCFunction>(&vectorList), METH_NOARGS,
     "list()\n\nReturn list of vector components.\n\n:return: Vector components.\n:rtype: list[float]\n"},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyVector>::deallocSlot(object); }

}  // namespace

// Square brackets go through the mapping slots, which is how slices reach vectorSubscript. The
// table has no iterator slot, so Python loops over a vector by calling the sequence item slot with
// 0, 1, 2 and so on until it reports an index error; the range check in vectorItem is what ends
// the loop.
PyType_Slot PyVector::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("n-component vector")},
    {Py_tp_new, reinterpret_cast<void*>(&vectorNew)},
    {Py_tp_repr, reinterpret_cast<void*>(&vectorRepr)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {Py_sq_length, reinterpret_cast<void*>(&vectorLength)},
    {Py_sq_item, reinterpret_cast<void*>(&vectorItem)},
    {Py_mp_length, reinterpret_cast<void*>(&vectorLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(&vectorSubscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&vectorAssign)},
    {Py_nb_bool, reinterpret_cast<void*>(&vectorBool)},
    {Py_nb_add, reinterpret_cast<void*>(&add)},
    {Py_nb_subtract, reinterpret_cast<void*>(&subtract)},
    {Py_nb_inplace_add, reinterpret_cast<void*>(&addInPlace)},
    {Py_nb_inplace_subtract, reinterpret_cast<void*>(&subtractInPlace)},
    {Py_nb_multiply, reinterpret_cast<void*>(&multiply)},
    {Py_nb_inplace_multiply, reinterpret_cast<void*>(&multiplyInPlace)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&trueDivide)},
    {Py_nb_inplace_true_divide, reinterpret_cast<void*>(&trueDivideInPlace)},
    {Py_nb_negative, reinterpret_cast<void*>(&negative)},
    {0, nullptr},
};
