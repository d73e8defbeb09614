// The `Sensor` class and the `Calibration` value class. A calibration read from a sensor is bound to it: a
// change through the object is written back at once. `copy()` gives a detached calibration, which changes
// nothing until it is assigned to a sensor.

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/sensor.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/python_enum.h"

#include <cmath>

namespace {

// Accessors go through this check before they touch the sensor, so a wrapper without one raises an
// error instead of dereferencing null.
Sensor& sensorOf(PySensor& record) {
    if (!record.sensor)
        throw null_sensor();
    return *record.sensor;
}

CORVANTIS_GETTER(getLabel, PySensor, return toPython(sensorOf(record).label());)
CORVANTIS_SETTER(setLabel, PySensor, std::string label; fromPython(value, label); sensorOf(record).setLabel(label);)
CORVANTIS_GETTER(getKey, PySensor, return toPython(static_cast<std::int32_t>(sensorOf(record).key()));)
CORVANTIS_GETTER(getWidth, PySensor, return toPython(static_cast<std::int32_t>(sensorOf(record).width()));)
CORVANTIS_GETTER(getHeight, PySensor, return toPython(static_cast<std::int32_t>(sensorOf(record).height()));)
CORVANTIS_GETTER(getFocalLength, PySensor, return toPython(sensorOf(record).focalLength());)
CORVANTIS_SETTER(setFocalLength, PySensor, {
    double focal = 0;
    fromPython(value, focal);
    if (!std::isfinite(focal))
        throw python_value_error("value is not a number");
    sensorOf(record).setFocalLength(focal);
})
CORVANTIS_GETTER(getPixelWidth, PySensor, return toPython(sensorOf(record).pixelWidth());)
CORVANTIS_GETTER(getPixelHeight, PySensor, return toPython(sensorOf(record).pixelHeight());)

double finiteNumber(PyObject* value) {
    double number = 0;
    fromPython(value, number);
    // Refuses infinities as well as NaN, although the message speaks of neither by name.
    if (!std::isfinite(number))
        throw python_value_error("value is not a number");
    return number;
}

// The sensor takes both pixel dimensions in one call, so each setter reads the other one and
// passes it back. With a size of 0.004 by 0.004, setting the width to 0.005 calls
// `setPixelSize(0.005, 0.004)`.
CORVANTIS_SETTER(setPixelWidth, PySensor, {
    Sensor& sensor = sensorOf(record);
    sensor.setPixelSize(finiteNumber(value), sensor.pixelHeight());
})
CORVANTIS_SETTER(setPixelHeight, PySensor, {
    Sensor& sensor = sensorOf(record);
    sensor.setPixelSize(sensor.pixelWidth(), finiteNumber(value));
})

CORVANTIS_GETTER(getType, PySensor, return scriptingEnum("Sensor.Type").fromInt(sensorOf(record).type());)
CORVANTIS_SETTER(setType, PySensor, sensorOf(record).setType(scriptingEnum("Sensor.Type").toInt(value));)
CORVANTIS_GETTER(getFixed, PySensor, return toPython(sensorOf(record).isCalibrationFixed());)
CORVANTIS_SETTER(setFixed, PySensor, bool fixed = false; fromPython(value, fixed); sensorOf(record).setCalibrationFixed(fixed);)
CORVANTIS_GETTER(getSensorMeta, PySensor, {
    const std::shared_ptr<Sensor> sensor = record.sensor;
    sensorOf(record);
    return python::boundMetaData([sensor] { return sensor->meta(); }, [sensor](const MetaData& meta) { sensor->setMeta(meta); });
})

PyObject* boundCalibration(const std::shared_ptr<Sensor>& sensor, bool user) {
    // The object gets no values here: `load` fetches them from the sensor when needed and `store`
    // sends the whole calibration back after a change. `user` is fixed at creation and decides
    // which of the sensor's two calibrations both functions work on.
    auto payload = std::make_unique<PyCalibration>();
    // The shared pointer is captured by value, so the sensor stays alive as long as the
    // calibration object does, even if the script has dropped its `Sensor` object.
    payload->load = [sensor, user] { return user ? sensor->userCalibration() : sensor->calibration(); };
    payload->store = [sensor, user](const Calibration& calibration) {
        if (user)
            sensor->setUserCalibration(calibration);
        else
            sensor->setCalibration(calibration);
    };
    return python::wrapOrThrow(std::move(payload));
}

// Shared by both calibration setters. None resets the chosen calibration, a `Calibration` object
// is copied into the sensor, and an object of another class raises a type error.
void assignCalibration(PySensor& record, PyObject* value, bool user) {
    Sensor& sensor = sensorOf(record);
    if (isNone(value)) {
        if (user)
            sensor.resetUserCalibration();
        else
            sensor.resetCalibration();
        // None has been handled in full; going on would treat it as an object of the wrong class.
        return;
    }
    // The payload is null for an object of another class. The code after the check dereferences
    // the pointer, so it counts on `throwExpected` not returning.
    PyCalibration* calibration = PyCalibration::payload(value);
    if (!calibration)
        python::throwExpected(PyCalibration::typeObject);
    // The source may itself be bound to a sensor, and its `data` may be older than that sensor's
    // state. Pulling first makes `a.calibration = b.calibration` copy what b holds now. The
    // assignment copies values and does not tie the two sensors together.
    calibration->pull();
    if (user)
        sensor.setUserCalibration(calibration->data);
    else
        sensor.setCalibration(calibration->data);
}

// The `sensorOf` call comes first for a reason: it rejects an empty wrapper before `record.sensor`
// is captured by the bound object. A script reads None when the sensor has no such calibration, so
// it can't build one up field by field from there; it has to assign a `Calibration`.
CORVANTIS_GETTER(getCalibration, PySensor, {
    if (!sensorOf(record).hasCalibration())
        Py_RETURN_NONE;
    return boundCalibration(record.sensor, false);
})
CORVANTIS_SETTER(setCalibration, PySensor, assignCalibration(record, value, false);)
CORVANTIS_GETTER(getUserCalib, PySensor, {
    if (!sensorOf(record).hasUserCalibration())
        Py_RETURN_NONE;
    return boundCalibration(record.sensor, true);
})
CORVANTIS_SETTER(setUserCalib, PySensor, assignCalibration(record, value, true);)

CORVANTIS_GETTER(getReference, PySensor, {
    sensorOf(record);
    return python::boundSensorReference(record.sensor);
})

// None, another class and deletion are all refused alike: a sensor always has a reference record.
int setReference(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        PySensor& record = python::self<PySensor>(object);
        // `value` is null when the script deletes the attribute, and `payload` must not be asked
        // about it then.
        PySensorReference* reference = value ? PySensorReference::payload(value) : nullptr;
        if (!reference)
            python::throwExpected(PySensorReference::typeObject);
        // Looked up after the class check, so a wrong value is reported as such even on a wrapper
        // without a sensor.
        Sensor& sensor = sensorOf(record);
        // Refreshes the source first, as it may be bound to another sensor whose record has
        // changed since the last access. The whole record is then copied over, so nothing of the
        // old reference remains.
        reference->pull();
        sensor.setReference(reference->data);
        return 0;
    });
}

