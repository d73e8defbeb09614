// `Vignetting`: the vignetting polynomial of one band, read and changed through v[i, j] with the exponents of
// x and y. A band read from a sensor is bound to it; `Corvantis.Vignetting()` and copies are free.

#include "python/api_classes.h"

#include <array>
#include <cmath>

namespace {

using Band = Vignetting::ChannelTransform;

// The exponent pairs (i, j), i + j <= 3, in the order the coefficients are stored.
constexpr std::array<std::array<long, 2>, 10> kExponents = {
    {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}, {3, 0}, {0, 3}, {2, 1}, {1, 2}}};

// The position of the coefficient the key names.
std::size_t coefficientIndex(PyObject* key) {
    // Python packs v[i, j] into one tuple key, so v[1] or v[1, 2, 3] fails here with a type error,
    // while a pair that names no stored coefficient fails below with an index error.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2)
        throw python_type_error("tuple must contain 2 indices");
    long exponent[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        exponent[k] = PyLong_AsLong(PyTuple_GET_ITEM(key, k));
        // PyLong_AsLong answers -1 both for a failure and for a real -1; the pending error tells
        // them apart and is cleared before our own exception replaces it. A key such as (-1, 0)
        // passes here and is refused by the search.
        if (exponent[k] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            throw python_index_error("out of range index");
        }
    }
    // The position in the table is the position in the coefficient array: (1, 1) gives 5, while
    // (2, 2) matches nothing because its sum is above 3.
    for (std::size_t n = 0; n < kExponents.size(); ++n)
        if (kExponents[n][0] == exponent[0] && kExponents[n][1] == exponent[1])
            return n;
    throw python_index_error("out of range index");
}

Py_ssize_t vignettingLength(PyObject*) { return static_cast<Py_ssize_t>(kExponents.size()); }

PyObject* vignettingItem(PyObject* object, PyObject* key) {
    // With `false`, access() pulls the band afresh but does not clear `synced`, so a read by
    // itself causes no write back to the sensor.
    return pythonGuardObject([&] {
        return python::self<PyVignetting>(object).access(
            false, [&](Band& band) { return toPython(band.exponentCoefficients()[coefficientIndex(key)]); });
    });
}

// A failed assignment leaves the coefficient as it was; a bound band is still written back.
int vignettingSetItem(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        python::self<PyVignetting>(object).access(true, [&](Band& band) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2)
                throw python_type_error("tuple must contain 2 indices");
            // The interpreter passes a null value for `del v[i, j]`, so deletion is refused before
            // the null can reach PyFloat_AsDouble.
            if (!value)
                throw python_type_error("expected floating point value");
            const double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw python_type_error("expected floating point value");
            }
            // The exponents are looked up after the value is converted: v[5, 5] = "a" reports the
            // value, v[5, 5] = 1.0 the index.
            const std::size_t n = coefficientIndex(key);
            // The other nine coefficients go back unchanged with the new one. Nothing above this
            // point touches the band.
            std::array<double, 10> c = band.exponentCoefficients();
            c[n] = number;
            band.setExponentCoefficients(c);
        });
        return 0;
    });
}

PyObject* vignettingNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Passing `type` on lets a Python subclass get instances of its own class. Constructor
    // arguments are ignored, and without callbacks the new band is free.
    return pythonGuardObject([&] { return PythonClass<PyVignetting>::wrapAs(type, std::make_unique<PyVignetting>()); });
}

PyObject* vignettingCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapOrThrow(python::self<PyVignetting>(object).detachedCopy()); });
}

// One function serves both entries because it ignores its second parameter; `copy.deepcopy` passes
// a memo there, hence METH_VARARGS.
PyMethodDef vignettingMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&vignettingCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.Vignetting\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&vignettingCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Deleting the payload also drops the callbacks of a bound band, and with them their share in the
// sensor.
void vignettingDealloc(PyObject* object) { PythonClass<PyVignetting>::deallocSlot(object); }

}  // namespace

PyType_Slot PyVignetting::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&vignettingDealloc)},
    {Py_tp_doc, const_cast<char*>("Vignetting()\n\nVignetting polynomial")},
    {Py_tp_new, reinterpret_cast<void*>(&vignettingNew)},
    {Py_tp_methods, vignettingMethods},
    {Py_mp_length, reinterpret_cast<void*>(&vignettingLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(&vignettingItem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&vignettingSetItem)},
    {0, nullptr},
};

namespace python {

// Each item captures the shared pointer, so the sensor lives as long as any item does. An item is
// tied to position i, not to a particular band.
PyObject* boundVignetting(const std::shared_ptr<Sensor>& sensor) {
    const std::size_t count = sensor->vignetting().bands.size();
    python::Ref list(PyList_New(0));
    if (!list)
        throwPendingPythonError();
    for (std::size_t i = 0; i < count; ++i) {
        auto payload = std::make_unique<PyVignetting>();
        // A band that has gone since the list was made reads as zero and writes nothing.
        payload->load = [sensor, i] {
            const Vignetting current = sensor->vignetting();
            return i < current.bands.size() ? current.bands[i] : Band();
        };
        payload->store = [sensor, i](const Band& band) {
            // The whole vignetting is read again right before one band is replaced, so changes
            // made meanwhile to the other bands survive.
            Vignetting current = sensor->vignetting();
            if (i >= current.bands.size())
                return;
            current.bands[i] = band;
            sensor->setVignetting(current);
        };
        python::Ref item(wrapOrThrow(std::move(payload)));
        if (PyList_Append(list.get(), item.get()) != 0)
            throwPendingPythonError();
    }
    return list.release();
}

std::vector<Band> vignettingBands(PyObject* sequence) {
    // This is stricter than PySequence_Fast, which would also accept a set or a generator.
    if (!PySequence_Check(sequence))
        throw python_type_error("object is not a sequence");
    python::Ref items(PySequence_Fast(sequence, "object is not a sequence"));
    if (!items)
        throwPendingPythonError();
    std::vector<Band> bands;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyVignetting* band = PyVignetting::payload(PySequence_Fast_GET_ITEM(items.get(), i));
        if (!band)
            throw python_value_error("value is not a Vignetting object");
        // A bound band's own copy may be out of date, so it is refreshed before its value is
        // copied out.
        band->pull();
        bands.push_back(band->data);
    }
    return bands;
}

}  // namespace python
