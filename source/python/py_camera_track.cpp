// The `CameraTrack` class: an animation path through keyframe cameras of a chunk.

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "python/api_classes.h"
#include "python/py_group_slots.h"
#include "python/scripting_payloads.h"

namespace {

// Exposes camera tracks to Python: the identity slots come from GroupSlots, and the path's own
// attributes are converted here. Getters and setters reach the track through trackOf, convert the
// value, and run inside a guard that turns C++ exceptions into a Python error. Keyframes are kept
// by the track as camera keys, so reading them also needs the track's chunk and that chunk's
// active frame, where the keys are looked up. Meta data is returned as an object bound to the
// track rather than as a plain copy.
constexpr char kName[] = "CameraTrack";
constexpr char kNull[] = "Null camera track";
using Slots = python::GroupSlots<PyCameraTrack, kName, kNull>;

CameraTrack& trackOf(PyObject* object) { return Slots::of(object); }

// Raises when the track has no chunk instead of returning null, so the callers can use the result
// without a test of their own.
std::shared_ptr<Chunk> chunkOfTrack(PyObject* object) {
    const std::shared_ptr<Chunk> chunk = trackOf(object).chunk();
    if (!chunk)
        throw null_chunk();
    return chunk;
}

// One getter and setter for a double attribute, chosen by member pointers at compile time. Each
// instance is a plain function, which is what PyGetSetDef can store; for example, duration and
// setDuration give the `duration` pair.
template <double (CameraTrack::*Get)() const, void (CameraTrack::*Set)(double)>
struct NumberAttribute {
    static PyObject* get(PyObject* object, void*) {
        return pythonGuardObject([&] { return toPython((trackOf(object).*Get)()); });
    }
    static int set(PyObject* object, PyObject* value, void*) {
        return pythonGuardStatus([&] {
            // A null value means the script ran `del` on the attribute; fromPython must not be
            // reached with it.
            if (!value)
                throw python_type_error("can't delete attribute");
            double number = 0;
            fromPython(value, number);
            (trackOf(object).*Set)(number);
            return 0;
        });
    }
};

PyObject* getLoop(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(trackOf(object).loop()); });
}
int setLoop(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        bool loop = false;
        fromPython(value, loop);
        trackOf(object).setLoop(loop);
        return 0;
    });
}

PyObject* getSmooth(PyObject* object, void*) {
    // The track keeps a kind of interpolation, not a flag: BSpline reads as True and any other
    // kind as False. setSmooth writes BSpline or Linear.
    return pythonGuardObject([&] { return toPython(trackOf(object).interpolation() == CameraTrack::BSpline); });
}
int setSmooth(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        bool smooth = false;
        fromPython(value, smooth);
        trackOf(object).setInterpolation(smooth ? CameraTrack::BSpline : CameraTrack::Linear);
        return 0;
    });
}

// The cameras of the chunk's active frame, in track order.
PyObject* getKeyframes(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        const KeyList keys = trackOf(object).keyframes();
        const std::shared_ptr<Frame> frame = chunkOfTrack(object)->frame();
        // Keys can be resolved only within a frame, so without one the getter raises rather than
        // returning an empty list.
        if (!frame)
            throw null_frame();
        python::Ref list(PyList_New(0));
        if (!list)
            return nullptr;
        for (const auto key : keys) {
            // One key without a camera in this frame fails the whole read; the half-filled list is
            // released by its Ref during unwinding.
            const std::shared_ptr<Camera> camera = frame->camera(key);
            if (!camera)
                throw null_camera();
            python::Ref item(python::wrapCamera(camera));
            // PyList_Append takes a reference of its own, so item can drop its reference at the
            // end of each round.
            if (!item || PyList_Append(list.get(), item.get()) != 0)
                return nullptr;
        }
        return list.release();
    });
}
int setKeyframes(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        std::vector<std::shared_ptr<Camera>> cameras;
        fromPython(value, cameras);
        // Keys are gathered in full before the track is touched, so a null camera leaves the old
        // keyframes in place. Nothing here sorts or drops repeats: cameras with keys 4, 7, 4 store
        // 4, 7, 4.
        KeyList keys;
        for (const std::shared_ptr<Camera>& camera : cameras) {
            if (!camera)
                throw null_camera();
            keys.push_back(camera->key());
        }
        trackOf(object).setKeyframes(keys);
        return 0;
    });
}