// Disabled is (off, 0), Regularized (on, 3), anything else on is Full.
CORVANTIS_GETTER(getRollingShutter, PySensor, {
    const Sensor& sensor = sensorOf(record);
    const int model = !sensor.rollingShutterEnabled() ? 0 : sensor.rollingShutterModel() == 3 ? 3 : 63;
    return scriptingEnum("Shutter.Model").fromInt(model);
})
CORVANTIS_SETTER(setRollingShutter, PySensor, {
    const int model = scriptingEnum("Shutter.Model").toInt(value);
    Sensor& sensor = sensorOf(record);
    sensor.setRollingShutterEnabled(model != 0);
    sensor.setRollingShutterModel(model == 0 ? 0 : model == 3 ? 3 : 63);
})

CORVANTIS_GETTER(getVignetting, PySensor, {
    sensorOf(record);
    return python::boundVignetting(record.sensor);
})
// None clears the bands and both flags; a list is read whole before the sensor changes.
CORVANTIS_SETTER(setVignetting, PySensor, {
    Sensor& sensor = sensorOf(record);
    if (isNone(value)) {
        sensor.resetVignetting();
        // The macro body runs inside a function that returns a status, and 0 means success. The
        // early return keeps None away from `vignettingBands`, which is meant for the list.
        return 0;
    }
    Vignetting vignetting;
    vignetting.bands = python::vignettingBands(value);
    sensor.setVignetting(vignetting);
})

