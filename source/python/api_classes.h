#pragma once

// The payloads of the scripting classes of the project document that the converters do not read: documents,
// sensors, photos, tie points, metadata and calibrations, and the small helpers every accessor of these
// classes shares.

#include "camera/calibration.h"
#include "core/variant.h"
#include "camera/rolling_shutter.h"
#include "document/camera_base.h"
#include "document/color_transform.h"
#include "document/transform.h"
#include "geom/oriented_bbox.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "image/metadata/meta_data.h"
#include "python/python_class.h"
#include "python/python_converters.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class AbstractTask;
class Camera;
class Chunk;
class CameraGroup;
class MarkerGroup;
class CameraTrack;
class Frame;
class Sensor;
class Workspace;

class PyDocument : public PythonClass<PyDocument> {
public:
    std::shared_ptr<Workspace> document;
    static PyType_Slot typeSlots[];
    PyObject* repr();
};

class PySensor : public PythonClass<PySensor> {
public:
    std::shared_ptr<Sensor> sensor;
    static PyType_Slot typeSlots[];
};

// The photo of one camera: reads and writes go through the camera, so that a replaced photo is seen.
class PyPhoto : public PythonClass<PyPhoto> {
public:
    std::shared_ptr<Camera> camera;
    static PyType_Slot typeSlots[];
};

// The tie points of one frame.
class PyTiePoints : public PythonClass<PyTiePoints> {
public:
    std::shared_ptr<TiePoints> tiePoints;
    std::shared_ptr<Frame> frame;
    static PyType_Slot typeSlots[];
};

// A buffer of tie point records. Bound buffers (`owner` set, or `readOnly`) share a cloud's live set: their
// length is fixed, while element edits go straight into the cloud. Free buffers (made by scripts or by
// copy()) own their set and can be resized; assigning one to a cloud binds it.
class PyTiePointList : public PythonClass<PyTiePointList> {
public:
    // The cloud the buffer is bound to; null for a free buffer.
    std::shared_ptr<TiePoints> tiePoints;
    TiePoints::PointsPtr points;
    static PyType_Slot typeSlots[];
};

class PyTrackList : public PythonClass<PyTrackList> {
public:
    TiePoints::TracksPtr tracks;
    // The cloud whose live set `tracks` is (edits mark it modified); null when free or unknown.
    std::shared_ptr<TiePoints> owner;
    bool readOnly = false;
    static PyType_Slot typeSlots[];
};

class PyTrack : public PythonClass<PyTrack> {
public:
    TiePoints::TracksPtr tracks;
    std::size_t index = 0;
    std::shared_ptr<TiePoints> owner;
    static PyType_Slot typeSlots[];
};

// The projections of a tie point set, indexed by camera.
class PyTiePointCameras : public PythonClass<PyTiePointCameras> {
public:
    std::shared_ptr<TiePoints> tiePoints;
    static PyType_Slot typeSlots[];
};

class PyProjectionList : public PythonClass<PyProjectionList> {
public:
    TiePoints::ProjectionsPtr projections;
    std::shared_ptr<TiePoints> owner;
    bool readOnly = false;
    static PyType_Slot typeSlots[];
};

class PyProjection : public PythonClass<PyProjection> {
public:
    TiePoints::ProjectionsPtr projections;
    std::size_t index = 0;
    std::shared_ptr<TiePoints> owner;
    static PyType_Slot typeSlots[];
};

class PyTiePoint : public PythonClass<PyTiePoint> {
public:
    TiePoints::PointsPtr points;
    std::size_t index = 0;
    // The cloud whose live set `points` is; null for a point of a free list.
    std::shared_ptr<TiePoints> owner;
    static PyType_Slot typeSlots[];
};

class PyCameraReference : public PythonDataClass<PyCameraReference, CameraBase::Reference> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyMetaData : public PythonDataClass<PyMetaData, MetaData> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyCalibration : public PythonDataClass<PyCalibration, Calibration> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyChunkTransform : public PythonDataClass<PyChunkTransform, Transform> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyRegion : public PythonDataClass<PyRegion, oriented_bbox3<double>> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyCirTransform : public PythonDataClass<PyCirTransform, CirCalibration> {
public:
    using PythonDataClass::PythonDataClass;
    // The chunk whose orthomosaic `calibrate` reads; empty for a free value.
    std::shared_ptr<Chunk> chunk;
    static PyType_Slot typeSlots[];
};

class PyMarkerGroup : public PythonClass<PyMarkerGroup> {
public:
    std::shared_ptr<MarkerGroup> group;
    static PyType_Slot typeSlots[];
};

// The track sits in `group` so that the chunk object slots of the group classes serve it too.
class PyCameraTrack : public PythonClass<PyCameraTrack> {
public:
    std::shared_ptr<CameraTrack> group;
    static PyType_Slot typeSlots[];
};

class PyCameraGroup : public PythonClass<PyCameraGroup> {
public:
    std::shared_ptr<CameraGroup> group;
    static PyType_Slot typeSlots[];
};

// Makes `TiePoints.Filter` (its payload holds a cleaning task, so the class lives with it).
bool registerTiePointsFilter(const char* name, PyObject* owner);

// One geodetic grid, shared with the list it was read from.
class PyGeoid : public PythonClass<PyGeoid> {
public:
    std::shared_ptr<class GeodeticGrid> grid;
    static PyType_Slot typeSlots[];
};

class PyVignetting : public PythonDataClass<PyVignetting, Vignetting::ChannelTransform> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PySensorReference : public PythonDataClass<PySensorReference, Sensor::Reference> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyShutter : public PythonDataClass<PyShutter, RollingShutter> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