PyObject* getTrackMeta(PyObject* object, void*) {
    return pythonGuardObject([&] {
        // The shared pointer is copied so that the two lambdas below can own it: the meta object
        // then keeps working after the Python track object is gone.
        const std::shared_ptr<CameraTrack> track = python::self<PyCameraTrack>(object).group;
        // The result is not needed; the call goes through Slots::of before the lambdas, which use
        // track without testing it.
        trackOf(object);
        return python::boundMetaData([track] { return track->meta(); }, [track](const MetaData& meta) { track->setMeta(meta); });
    });
}
int setTrackMeta(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        PyMetaData* meta = PyMetaData::payload(value);
        if (!meta)
            python::throwExpected(PyMetaData::typeObject);
        // The data is read only after pull, since a bound meta object works through callbacks and
        // not just through its own copy.
        meta->pull();
        trackOf(object).setMeta(meta->data);
        return 0;
    });
}

PyObject* getTrackChunk(PyObject* object, void*) {
    return pythonGuardObject([&] { return python::wrapChunk(chunkOfTrack(object)); });
}

// The linear path whatever `smooth` says, as the track itself evaluates it.
PyObject* interpolate(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        double time = 0;
        // On a wrong argument PyArg_ParseTuple has already set the Python error, so a null return
        // is enough.
        if (!PyArg_ParseTuple(args, "d:interpolate", &time))
            return nullptr;
        return toPython(trackOf(object).transformAt(time));
    });
}

PyGetSetDef properties[] = {
    {"key", &Slots::getKey, nullptr, "Camera track identifier.\n\n:type: int", nullptr},
    {"label", &Slots::getLabel, &Slots::setLabel, "Animation label.\n\n:type: str", nullptr},
    {"selected", &Slots::getSelected, &Slots::setSelected, "Current selection state.\n\n:type: bool", nullptr},
    {"duration", &NumberAttribute<&CameraTrack::duration, &CameraTrack::setDuration>::get,
     &NumberAttribute<&CameraTrack::duration, &CameraTrack::setDuration>::set, "Animation duration.\n\n:type: float", nullptr},
    {"field_of_view", &NumberAttribute<&CameraTrack::fieldOfView, &CameraTrack::setFieldOfView>::get,
     &NumberAttribute<&CameraTrack::fieldOfView, &CameraTrack::setFieldOfView>::set,
     "Vertical field of view in degrees.\n\n:type: float", nullptr},
    {"keyframes", getKeyframes, setKeyframes, "Camera track keyframes.\n\n:type: list[Corvantis.Camera]", nullptr},
    {"meta", getTrackMeta, setTrackMeta, "Camera track meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"smooth", getSmooth, setSmooth, "Smooth path.\n\n:type: bool", nullptr},
    {"loop", getLoop, setLoop, "Loop track.\n\n:type: bool", nullptr},
    {"chunk", getTrackChunk, nullptr, "Chunk the camera track belongs to.\n\n:type: Corvantis.Chunk", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"interpolate", reinterpret_cast<PyCFunction>(&interpolate), METH_VARARGS,
     "interpolate(time)\n\nGet animation camera transform matrix.\n\n:arg time: Animation time point.\n:type time: float\n"
     ":return: Interpolated camera transformation matrix in chunk coordinate system.\n:rtype: Corvantis.Matrix\n"},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyCameraTrack>::deallocSlot(object); }

}  // namespace

// Instances come from wrapCameraTrack; calling the class from a script leads to
// rejectInstantiation instead.
PyType_Slot PyCameraTrack::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Camera track.")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {Py_tp_repr, reinterpret_cast<void*>(&Slots::repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&Slots::hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&Slots::compare)},
    {Py_nb_int, reinterpret_cast<void*>(&Slots::toInt)},
    {0, nullptr},
};

namespace python {

PyObject* wrapCameraTrack(const std::shared_ptr<CameraTrack>& track) { return wrapGroupObject<PyCameraTrack>(track); }

}  // namespace python