PyObject* sensorRepr(PyObject* object) {
    // The label is inserted as it is, without escaping: a label of Front gives <Sensor 'Front'>. A
    // wrapper without a sensor raises an error instead of printing a placeholder.
    return pythonGuardObject([&] { return toPython("<Sensor '" + sensorOf(python::self<PySensor>(object)).label() + "'>"); });
}

// A null setter makes an attribute read-only for Python: `key`, `width`, `height` and `meta`. For
// `meta` that only stops replacing the object; changes made through the returned object are passed
// to `setMeta`. The row of nulls ends the table and has to stay last.
PyGetSetDef sensorProperties[] = {
    {"label", getLabel, setLabel, "Sensor label.\n\n:type: str", nullptr},
    {"key", getKey, nullptr, "Sensor identifier.\n\n:type: int", nullptr},
    {"width", getWidth, nullptr, "Image width.\n\n:type: int", nullptr},
    {"height", getHeight, nullptr, "Image height.\n\n:type: int", nullptr},
    {"focal_length", getFocalLength, setFocalLength, "Focal length in mm.\n\n:type: float", nullptr},
    {"pixel_width", getPixelWidth, setPixelWidth, "Pixel width in mm.\n\n:type: float", nullptr},
    {"pixel_height", getPixelHeight, setPixelHeight, "Pixel height in mm.\n\n:type: float", nullptr},
    {"type", getType, setType, "Sensor projection model.\n\n:type: Corvantis.Sensor.Type", nullptr},
    {"fixed", getFixed, setFixed, "Fix calibration flag.\n\n:type: bool", nullptr},
    {"meta", getSensorMeta, nullptr, "Sensor meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"calibration", getCalibration, setCalibration, "Adjusted calibration of the photo.\n\n:type: Corvantis.Calibration", nullptr},
    {"user_calib", getUserCalib, setUserCalib, "Custom calibration used as initial calibration during photo alignment.\n\n:type: Corvantis.Calibration", nullptr},
    {"vignetting", getVignetting, setVignetting, "Vignetting for each band.\n\n:type: list[Corvantis.Vignetting]", nullptr},
    {"reference", getReference, setReference, "Sensor reference data.\n\n:type: Corvantis.Sensor.Reference", nullptr},
    {"rolling_shutter", getRollingShutter, setRollingShutter,
     "Enable rolling shutter compensation.\n\n:type: Corvantis.Shutter.Model", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Calibration ----

template <double Calibration::*Member>
PyObject* getParam(PyObject* object, void*) {
    // Passing false means the calibration is read, from the sensor if bound, but not stored back,
    // so reading a coefficient does not count as a change to the sensor.
    return pythonGuardObject([&] {
        return python::self<PyCalibration>(object).access(false, [](Calibration& c) { return toPython(c.*Member); });
    });
}

template <double Calibration::*Member>
int setParam(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // The number is converted and checked before `access` is called. A refused value therefore
        // leaves a bound sensor untouched, with no write-back of the old values.
        double number = 0;
        fromPython(value, number);
        if (!std::isfinite(number))
            throw python_value_error("value is not a number");
        // On a bound object this is a read, change and write of the whole calibration. Setting
        // `k1` to 0.1 loads the sensor's current values, replaces that one field and stores the
        // result, so a change made meanwhile through another object to `k2` is kept.
        python::self<PyCalibration>(object).access(true, [&](Calibration& c) { c.*Member = number; });
        return 0;
    });
}

// Image dimensions need their own pair of templates because they are 64-bit unsigned integers,
// while the coefficients are doubles and must pass a finiteness check.
template <std::uint64_t Calibration::*Member>
PyObject* getDimension(PyObject* object, void*) {
    return pythonGuardObject([&] {
        return python::self<PyCalibration>(object).access(false, [](Calibration& c) { return toPython(c.*Member); });
    });
}

template <std::uint64_t Calibration::*Member>
int setDimension(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // Converted outside `access` for the same reason as in `setParam`: a failure must not
        // reach the sensor.
        std::uint64_t size = 0;
        fromPython(value, size);
        python::self<PyCalibration>(object).access(true, [&](Calibration& c) { c.*Member = size; });
        return 0;
    });
}

