// The `Camera` class (one camera of a frame, with the chunk-level camera behind it) and the `Photo` class.

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/component.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/python_enum.h"
#include "python/scripting_payloads.h"

#include <cmath>

namespace {

// Every access to the camera goes through this check, so an empty record raises null_camera
// instead of dereferencing null. The record's shared pointer keeps the camera alive while the
// reference is used.
Camera& cameraOf(PyCamera& record) {
    if (!record.camera)
        throw null_camera();
    return *record.camera;
}

// Most properties live on the chunk-level camera, reached here through the frame's camera. The
// reference does not own its target and is meant for use within one call; closures that outlive
// the call, as in getReference and getShutter, capture the shared pointer instead.
CameraBase& baseOf(PyCamera& record) {
    const std::shared_ptr<CameraBase> base = cameraOf(record).cameraBase();
    if (!base)
        throw null_camera();
    return *base;
}

// The macros take a function name, the payload type and a body that works on `record` and, in
// setters, on `value`. Setters convert into a local first, so a conversion that throws leaves the
// camera unchanged. Width and height come from the frame's camera; label, key, flags and
// orientation come from the chunk-level one, so every frame's camera sharing that base shows the
// same values.
CORVANTIS_GETTER(getLabel, PyCamera, return toPython(baseOf(record).label());)
CORVANTIS_SETTER(setLabel, PyCamera, std::string label; fromPython(value, label); baseOf(record).setLabel(label);)
CORVANTIS_GETTER(getKey, PyCamera, return toPython(static_cast<std::int32_t>(baseOf(record).key()));)
CORVANTIS_GETTER(getEnabled, PyCamera, return toPython(baseOf(record).enabled());)
CORVANTIS_SETTER(setEnabled, PyCamera, bool enabled = false; fromPython(value, enabled); baseOf(record).setEnabled(enabled);)

CORVANTIS_GETTER(getSelected, PyCamera, return toPython(baseOf(record).selected());)
CORVANTIS_SETTER(setSelected, PyCamera, bool selected = false; fromPython(value, selected); baseOf(record).setSelected(selected);)
CORVANTIS_GETTER(getWidth, PyCamera, return toPython(static_cast<std::int32_t>(cameraOf(record).width()));)
CORVANTIS_GETTER(getHeight, PyCamera, return toPython(static_cast<std::int32_t>(cameraOf(record).height()));)
CORVANTIS_GETTER(getOrientation, PyCamera, return toPython(static_cast<std::int32_t>(baseOf(record).orientation()));)
CORVANTIS_SETTER(setOrientation, PyCamera, std::int32_t orientation = 0; fromPython(value, orientation); baseOf(record).setOrientation(orientation);)

// A detached copy: changing it changes nothing until it is assigned back.
CORVANTIS_GETTER(getCalibration, PyCamera, return python::wrapOrThrow(std::make_unique<PyCalibration>(baseOf(record).calibration()));)
CORVANTIS_SETTER(setCalibration, PyCamera, {
    PyCalibration* calibration = PyCalibration::payload(value);
    if (!calibration)
        python::throwExpected(PyCalibration::typeObject);
    calibration->pull();
    baseOf(record).setCalibration(calibration->data);
})

CORVANTIS_GETTER(getChunk, PyCamera, {
    const std::shared_ptr<Frame> frame = cameraOf(record).frame();
    const std::shared_ptr<Chunk> chunk = frame ? frame->chunk() : nullptr;
    if (!chunk)
        throw null_chunk();
    auto payload = std::make_unique<PyChunk>();
    payload->chunk = chunk;
    payload->frame = frame;
    payload->flag = true;
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getTransform, PyCamera, {
    CameraBase& base = baseOf(record);
    if (!base.hasTransform())
        Py_RETURN_NONE;
    return toPython(base.transform());
})

CORVANTIS_SETTER(setTransform, PyCamera, {
    CameraBase& base = baseOf(record);
    if (isNone(value)) {
        // None is also what getTransform returns for a camera without a pose, so a value read from
        // one camera can be assigned to another in either state.
        base.resetTransform();
    } else {
        // The matrix is read into a local and checked in full before the camera is touched, so a
        // refused value leaves the earlier pose in place. The check covers all sixteen elements
        // and refuses infinities as well as NaN.
        matrix4x4<double> matrix;
        fromPython(value, matrix);
        // A pose with a NaN would be saved and break every later reading of the camera.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                if (!std::isfinite(matrix(row, column)))
                    throw python_value_error("value is not a number");
        // The last column of this matrix is the position that getCenter reports: with 10, 20 and 5
        // in its first three rows, center reads (10, 20, 5).
        base.setTransform(matrix);
    }
})

CORVANTIS_GETTER(getCenter, PyCamera, {
    CameraBase& base = baseOf(record);
    if (!base.hasTransform())
        Py_RETURN_NONE;
    const matrix4x4<double> matrix = base.transform();
    return makeVector({matrix(0, 3), matrix(1, 3), matrix(2, 3)});
})

CORVANTIS_GETTER(getSensor, PyCamera, {
    const std::shared_ptr<Sensor> sensor = baseOf(record).sensor();
    if (!sensor)
        Py_RETURN_NONE;
    return python::wrapSensor(sensor);
})

CORVANTIS_SETTER(setSensor, PyCamera, {
    PySensor* sensor = PySensor::payload(value);
    if (!sensor || !sensor->sensor)
        python::throwExpected(PySensor::typeObject);
    // A sensor of another chunk would leave the camera pointing outside its own chunk.
    if (sensor->sensor->chunk() != baseOf(record).chunk())
        throw std::runtime_error("Sensor belongs to another chunk");
    baseOf(record).setSensor(sensor->sensor);
})

CORVANTIS_GETTER(getReference, PyCamera, {
    const std::shared_ptr<CameraBase> base = cameraOf(record).cameraBase();
    if (!base)
        throw null_camera();
    auto payload = std::make_unique<PyCameraReference>();
    payload->load = [base] { return base->reference(); };
    payload->store = [base](const CameraBase::Reference& reference) { base->setReference(reference); };
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getShutter, PyCamera, {
    const std::shared_ptr<CameraBase> base = cameraOf(record).cameraBase();
    if (!base)
        throw null_camera();
    return python::boundShutter(base);
})

// None stores the default motion; another class is refused before anything changes.
CORVANTIS_SETTER(setShutter, PyCamera, {
    CameraBase& base = baseOf(record);
    if (isNone(value)) {
        // This case must come before the payload test below, which would refuse None as not being
        // a Shutter. For a Shutter object, pull is called before its data is read.
        base.setRollingShutter(RollingShutter());
        // Zero is the success status of a Python setter; the early return skips the conversion
        // that follows.
        return 0;
    }
    PyShutter* shutter = PyShutter::payload(value);
    if (!shutter)
        python::throwExpected(PyShutter::typeObject);
    shutter->pull();
    base.setRollingShutter(shutter->data);
})

CORVANTIS_GETTER(getPhoto, PyCamera, {
    if (!cameraOf(record).photo())
        Py_RETURN_NONE;
    auto payload = std::make_unique<PyPhoto>();
    payload->camera = record.camera;
    return python::wrapOrThrow(std::move(payload));
})

CORVANTIS_GETTER(getMeta, PyCamera, {
    const std::shared_ptr<Camera> camera = record.camera;
    cameraOf(record);
    return python::boundMetaData([camera] { return camera->meta(); },
                                 [camera](const MetaData& meta) { camera->setMeta(meta); });
})

CORVANTIS_GETTER(getType, PyCamera, return scriptingEnum("Camera.Type").fromInt(baseOf(record).type());)
CORVANTIS_SETTER(setType, PyCamera, baseOf(record).setType(scriptingEnum("Camera.Type").toInt(value));)

CORVANTIS_GETTER(getGroup, PyCamera, {
    const std::shared_ptr<CameraGroup> group = baseOf(record).group();
    if (!group)
        Py_RETURN_NONE;
    return python::wrapCameraGroup(group);
})
CORVANTIS_SETTER(setGroup, PyCamera, {
    CameraBase& base = baseOf(record);
    if (isNone(value)) {
        // None takes the camera out of its group, matching the None that getGroup gives for a
        // camera without one. Any other value must be a CameraGroup that holds a group, and that
        // group must belong to the camera's own chunk; both checks come before the assignment, so
        // a refused value changes nothing.
        base.setGroup(nullptr);
        return 0;
    }
    PyCameraGroup* group = PyCameraGroup::payload(value);
    if (!group || !group->group)
        python::throwExpected(PyCameraGroup::typeObject);
    if (group->group->chunk() != base.chunk())
        throw std::runtime_error("Camera group belongs to another chunk");
    base.setGroup(group->group);
})

CORVANTIS_GETTER(getComponent, PyCamera, {
    const std::shared_ptr<Component> component = baseOf(record).component();
    if (!component)
        Py_RETURN_NONE;
    auto payload = std::make_unique<PyComponent>();
    payload->component = component;
    return python::wrapOrThrow(std::move(payload));
})
CORVANTIS_SETTER(setComponent, PyCamera, {
    CameraBase& base = baseOf(record);
    if (isNone(value)) {
        // Same pattern as for the group: None clears the component, and a component of another
        // chunk is refused before anything is assigned.
        base.setComponent(nullptr);
        return 0;
    }
    PyComponent* component = PyComponent::payload(value);
    if (!component || !component->component)
        python::throwExpected(PyComponent::typeObject);
    if (component->component->chunk() != base.chunk())
        throw std::runtime_error("Component belongs to another chunk");
    base.setComponent(component->component);
})

Sensor& sensorOf(PyCamera& record) {
    // Unlike the sensor property, which reads None for a camera without a sensor, the layer index
    // has nothing to read or write then, so this raises an error.
    const std::shared_ptr<Sensor> sensor = baseOf(record).sensor();
    if (!sensor)
        throw std::runtime_error("Null sensor");
    return *sensor;
}
// The index is stored on the sensor, not on the camera. Assigning it through one camera therefore
// changes it for all cameras that use the same sensor.
CORVANTIS_GETTER(getLayerIndex, PyCamera, return toPython(static_cast<std::int32_t>(sensorOf(record).layerIndex()));)
CORVANTIS_SETTER(setLayerIndex, PyCamera, std::int32_t index = 0; fromPython(value, index); sensorOf(record).setLayerIndex(index);)

// A covariance never estimated is all zeros: scripts read None for it.
template <matrix3x3<double> (CameraBase::*Covariance)() const>
PyObject* getCovariance(PyObject* object, void*) {
    // The template argument names the CameraBase method to call, so one body serves both the
    // rotation and the location covariance in the table below.
    return pythonGuardObject([&]() -> PyObject* {
        const matrix3x3<double> covariance = (baseOf(python::self<PyCamera>(object)).*Covariance)();
        // Stays true only while all nine elements compare equal to zero. A single element of 1e-12
        // is enough for the matrix to be returned, and so is a NaN, which equals nothing.
        bool zero = true;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                zero = zero && covariance(r, c) == 0.0;
        if (zero)
            Py_RETURN_NONE;
        return toPython(covariance);
    });
}

// A camera labelled IMG_0001 prints as <Camera 'IMG_0001'>. The label comes through baseOf, so
// printing an empty record raises null_camera like any other access.
PyObject* cameraRepr(PyObject* object) {
    return pythonGuardObject([&] { return toPython("<Camera '" + baseOf(python::self<PyCamera>(object)).label() + "'>"); });
}

// Attributes with a null setter cannot be assigned, yet reference and meta can still be changed
// through the objects they return, which write back to the camera. Calibration works the other
// way: a script must assign the changed copy back. The table must outlive the type, which keeps
// pointers into it, and ends at the null row.
PyGetSetDef cameraProperties[] = {
    {"label", getLabel, setLabel, "Camera label.\n\n:type: str", nullptr},
    {"key", getKey, nullptr, "Camera identifier.\n\n:type: int", nullptr},
    {"enabled", getEnabled, setEnabled, "Enables/disables the photo.\n\n:type: bool", nullptr},
    {"selected", getSelected, setSelected, "Selects/deselects the photo.\n\n:type: bool", nullptr},
    {"width", getWidth, nullptr, "Image width.\n\n:type: int", nullptr},
    {"height", getHeight, nullptr, "Image height.\n\n:type: int", nullptr},
    {"orientation", getOrientation, setOrientation, "Image orientation (1 - normal, 6 - 90 degree, 3 - 180 degree, 8 - 270 degree).\n\n:type: int", nullptr},
    {"calibration", getCalibration, setCalibration, "Adjusted camera calibration including photo-invariant parameters.\n\n:type: Corvantis.Calibration", nullptr},
    {"chunk", getChunk, nullptr, "Chunk the camera belongs to.\n\n:type: Corvantis.Chunk", nullptr},
    {"transform", getTransform, setTransform, "4x4 matrix specifying camera location in the chunk coordinate system.\n\n:type: Corvantis.Matrix", nullptr},
    {"center", getCenter, nullptr, "Camera station coordinates for the photo in the chunk coordinate system.\n\n:type: Corvantis.Vector", nullptr},
    {"sensor", getSensor, setSensor, "Camera sensor.\n\n:type: Corvantis.Sensor", nullptr},
    {"photo", getPhoto, nullptr, "Camera photo.\n\n:type: Corvantis.Photo", nullptr},
    {"reference", getReference, nullptr, "Camera reference data.\n\n:type: Corvantis.Camera.Reference", nullptr},
    {"type", getType, setType, "Camera type.\n\n:type: Corvantis.Camera.Type", nullptr},
    {"group", getGroup, setGroup, "Camera group.\n\n:type: Corvantis.CameraGroup", nullptr},
    {"component", getComponent, setComponent, "Camera component.\n\n:type: Corvantis.Component", nullptr},
    {"layer_index", getLayerIndex, setLayerIndex, "Camera layer index.\n\n:type: int", nullptr},
    {"rotation_covariance", getCovariance<&CameraBase::rotationCovariance>, nullptr,
     "Camera rotation covariance.\n\n:type: Corvantis.Matrix", nullptr},
    {"location_covariance", getCovariance<&CameraBase::locationCovariance>, nullptr,
     "Camera location covariance.\n\n:type: Corvantis.Matrix", nullptr},
    {"shutter", getShutter, setShutter, "Camera shutter parameters.\n\n:type: Corvantis.Shutter", nullptr},
    {"meta", getMeta, nullptr, "Camera meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Photo ----

Photo& photoOf(PyPhoto& record) {
    // The record holds the camera, not the photo, and the photo is looked up on each access. A
    // Photo object kept by a script therefore follows the camera if its photo is replaced, and
    // raises null_photo if the camera has none.
    const std::shared_ptr<Photo> photo = record.camera ? record.camera->photo() : nullptr;
    if (!photo)
        throw null_photo();
    // As with baseOf, the reference does not own the photo and should not be kept beyond the
    // current call.
    return *photo;
}

// The path is converted to a local string before the photo is looked up for writing. The layer has
// no setter, so scripts can only read it.
CORVANTIS_GETTER(getPhotoPath, PyPhoto, return toPython(photoOf(record).path());)
CORVANTIS_SETTER(setPhotoPath, PyPhoto, std::string path; fromPython(value, path); photoOf(record).setPath(path);)
CORVANTIS_GETTER(getPhotoLayer, PyPhoto, return toPython(static_cast<std::uint64_t>(photoOf(record).layer()));)

CORVANTIS_GETTER(getPhotoMeta, PyPhoto, {
    photoOf(record);
    const std::shared_ptr<Camera> camera = record.camera;
    return python::boundMetaData(
        [camera] {
            // The closure captures the camera and asks for its photo anew, because the metadata
            // object may be used long after getPhotoMeta made its own check. A photo removed in
            // between gives null_photo here.
            const auto photo = camera->photo();
            if (!photo)
                throw null_photo();
            return photo->meta();
        },
        [camera](const MetaData& meta) {
            // Writing looks the photo up again as well, so new metadata goes to the photo the
            // camera has at that moment, not to the one it had when the object was created.
            const auto photo = camera->photo();
            if (!photo)
                throw null_photo();
            photo->setMeta(meta);
        });
})

PyGetSetDef photoProperties[] = {
    {"path", getPhotoPath, setPhotoPath, "Path to the image file.\n\n:type: str", nullptr},
    {"layer", getPhotoLayer, nullptr, "Layer index in the image file.\n\n:type: int", nullptr},
    {"meta", getPhotoMeta, nullptr, "Frame meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Camera.Reference: every change reaches the camera at once ----

template <vector3<double> CameraBase::Reference::*Value, bool CameraBase::Reference::*Present>
PyObject* getReferenceVector(PyObject* object, void*) {
    // Passes false to access because nothing is changed. The presence flag decides the result:
    // when it is off the script reads None, whatever numbers the vector field still holds.
    return pythonGuardObject([&] {
        return python::self<PyCameraReference>(object).access(false, [](CameraBase::Reference& reference) -> PyObject* {
            if (!(reference.*Present))
                Py_RETURN_NONE;
            return toPython(reference.*Value);
        });
    });
}

// One body serves the four vector attributes; the template arguments name the vector and the flag
// that says whether it is set. The pair must match the one given to the getter, or a script would
// read back something other than what it assigned.
template <vector3<double> CameraBase::Reference::*Value, bool CameraBase::Reference::*Present>
int setReferenceVector(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // The value is read whole before anything changes: a bad vector writes nothing.
        vector3<double> vector{};
        // None means absent and skips both the conversion and the finite check, leaving only the
        // flag to be cleared.
        const bool present = !isNone(value);
        if (present)
            fromPython(value, vector);
        // A NaN would be saved and poison every referencing step that reads it.
        if (present && !(std::isfinite(vector[0]) && std::isfinite(vector[1]) && std::isfinite(vector[2])))
            throw python_value_error("value is not a number");
        // The flag and the vector change in one access, so they reach the camera together. With
        // None only the flag changes: a location of (10, 20, 5) stays in the field, but the getter
        // returns None until a new vector is assigned.
        python::self<PyCameraReference>(object).access(true, [&](CameraBase::Reference& reference) {
            reference.*Present = present;
            if (present)
                reference.*Value = vector;
        });
        return 0;
    });
}

template <bool CameraBase::Reference::*Flag>
PyObject* getReferenceFlag(PyObject* object, void*) {
    // The enabled flags are plain booleans with no presence flag beside them, so the getter always
    // gives True or False and never None.
    return pythonGuardObject([&] {
        return python::self<PyCameraReference>(object).access(false, [](CameraBase::Reference& reference) {
            return toPython(reference.*Flag);
        });
    });
}

// Follows the order of the vector setter: refuse deletion, convert the value, then write through
// access.
template <bool CameraBase::Reference::*Flag>
int setReferenceFlag(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // Converted outside the access below, so a value that cannot be converted fails before the
        // reference is opened for writing.
        bool flag = false;
        fromPython(value, flag);
        // Passing true marks the access as a change, in contrast to the getter's false, and only
        // the named flag is altered in the reference.
        python::self<PyCameraReference>(object).access(true, [&](CameraBase::Reference& reference) { reference.*Flag = flag; });
        return 0;
    });
}

using Reference = CameraBase::Reference;

// Each vector has its own presence flag, so a location can be set while its accuracy reads None.
// The enabled flags are separate again: assigning None to location does not switch
// location_enabled off. Getter and setter of a row must name the same fields.
PyGetSetDef referenceProperties[] = {
    {"location", getReferenceVector<&Reference::location, &Reference::hasLocation>,
     setReferenceVector<&Reference::location, &Reference::hasLocation>, "Camera coordinates.\n\n:type: Corvantis.Vector", nullptr},
    {"location_accuracy", getReferenceVector<&Reference::locationAccuracy, &Reference::hasLocationAccuracy>,
     setReferenceVector<&Reference::locationAccuracy, &Reference::hasLocationAccuracy>,
     "Camera location accuracy.\n\n:type: Corvantis.Vector", nullptr},
    {"rotation", getReferenceVector<&Reference::rotation, &Reference::hasRotation>,
     setReferenceVector<&Reference::rotation, &Reference::hasRotation>, "Camera rotation angles.\n\n:type: Corvantis.Vector", nullptr},
    {"rotation_accuracy", getReferenceVector<&Reference::rotationAccuracy, &Reference::hasRotationAccuracy>,
     setReferenceVector<&Reference::rotationAccuracy, &Reference::hasRotationAccuracy>,
     "Camera rotation accuracy.\n\n:type: Corvantis.Vector", nullptr},
    {"location_enabled", getReferenceFlag<&Reference::locationEnabled>, setReferenceFlag<&Reference::locationEnabled>,
     "Location enabled flag.\n\n:type: bool", nullptr},
    {"rotation_enabled", getReferenceFlag<&Reference::rotationEnabled>, setReferenceFlag<&Reference::rotationEnabled>,
     "Rotation enabled flag.\n\n:type: bool", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type slots need the address of an ordinary function, so these small wrappers pass the object
// on to the shared deallocation for its payload class.
void referenceDealloc(PyObject* object) { PythonClass<PyCameraReference>::deallocSlot(object); }

void cameraDealloc(PyObject* object) { PythonClass<PyCamera>::deallocSlot(object); }
void photoDealloc(PyObject* object) { PythonClass<PyPhoto>::deallocSlot(object); }

}  // namespace

// Scripts cannot create a Camera, as Py_tp_new rejects it; instances come from wrapCamera. Since
// each call there makes a new Python object, comparison and hashing go by the camera held inside,
// so two wrappers of one camera are equal and find each other in a set or dict. Both slots must
// use the same member, because Python requires equal objects to have equal hashes.
PyType_Slot PyCamera::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&cameraDealloc)},
    {Py_tp_doc, const_cast<char*>("Camera instance")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, cameraProperties},
    {Py_tp_richcompare, reinterpret_cast<void*>(&python::identityCompare<PyCamera, &PyCamera::camera>)},
    {Py_tp_hash, reinterpret_cast<void*>(&python::identityHash<PyCamera, &PyCamera::camera>)},
    {Py_tp_repr, reinterpret_cast<void*>(&cameraRepr)},
    {0, nullptr},
};

// There is no comparison slot here, so Python's default identity applies. As getPhoto builds a new
// object on each read, camera.photo == camera.photo is False; compare the paths or the cameras
// instead.
PyType_Slot PyPhoto::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&photoDealloc)},
    {Py_tp_doc, const_cast<char*>("Photo instance")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, photoProperties},
    {0, nullptr},
};

// Instances come from getReference, which supplies the load and store functions that tie the
// object to one camera. An object created by a script would have neither, hence the rejected
// constructor.
PyType_Slot PyCameraReference::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&referenceDealloc)},
    {Py_tp_doc, const_cast<char*>("Camera reference data.")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, referenceProperties},
    {0, nullptr},
};

namespace python {

// The new object shares ownership, so the camera stays alive as long as a script holds it, even
// after removal from its chunk. A null pointer is not refused here: it shows up as null_camera
// when a property is read.
PyObject* wrapCamera(const std::shared_ptr<Camera>& camera) {
    auto payload = std::make_unique<PyCamera>();
    payload->camera = camera;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
