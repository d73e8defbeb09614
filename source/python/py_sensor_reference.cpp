// `Sensor.Reference`: the reference location and rotation of a sensor's plane. Each object reads the sensor's
// record before every access and writes the whole record back after every change, so that two objects of
// one sensor see each other's changes.

#include "python/api_classes.h"

#include <cmath>

namespace {

using Reference = Sensor::Reference;

// Converts and checks in one step, throwing before the caller has stored anything. Infinite
// components are refused along with NaN.
vector3<double> finiteVector(PyObject* value) {
    vector3<double> vector{};
    fromPython(value, vector);
    // A NaN would be saved and poison every adjustment that reads the reference.
    if (!(std::isfinite(vector[0]) && std::isfinite(vector[1]) && std::isfinite(vector[2])))
        throw python_value_error("value is not a number");
    return vector;
}

template <vector3<double> Reference::*Value, bool Reference::*Present>
PyObject* getVector(PyObject* object, void*) {
    return pythonGuardObject([&] {
        // A part without a value reads as None. The presence flag decides this, not the vector,
        // which may still hold old numbers.
        return python::self<PySensorReference>(object).access(false, [](Reference& reference) -> PyObject* {
            if (!(reference.*Present))
                Py_RETURN_NONE;
            return toPython(reference.*Value);
        });
    });
}

// A failed conversion still writes the (unchanged) record back: the sensor is marked modified either way.
template <vector3<double> Reference::*Value, bool Reference::*Present>
int setVector(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        python::self<PySensorReference>(object).access(true, [&](Reference& reference) {
            if (isNone(value)) {
                // None just clears the presence flag. The old vector stays in the record, but
                // `getVector` no longer shows it.
                reference.*Present = false;
                return;
            }
            // The conversion may throw, so it comes before the flag is set: after a failure the
            // old value and the old flag both stand.
            reference.*Value = finiteVector(value);
            reference.*Present = true;
        });
        return 0;
    });
}

// The flag reads False while the part has no value, whatever is stored.
template <bool Reference::*Flag, bool Reference::*Present>
PyObject* getFlag(PyObject* object, void*) {
    // With a location flag stored as true but no location, the script reads False. Once a location
    // is assigned the same flag reads True, without having been set again.
    return pythonGuardObject([&] {
        return python::self<PySensorReference>(object).access(
            false, [](Reference& reference) { return toPython(reference.*Present && reference.*Flag); });
    });
}

template <bool Reference::*Flag>
int setFlag(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // The flag is stored even if its part has no value yet, and shows when one is assigned.
        // The record is loaded first, so its other fields go back as the sensor holds them.
        python::self<PySensorReference>(object).access(true, [&](Reference& reference) {
            bool flag = false;
            fromPython(value, flag);
            reference.*Flag = flag;
        });
        return 0;
    });
}

// Ties a vector to its presence flag for both getter and setter, so the two functions can't be
// given different flags.
#define CORVANTIS_REFERENCE_VECTOR(name, value, present, doc) \
    {name, getVector<&Reference::value, &Reference::present>, setVector<&Reference::value, &Reference::present>, \
     doc "\n\n:type: Corvantis.Vector", nullptr}
// The presence flag goes to the getter alone; the setter stores without looking at it.
#define CORVANTIS_REFERENCE_FLAG(name, flag, present, doc) \
    {name, getFlag<&Reference::flag, &Reference::present>, setFlag<&Reference::flag>, doc "\n\n:type: bool", nullptr}

// `enabled` and `accuracy` are second names for the location fields: setting `enabled` to False
// also makes `location_enabled` read False. The rotation fields have no short names.
PyGetSetDef referenceProperties[] = {
    CORVANTIS_REFERENCE_FLAG("location_enabled", locationEnabled, hasLocation, "Location enabled flag."),
    CORVANTIS_REFERENCE_FLAG("rotation_enabled", rotationEnabled, hasRotation, "Rotation enabled flag."),
    CORVANTIS_REFERENCE_VECTOR("location", location, hasLocation, "Sensor coordinates."),
    CORVANTIS_REFERENCE_VECTOR("rotation", rotation, hasRotation, "Sensor rotation angles."),
    CORVANTIS_REFERENCE_VECTOR("location_accuracy", locationAccuracy, hasLocationAccuracy, "Sensor location accuracy."),
    CORVANTIS_REFERENCE_VECTOR("rotation_accuracy", rotationAccuracy, hasRotationAccuracy, "Sensor rotation accuracy."),
    CORVANTIS_REFERENCE_FLAG("enabled", locationEnabled, hasLocation, "Location enabled flag."),
    CORVANTIS_REFERENCE_VECTOR("accuracy", locationAccuracy, hasLocationAccuracy, "Sensor location accuracy."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef CORVANTIS_REFERENCE_VECTOR
#undef CORVANTIS_REFERENCE_FLAG

void referenceDealloc(PyObject* object) { PythonClass<PySensorReference>::deallocSlot(object); }

}  // namespace

// Scripts can't create a reference on their own; they get one from a sensor's `reference`
// attribute, which binds it.
PyType_Slot PySensorReference::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&referenceDealloc)},
    {Py_tp_doc, const_cast<char*>("Sensor reference data.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, referenceProperties},
    {0, nullptr},
};

namespace python {

// Both functions hold the shared pointer, so the sensor lives at least as long as this object.
// There is no null check here: the caller has to make one first, as the `reference` getter does
// through `sensorOf`.
PyObject* boundSensorReference(const std::shared_ptr<Sensor>& sensor) {
    auto payload = std::make_unique<PySensorReference>();
    payload->load = [sensor] { return sensor->reference(); };
    payload->store = [sensor](const Sensor::Reference& reference) { sensor->setReference(reference); };
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