PyObject* getCalibrationType(PyObject* object, void*) {
    return pythonGuardObject([&] {
        // The number is copied out of the calibration first and then looked up in the enumeration,
        // the same one that the sensor's own `type` uses.
        const std::int32_t type = python::self<PyCalibration>(object).access(false, [](Calibration& c) { return c.type; });
        return scriptingEnum("Sensor.Type").fromInt(type);
    });
}

int setCalibrationType(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // `toInt` comes before the access, so a value the enumeration refuses changes nothing.
        const std::int32_t type = scriptingEnum("Sensor.Type").toInt(value);
        python::self<PyCalibration>(object).access(true, [&](Calibration& c) { c.type = type; });
        return 0;
    });
}

// Takes a 3D point and gives a 2D vector, or None when the calibration can't project the point.
// Scripts have to test for None, as no exception is raised in that case.
PyObject* calibrationProject(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* point = nullptr;
        // A failed parse has already set the Python error, so returning null passes it on
        // unchanged.
        if (!PyArg_ParseTuple(args, "O:project", &point))
            return nullptr;
        vector3<double> P;
        fromPython(point, P);
        vector2<double> pixel;
        // `project` reports success through its result and fills `pixel` by reference, so `pixel`
        // is used only after `valid` has been checked.
        const bool valid = python::self<PyCalibration>(object).access(false, [&](Calibration& c) { return c.project(P, pixel); });
        if (!valid)
            Py_RETURN_NONE;
        return makeVector({pixel.x, pixel.y});
    });
}

// Counterpart of `calibrationProject`: a 2D pixel goes in and a 3D direction comes out, or None
// when there is no solution. The ray is returned as `unproject` gives it, with no scaling to unit
// length at this level.
PyObject* calibrationUnproject(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* point = nullptr;
        if (!PyArg_ParseTuple(args, "O:unproject", &point))
            return nullptr;
        vector2<double> pixel;
        fromPython(point, pixel);
        vector3<double> ray;
        const bool valid = python::self<PyCalibration>(object).access(false, [&](Calibration& c) { return c.unproject(pixel, ray); });
        if (!valid)
            Py_RETURN_NONE;
        return makeVector({ray.x, ray.y, ray.z});
    });
}

// The new object gets neither `load` nor `store`, so it is detached: its fields can be set freely
// and reach a sensor when the object is assigned to one. Constructor arguments are ignored.
PyObject* calibrationNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject([&] { return PythonClass<PyCalibration>::wrapAs(type, std::make_unique<PyCalibration>()); });
}

PyObject* calibrationCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapOrThrow(python::self<PyCalibration>(object).detachedCopy()); });
}