namespace python {

// The payload of `self` of the class T, or python_type_error "invalid object".
template <class T>
T& self(PyObject* object) {
    T* payload = T::payload(object);
    if (!payload)
        throw python_type_error("invalid object");
    return *payload;
}

// A new Python object of the class for the payload; throws when the interpreter cannot make it.
template <class T>
PyObject* wrapOrThrow(std::unique_ptr<T> payload) {
    PyObject* object = PythonClass<T>::wrap(std::move(payload));
    if (!object)
        throwPendingPythonError();
    return object;
}

// Rich comparison of two handles by the object they hold: equal when it is the same object, and ordered
// by address so that handles sort consistently within one run.
inline PyObject* compareByIdentity(const void* x, const void* y, int op) {
    const std::less<const void*> before;
    switch (op) {
        case Py_EQ: return toPython(x == y);
        case Py_NE: return toPython(x != y);
        case Py_LT: return toPython(before(x, y));
        case Py_LE: return toPython(!before(y, x));
        case Py_GT: return toPython(before(y, x));
        default: return toPython(!before(x, y));
    }
}

// The "expected  Corvantis.X object" failure of an argument of another class.
[[noreturn]] void throwExpected(PyTypeObject* type);

// Bound metadata: reads and writes go to the owner at once.
PyObject* boundMetaData(std::function<MetaData()> load, std::function<void(const MetaData&)> store);
// A new list of Geoid objects, one per grid that came from a file, in order.
PyObject* wrapGeoids(const std::vector<std::shared_ptr<class GeodeticGrid>>& grids);
// A new list of Vignetting objects, one bound to each band of the sensor's vignetting.
PyObject* boundVignetting(const std::shared_ptr<Sensor>& sensor);
// The band records of a sequence of Vignetting objects, each read from its owner first.
std::vector<Vignetting::ChannelTransform> vignettingBands(PyObject* sequence);
// A new Sensor.Reference bound to the sensor's reference record.
PyObject* boundSensorReference(const std::shared_ptr<Sensor>& sensor);
// A new Shutter bound to the camera's rolling-shutter motion, or None while the camera has none.
PyObject* boundShutter(const std::shared_ptr<CameraBase>& camera);

// Runs a task on a chunk, a frame or a document from a script: "Progress is not a callable" when the
// progress object is given but cannot be called, then the header line on standard output, then the run with
// the interpreter lock released and the progress callable called with the percentage.
void applyTaskToChunk(AbstractTask& task, const std::shared_ptr<class Chunk>& chunk, PyObject* progress);
void applyTaskToFrame(AbstractTask& task, const std::shared_ptr<Frame>& frame, PyObject* progress);
void applyTaskToDocument(AbstractTask& task, const std::shared_ptr<Workspace>& document, PyObject* progress);

// Binds the positional and keyword arguments of a call to the task's parameters (names in published order,
// then "progress"); the progress object, when one was given, goes to the slot.
void bindTaskArguments(PyObject* args, PyObject* kwargs, AbstractTask& task, PyObject*& progress);

// Converts the value to the type of the name's value in `hints` and stores it in `values`: NameError
// "Invalid argument name: " for a name without a hint, ValueError "Invalid argument value: " for a value that
// does not convert.
void setTaskArgument(std::map<std::string, Variant>& values, const std::map<std::string, Variant>& hints,
                     const std::string& name, PyObject* value);

// New scripting objects for document objects.
PyObject* wrapChunk(const std::shared_ptr<class Chunk>& chunk);
PyObject* wrapCamera(const std::shared_ptr<Camera>& camera);
PyObject* wrapSensor(const std::shared_ptr<Sensor>& sensor);
PyObject* wrapCameraGroup(const std::shared_ptr<CameraGroup>& group);
PyObject* wrapMarkerGroup(const std::shared_ptr<MarkerGroup>& group);
PyObject* wrapCameraTrack(const std::shared_ptr<CameraTrack>& track);
PyObject* wrapDocument(const std::shared_ptr<Workspace>& document);

// Equality and hash of the objects that stand for one document object: the same object, the same answer.
template <class Payload, auto Member>
PyObject* identityCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        Payload* left = Payload::payload(a);
        Payload* right = Payload::payload(b);
        if (!left || !right || (op != Py_EQ && op != Py_NE))
            Py_RETURN_NOTIMPLEMENTED;
        return toPython(((left->*Member) == (right->*Member)) == (op == Py_EQ));
    });
}

template <class Payload, auto Member>
Py_hash_t identityHash(PyObject* object) {
    return pythonGuard<Py_hash_t>(-1, [&] {
        const auto hash = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>((self<Payload>(object).*Member).get()));
        return hash == -1 ? Py_hash_t(-2) : hash;
    });
}

}  // namespace python

// Accessor bodies of the classes above: `record` is the payload of `self`; a body returns a new reference
// (getters) or nothing (setters, which also refuse deletion).
#define CORVANTIS_GETTER(function, Payload, ...)                    \
    PyObject* function(PyObject* object, void*) {                   \
        return pythonGuardObject([&]() -> PyObject* {               \
            Payload& record = python::self<Payload>(object);        \
            (void)record;                                           \
            __VA_ARGS__                                             \
        });                                                         \
    }
#define CORVANTIS_SETTER(function, Payload, ...)                    \
    int function(PyObject* object, PyObject* value, void*) {        \
        return pythonGuardStatus([&] {                              \
            Payload& record = python::self<Payload>(object);        \
            if (!value)                                             \
                throw python_type_error("can't delete attribute");  \
            __VA_ARGS__                                             \
            return 0;                                               \
        });                                                         \
    }