// The macro argument serves both as the script attribute's name and as the C++ member, so renaming
// a member of `Calibration` listed below would also rename the attribute that scripts use.
#define CORVANTIS_PARAM(name, doc) \
    {#name, getParam<&Calibration::name>, setParam<&Calibration::name>, doc "\n\n:type: float", nullptr}

PyGetSetDef calibrationProperties[] = {
    CORVANTIS_PARAM(f, "Focal length."),
    CORVANTIS_PARAM(cx, "Principal point X coordinate."),
    CORVANTIS_PARAM(cy, "Principal point Y coordinate."),
    CORVANTIS_PARAM(b1, "Affinity."),
    CORVANTIS_PARAM(b2, "Non-orthogonality."),
    CORVANTIS_PARAM(k1, "Radial distortion coefficient K1."),
    CORVANTIS_PARAM(k2, "Radial distortion coefficient K2."),
    CORVANTIS_PARAM(k3, "Radial distortion coefficient K3."),
    CORVANTIS_PARAM(k4, "Radial distortion coefficient K4."),
    CORVANTIS_PARAM(p1, "Decentering distortion coefficient P1."),
    CORVANTIS_PARAM(p2, "Decentering distortion coefficient P2."),
    CORVANTIS_PARAM(p3, "Decentering distortion coefficient P3."),
    CORVANTIS_PARAM(p4, "Decentering distortion coefficient P4."),
    {"type", getCalibrationType, setCalibrationType, "Camera model.\n\n:type: Corvantis.Sensor.Type", nullptr},
    {"width", getDimension<&Calibration::width>, setDimension<&Calibration::width>, "Image width.\n\n:type: int", nullptr},
    {"height", getDimension<&Calibration::height>, setDimension<&Calibration::height>, "Image height.\n\n:type: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef CORVANTIS_PARAM

// `__deepcopy__` receives a memo argument and so needs METH_VARARGS. `calibrationCopy` ignores it,
// and both names give a detached object.
PyMethodDef calibrationMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&calibrationCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.Calibration\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&calibrationCopy), METH_VARARGS, nullptr},
    {"project", reinterpret_cast<PyCFunction>(&calibrationProject), METH_VARARGS,
     "project(point)\n\nReturn projected pixel coordinates of the point.\n\n:arg point: Coordinates of the point to be projected.\n"
     ":type point: Corvantis.Vector\n:return: 2D projected point coordinates.\n:rtype: Corvantis.Vector\n"},
    {"unproject", reinterpret_cast<PyCFunction>(&calibrationUnproject), METH_VARARGS,
     "unproject(point)\n\nReturn direction corresponding to the image point.\n\n:arg point: Pixel coordinates of the point.\n"
     ":type point: Corvantis.Vector\n:return: 3D vector in the camera coordinate system.\n:rtype: Corvantis.Vector\n"},
    {nullptr, nullptr, 0, nullptr},
};

void sensorDealloc(PyObject* object) { PythonClass<PySensor>::deallocSlot(object); }
void calibrationDealloc(PyObject* object) { PythonClass<PyCalibration>::deallocSlot(object); }

}  // namespace

// Scripts can't create sensors; they get them through `wrapSensor`. Comparison and hash use the
// sensor pointer, since `wrapSensor` makes a new Python object at each call: two wrappers of one
// sensor are equal and find the same dict entry.
PyType_Slot PySensor::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&sensorDealloc)},
    {Py_tp_doc, const_cast<char*>("Sensor instance")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, sensorProperties},
    {Py_tp_repr, reinterpret_cast<void*>(&sensorRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&python::identityCompare<PySensor, &PySensor::sensor>)},
    {Py_tp_hash, reinterpret_cast<void*>(&python::identityHash<PySensor, &PySensor::sensor>)},
    {0, nullptr},
};

// Unlike `Sensor`, this class can be created by a script, which then fills the fields in and
// assigns the object to `calibration` or `user_calib`.
PyType_Slot PyCalibration::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&calibrationDealloc)},
    {Py_tp_doc, const_cast<char*>("Calibration object contains camera calibration information.")},
    {Py_tp_new, reinterpret_cast<void*>(&calibrationNew)},
    {Py_tp_getset, calibrationProperties},
    {Py_tp_methods, calibrationMethods},
    {0, nullptr},
};

namespace python {

// The wrapper shares ownership of the sensor. A null pointer is accepted at this point and shows
// up as an error when an attribute that needs the sensor is used.
PyObject* wrapSensor(const std::shared_ptr<Sensor>& sensor) {
    auto payload = std::make_unique<PySensor>();
    payload->sensor = sensor;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
