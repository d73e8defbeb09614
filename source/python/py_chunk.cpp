// The `Chunk` class: the chunk's own attributes, its cameras, sensors and tie points. Its processing methods
// are generated from the tasks when the module is made.

#include "document/camera.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/component.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_group.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/python_enum.h"
#include "python/scripting_payloads.h"

#include <cmath>

namespace {

// Exposes a chunk to Python through PyChunk records, which hold a chunk, a frame and a flag that
// marks the record as standing for that frame. Chunk-wide attributes go through chunkOf, which
// raises on a null chunk, while cameras, markers and tie points are read from the record's frame.
// Transform, region, coordinate systems, CIR calibration and meta data are returned as bound
// objects whose load and store callbacks share ownership of the chunk, so they stay usable after
// the Python chunk object is gone. Setters convert and check the Python value before they change
// the chunk. Lists are built afresh on each read, so editing one does not alter the chunk.
template <class List, class Wrap>
PyObject* listOf(const List& items, Wrap wrap) {
    python::Ref list(PyList_New(0));
    if (!list)
        return nullptr;
    for (const auto& item : items) {
        python::Ref element(wrap(item));
        if (!element || PyList_Append(list.get(), element.get()) != 0)
            return nullptr;
    }
    return list.release();
}

// The reference is good only while the record holds its pointer. Callbacks that outlive the call
// therefore capture the shared pointer, not this reference.
Chunk& chunkOf(PyChunk& record) {
    if (!record.chunk)
        throw null_chunk();
    return *record.chunk;
}

// The accessor macros supply `record` to the bodies and, for setters, `value`. Values are
// converted into a local first, then handed to the chunk.
CORVANTIS_GETTER(getLabel, PyChunk, return toPython(chunkOf(record).label());)
CORVANTIS_SETTER(setLabel, PyChunk, std::string label; fromPython(value, label); chunkOf(record).setLabel(label);)
// A frame-bound object stands for its frame.
CORVANTIS_GETTER(getKey, PyChunk, {
    if (record.flag && record.frame)
        return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(record.frame->key()));
    return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(chunkOf(record).key()));
})
CORVANTIS_GETTER(getSelected, PyChunk, return toPython(chunkOf(record).selected());)
CORVANTIS_SETTER(setSelected, PyChunk, bool selected = false; fromPython(value, selected); chunkOf(record).setSelected(selected);)
CORVANTIS_GETTER(getModified, PyChunk, {
    if (record.flag && record.frame)
        return toPython(record.frame->isModified());
    return toPython(chunkOf(record).isModified(true));
})

CORVANTIS_GETTER(getFrame, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    const std::shared_ptr<Frame> frame = chunkOf(record).frame();
    if (!frame)
        throw null_frame();
    auto payload = std::make_unique<PyChunk>();
    payload->chunk = chunk;
    payload->frame = frame;
    payload->flag = true;
    return python::wrapOrThrow(std::move(payload));
})

// An index outside the frame list changes nothing.
CORVANTIS_SETTER(setFrame, PyChunk, {
    std::int32_t index = 0;
    fromPython(value, index);
    Chunk& chunk = chunkOf(record);
    if (index >= 0 && static_cast<std::size_t>(index) < chunk.frames().size())
        chunk.setActiveFrameIndex(static_cast<std::size_t>(index));
})

CoordinateSystem coordinateSystemOf(PyObject* value) {
    // With no registered type object the payload lookup is skipped and the value is refused like
    // one of a wrong type.
    PyCoordinateSystem* crs = PyCoordinateSystem::typeObject ? PyCoordinateSystem::payload(value) : nullptr;
    // The pointer is used right after this test, so the code relies on throwExpected not
    // returning. The other setters that unwrap a payload rely on it too.
    if (!crs)
        python::throwExpected(PyCoordinateSystem::typeObject);
    // The order matters: pull first, then data. A system obtained from a chunk carries a load
    // callback besides its copy, and setTransform, setRegion and setCirTransform treat their bound
    // values in the same order.
    crs->pull();
    return crs->data;
}

// Builds a system object that is tied to its source by two callbacks. They are kept in the Python
// object, so they must own whatever they use; the callers capture a shared pointer to the chunk by
// value.
PyObject* boundCoordinateSystem(std::function<CoordinateSystem()> load, std::function<void(const CoordinateSystem&)> store) {
    // The first copy has to be loaded before the next line moves `load` away, as a moved-from
    // std::function must not be called.
    auto payload = std::make_unique<PyCoordinateSystem>(load());
    payload->load = std::move(load);
    payload->store = std::move(store);
    return python::wrapOrThrow(std::move(payload));
}

// An invalid system reads as None, but writing None is not its inverse: setCrs turns None into a
// system initialised as "LOCAL". The getter's chunkOf call also makes sure the captured chunk is
// not null before the callbacks are made.
CORVANTIS_GETTER(getCrs, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    if (!chunkOf(record).crs().isValid())
        Py_RETURN_NONE;
    return boundCoordinateSystem([chunk] { return chunk->crs(); },
                                 [chunk](const CoordinateSystem& crs) { chunk->setCrs(crs, CoordinateSystem()); });
})
CORVANTIS_SETTER(setCrs, PyChunk, {
    CoordinateSystem crs;
    if (isNone(value))
        crs.init("LOCAL");
    else
        crs = coordinateSystemOf(value);
    chunkOf(record).setCrs(crs, CoordinateSystem());
})

template <bool (Chunk::*Has)() const, CoordinateSystem (Chunk::*Get)() const, void (Chunk::*Set)(const CoordinateSystem&)>
PyObject* getReferenceCrs(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        const std::shared_ptr<Chunk> chunk = python::self<PyChunk>(object).chunk;
        // Tested here rather than through chunkOf because the lambdas need the shared pointer
        // itself.
        if (!chunk)
            throw null_chunk();
        // None tells the script that the chunk has no system of its own for this kind of
        // reference, instead of showing the one that serves in its place.
        if (!((*chunk).*Has)())
            Py_RETURN_NONE;
        // The pointer is dereferenced before the member pointer is applied because std::shared_ptr
        // has no ->* operator.
        return boundCoordinateSystem([chunk] { return ((*chunk).*Get)(); },
                                     [chunk](const CoordinateSystem& crs) { ((*chunk).*Set)(crs); });
    });
}

// None clears the chunk's own system, so the reference system serves again.
template <void (Chunk::*Set)(const CoordinateSystem&)>
int setReferenceCrs(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // Here None becomes an empty CoordinateSystem, unlike in setCrs, where it becomes a
        // "LOCAL" one.
        Chunk& chunk = chunkOf(python::self<PyChunk>(object));
        (chunk.*Set)(isNone(value) ? CoordinateSystem() : coordinateSystemOf(value));
        return 0;
    });
}

// No load or store is attached, so the result is a detached copy: changing it in a script does not
// reach the chunk, and the property table gives `world_crs` no setter.
CORVANTIS_GETTER(getWorldCrs, PyChunk, {
    const CoordinateSystem world = chunkOf(record).worldCrs();
    if (!world.isValid())
        Py_RETURN_NONE;
    return python::wrapOrThrow(std::make_unique<PyCoordinateSystem>(world));
})

CORVANTIS_GETTER(getEulerAngles, PyChunk, return scriptingEnum("EulerAngles").fromInt(chunkOf(record).eulerAngles());)
CORVANTIS_SETTER(setEulerAngles, PyChunk, chunkOf(record).setEulerAngles(scriptingEnum("EulerAngles").toInt(value));)
CORVANTIS_GETTER(getPrimaryChannel, PyChunk, return toPython(static_cast<std::int32_t>(chunkOf(record).primaryChannel()));)
CORVANTIS_SETTER(setPrimaryChannel, PyChunk, std::int32_t channel = 0; fromPython(value, channel); chunkOf(record).setPrimaryChannel(channel);)
// Scripts speak percent; the chunk keeps factors.
CORVANTIS_GETTER(getBrightness, PyChunk, return toPython(100.0 * chunkOf(record).imageBrightness());)
CORVANTIS_SETTER(setBrightness, PyChunk, double percent = 0; fromPython(value, percent); chunkOf(record).setImageBrightness(percent * 0.01);)
CORVANTIS_GETTER(getContrast, PyChunk, return toPython(100.0 * chunkOf(record).imageContrast());)
CORVANTIS_SETTER(setContrast, PyChunk, double percent = 0; fromPython(value, percent); chunkOf(record).setImageContrast(percent * 0.01);)

PyObject* wrapComponent(const std::shared_ptr<Component>& component) {
    // The payload shares ownership of the component, so the Python object stays valid even if the
    // chunk lets go of it.
    auto payload = std::make_unique<PyComponent>();
    payload->component = component;
    return python::wrapOrThrow(std::move(payload));
}

// `components` lists them all, while `component` is the active one, or None when the chunk reports
// none.
CORVANTIS_GETTER(getComponents, PyChunk, {
    python::Ref list(PyList_New(0));
    for (const std::shared_ptr<Component>& component : chunkOf(record).components()) {
        // The list keeps its own reference after the append; this one ends with the loop round,
        // also when the append fails.
        python::Ref item(wrapComponent(component));
        if (!item || PyList_Append(list.get(), item.get()) != 0)
            return nullptr;
    }
    return list.release();
})
CORVANTIS_GETTER(getComponent, PyChunk, {
    const std::shared_ptr<Component> component = chunkOf(record).component();
    if (!component)
        Py_RETURN_NONE;
    return wrapComponent(component);
})
CORVANTIS_SETTER(setComponent, PyChunk, {
    Chunk& chunk = chunkOf(record);
    if (isNone(value)) {
        // None is passed on as key -1, the same convention that setCameraTrack uses for the active
        // track.
        chunk.setActiveComponent(-1);
    } else {
        PyComponent* component = PyComponent::payload(value);
        // Both tests are needed: the first refuses objects of another type, the second a component
        // object whose pointer is empty and would be dereferenced below.
        if (!component || !component->component)
            python::throwExpected(PyComponent::typeObject);
        // The chunk is given the key, not the component object.
        chunk.setActiveComponent(component->component->key());
    }
})

CORVANTIS_GETTER(getMarkers, PyChunk, {
    if (!record.frame)
        throw null_frame();
    return listOf(record.frame->markers(), [](const std::shared_ptr<Marker>& marker) -> PyObject* {
        auto payload = std::make_unique<PyMarker>();
        payload->marker = marker;
        return python::wrapOrThrow(std::move(payload));
    });
})

// Accuracies are stored as given: the reference tools decide what a value means.
template <double ChunkAccuracy::*Member>
PyObject* getAccuracy(PyObject* object, void*) {
    // Member picks the field at compile time, so one template serves `marker_projection_accuracy`,
    // `scalebar_accuracy` and `tiepoint_accuracy`. The value returned is a copy of the field.
    return pythonGuardObject([&] { return toPython(chunkOf(python::self<PyChunk>(object)).accuracy().*Member); });
}

template <double ChunkAccuracy::*Member>
int setAccuracy(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        double number = 0;
        fromPython(value, number);
        // A NaN accuracy would weigh every observation of the next adjustment as NaN.
        if (!std::isfinite(number))
            throw python_value_error("value is not a number");
        // The chunk is looked up only once the number has passed, so a refused value changes
        // nothing. The test above also stops infinities, but zero and negative numbers go through:
        // -1 is stored as -1.
        Chunk& chunk = chunkOf(python::self<PyChunk>(object));
        // The chunk takes its accuracies as one struct, so the current one is read, changed in one
        // field and written back. Setting `tiepoint_accuracy` to 2 thus leaves `scalebar_accuracy`
        // as it was; a fresh struct here would reset the others.
        ChunkAccuracy accuracy = chunk.accuracy();
        accuracy.*Member = number;
        chunk.setAccuracy(accuracy);
        return 0;
    });
}

// The vector returned is not bound to the chunk. A script that edits one component has to assign
// the whole vector back for it to count.
template <vector3<double> ChunkAccuracy::*Member>
PyObject* getAccuracyVector(PyObject* object, void*) {
    return pythonGuardObject([&] { return toPython(chunkOf(python::self<PyChunk>(object)).accuracy().*Member); });
}

template <vector3<double> ChunkAccuracy::*Member>
int setAccuracyVector(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        vector3<double> vector;
        fromPython(value, vector);
        // A single bad component refuses the whole vector: (1, 2, NaN) stores neither the 1 nor
        // the 2.
        if (!(std::isfinite(vector[0]) && std::isfinite(vector[1]) && std::isfinite(vector[2])))
            throw python_value_error("value is not a number");
        Chunk& chunk = chunkOf(python::self<PyChunk>(object));
        // Read, change one field and write back, as setAccuracy does, to keep the other
        // accuracies.
        ChunkAccuracy accuracy = chunk.accuracy();
        accuracy.*Member = vector;
        chunk.setAccuracy(accuracy);
        return 0;
    });
}

// The products of later scripting classes: a chunk has none of them to offer yet.
PyObject* getNoProduct(PyObject* object, void*) {
    return pythonGuardObject([&]() -> PyObject* {
        // Called only for its exception: an object without a chunk raises here instead of
        // answering None.
        chunkOf(python::self<PyChunk>(object));
        Py_RETURN_NONE;
    });
}
CORVANTIS_GETTER(getEnabled, PyChunk, return toPython(chunkOf(record).enabled());)
CORVANTIS_SETTER(setEnabled, PyChunk, bool enabled = false; fromPython(value, enabled); chunkOf(record).setEnabled(enabled);)

CORVANTIS_GETTER(getCameras, PyChunk, {
    if (!record.frame)
        throw null_frame();
    return listOf(record.frame->cameras(), python::wrapCamera);
})

CORVANTIS_GETTER(getSensors, PyChunk, return listOf(chunkOf(record).sensorList(), python::wrapSensor);)

// One object per frame, each bound to its frame: frame-level methods run on that frame.
CORVANTIS_GETTER(getFrames, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    chunkOf(record);
    return listOf(chunk->frames(), [&chunk](const std::shared_ptr<Frame>& frame) -> PyObject* {
        // Capturing `chunk` by reference is enough in this lambda because listOf has finished with
        // it before getFrames returns. The callbacks of the bound objects outlive their getter and
        // have to capture by value.
        auto payload = std::make_unique<PyChunk>();
        payload->chunk = chunk;
        payload->frame = frame;
        // The flag together with the frame switches `key` and `modified` from the chunk to the
        // frame. For a frame with key 3 in a chunk with key 0, `key` gives 3 here, and would give
        // 0 without the flag.
        payload->flag = true;
        return python::wrapOrThrow(std::move(payload));
    });
})

PyObject* chunkAddSensor(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        // Stays null when the argument is omitted, as PyArg_ParseTuple leaves optional targets
        // untouched. The reference is borrowed from args and must not be released.
        PyObject* source = nullptr;
        if (!PyArg_ParseTuple(args, "|O", &source))
            return nullptr;
        Chunk& chunk = chunkOf(python::self<PyChunk>(object));
        std::shared_ptr<Sensor> copied;
        // An omitted source and an explicit None are treated alike: `copied` stays empty.
        if (source && !isNone(source)) {
            PySensor* sensor = PySensor::payload(source);
            // A source of the wrong type, or one with no sensor behind it, is refused before
            // addSensor runs, so a failed call adds no sensor.
            if (!sensor || !sensor->sensor)
                python::throwExpected(PySensor::typeObject);
            copied = sensor->sensor;
        }
        return python::wrapSensor(chunk.addSensor(copied));
    });
}

// Bound to the chunk: every access reads the transform in force and writes a change back at once.
CORVANTIS_GETTER(getTransform, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    chunkOf(record);
    auto payload = std::make_unique<PyChunkTransform>(chunk->transform());
    payload->load = [chunk] { return chunk->transform(); };
    payload->store = [chunk](const Transform& transform) { chunk->setTransform(transform); };
    return python::wrapOrThrow(std::move(payload));
})
CORVANTIS_SETTER(setTransform, PyChunk, {
    Chunk& chunk = chunkOf(record);
    if (isNone(value)) {
        // None is not an identity transform written from here; it is left to the chunk to reset
        // its own.
        chunk.resetTransform();
        // Leaves early, as None has no payload to unwrap and would be refused by the check below.
        return 0;
    }
    PyChunkTransform* transform = PyChunkTransform::payload(value);
    if (!transform)
        python::throwExpected(PyChunkTransform::typeObject);
    transform->pull();
    chunk.setTransform(transform->data);
})

// The region in force (the active component's, else the chunk's own), bound to the chunk.
CORVANTIS_GETTER(getRegion, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    chunkOf(record);
    auto payload = std::make_unique<PyRegion>(chunk->region());
    payload->load = [chunk] { return chunk->region(); };
    payload->store = [chunk](const oriented_bbox3<double>& region) { chunk->setRegion(region); };
    return python::wrapOrThrow(std::move(payload));
})
CORVANTIS_SETTER(setRegion, PyChunk, {
    Chunk& chunk = chunkOf(record);
    PyRegion* region = PyRegion::payload(value);
    if (!region)
        python::throwExpected(PyRegion::typeObject);
    region->pull();
    chunk.setRegion(region->data);
})

// A chunk without a calibration reads the default one and gets a calibration only when a change is written.
CORVANTIS_GETTER(getCirTransform, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    chunkOf(record);
    auto read = [chunk] {
        // This fallback is used when the chunk has no calibration. It is a local value, so reading
        // the attribute never stores one in the chunk.
        CirCalibration calibration;
        // Set by hand so that the fallback reads as enabled. A stored calibration replaces the
        // whole struct, including this field, so a disabled one still reads as disabled.
        calibration.enabled = true;
        if (const std::shared_ptr<const CirCalibration> stored = chunk->cirTransform())
            calibration = *stored;
        // Returned by value and used twice: for the payload's first copy and as its load callback,
        // so later reads see a calibration that was stored in the meantime.
        return calibration;
    };
    auto payload = std::make_unique<PyCirTransform>(read());
    payload->load = read;
    payload->store = [chunk](const CirCalibration& c) { chunk->setCirTransform(std::make_shared<const CirCalibration>(c)); };
    payload->chunk = chunk;
    return python::wrapOrThrow(std::move(payload));
})
CORVANTIS_SETTER(setCirTransform, PyChunk, {
    Chunk& chunk = chunkOf(record);
    PyCirTransform* cir = PyCirTransform::payload(value);
    if (!cir)
        python::throwExpected(PyCirTransform::typeObject);
    cir->pull();
    chunk.setCirTransform(std::make_shared<const CirCalibration>(cir->data));
})

CORVANTIS_GETTER(getCameraGroups, PyChunk, return listOf(chunkOf(record).cameraGroups(), python::wrapCameraGroup);)

CORVANTIS_GETTER(getCameraTracks, PyChunk, return listOf(chunkOf(record).cameraTracks(), python::wrapCameraTrack);)
CORVANTIS_GETTER(getCameraTrack, PyChunk, {
    const std::shared_ptr<CameraTrack> track = chunkOf(record).activeCameraTrack();
    if (!track)
        Py_RETURN_NONE;
    return python::wrapCameraTrack(track);
})
CORVANTIS_SETTER(setCameraTrack, PyChunk, {
    Chunk& chunk = chunkOf(record);
    if (isNone(value)) {
        // None clears the active track by key -1; any other value must be a track object with a
        // track behind it, of which only the key is passed on.
        chunk.setActiveCameraTrackKey(-1);
        // Must leave here, since the lookup that follows would refuse None.
        return 0;
    }
    PyCameraTrack* track = PyCameraTrack::payload(value);
    if (!track || !track->group)
        python::throwExpected(PyCameraTrack::typeObject);
    chunk.setActiveCameraTrackKey(track->group->key());
})

PyObject* chunkAddCameraTrack(PyObject* object, PyObject*) {
    // Registered as METH_NOARGS, so Python itself rejects arguments and the second parameter is
    // unused. The same holds for the marker and camera group versions.
    return pythonGuardObject([&] { return python::wrapCameraTrack(chunkOf(python::self<PyChunk>(object)).addCameraTrack()); });
}

CORVANTIS_GETTER(getMarkerGroups, PyChunk, return listOf(chunkOf(record).markerGroups(), python::wrapMarkerGroup);)

PyObject* chunkAddMarkerGroup(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return python::wrapMarkerGroup(chunkOf(python::self<PyChunk>(object)).addMarkerGroup()); });
}

PyObject* chunkAddCameraGroup(PyObject* object, PyObject*) {
    // The new group is wrapped and returned at once, so the script can set its label or type
    // without searching `camera_groups`.
    return pythonGuardObject([&] { return python::wrapCameraGroup(chunkOf(python::self<PyChunk>(object)).addCameraGroup()); });
}

// The flag has to match the way a function reads its arguments: chunkAddSensor parses a tuple and
// needs METH_VARARGS, the other three take nothing. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"addCameraTrack", reinterpret_cast<PyCFunction>(&chunkAddCameraTrack), METH_NOARGS,
     "addCameraTrack()\n\nAdd new camera track to the chunk.\n\n:return: Created camera track.\n:rtype: Corvantis.CameraTrack\n"},
    {"addMarkerGroup", reinterpret_cast<PyCFunction>(&chunkAddMarkerGroup), METH_NOARGS,
     "addMarkerGroup()\n\nAdd new marker group to the chunk.\n\n:return: Created marker group.\n:rtype: Corvantis.MarkerGroup\n"},
    {"addCameraGroup", reinterpret_cast<PyCFunction>(&chunkAddCameraGroup), METH_NOARGS,
     "addCameraGroup()\n\nAdd new camera group to the chunk.\n\n:return: Created camera group.\n:rtype: Corvantis.CameraGroup\n"},
    {"addSensor", reinterpret_cast<PyCFunction>(&chunkAddSensor), METH_VARARGS,
     "addSensor([source])\n\nAdd new sensor to the chunk.\n\n:arg source: Sensor to copy parameters from.\n"
     ":type source: Corvantis.Sensor\n:return: Created sensor.\n:rtype: Corvantis.Sensor\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Tie points belong to a frame, so a record without one raises, while a frame without tie points
// gives None. The payload also holds the frame, which keeps it alive as long as the script keeps
// the tie points.
CORVANTIS_GETTER(getTiePoints, PyChunk, {
    if (!record.frame)
        throw null_frame();
    const std::shared_ptr<TiePoints> tiePoints = record.frame->hasTiePoints() ? record.frame->tiePoints() : nullptr;
    if (!tiePoints)
        Py_RETURN_NONE;
    auto payload = std::make_unique<PyTiePoints>();
    payload->tiePoints = tiePoints;
    payload->frame = record.frame;
    return python::wrapOrThrow(std::move(payload));
})
CORVANTIS_SETTER(setTiePoints, PyChunk, {
    if (!record.frame)
        throw null_frame();
    if (isNone(value)) {
        // Assigning None takes the tie points away from the frame; `tie_points` has no `del` form
        // for this.
        record.frame->setTiePoints(nullptr);
    } else {
        PyTiePoints* tiePoints = PyTiePoints::payload(value);
        // An object with an empty pointer is refused, so that a null pointer reaches the frame
        // only through an explicit None.
        if (!tiePoints || !tiePoints->tiePoints)
            python::throwExpected(PyTiePoints::typeObject);
        record.frame->setTiePoints(tiePoints->tiePoints);
    }
})

CORVANTIS_GETTER(getMeta, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    if (!chunk)
        throw null_chunk();
    return python::boundMetaData([chunk] { return chunk->meta(); }, [chunk](const MetaData& meta) { chunk->setMeta(meta); });
})

PyObject* chunkRepr(PyObject* object) {
    return pythonGuardObject([&] {
        PyChunk& record = python::self<PyChunk>(object);
        // Unlike the attributes, repr does not raise on a null chunk but shows an empty label, so
        // such an object can still be printed. A label of North gives <Chunk 'North'>.
        return toPython("<Chunk '" + (record.chunk ? record.chunk->label() : std::string()) + "'>");
    });
}

// For an object that stands for a frame, `cameras`, `markers` and `tie_points` follow that frame,
// whereas `label`, `sensors`, `crs` and the accuracies are those of the chunk it shares with the
// other frames. Brightness and contrast are scaled on the way: writing 150 hands 1.5 to the chunk,
// and a factor of 1.5 reads as 150. Entries with a null setter are read-only.
PyGetSetDef properties[] = {
    {"label", getLabel, setLabel, "Chunk label.\n\n:type: str", nullptr},
    {"key", getKey, nullptr, "Chunk identifier.\n\n:type: int", nullptr},
    {"enabled", getEnabled, setEnabled, "Enables/disables the chunk.\n\n:type: bool", nullptr},
    {"cameras", getCameras, nullptr, "List of Regular and Keyframe cameras in the chunk.\n\n:type: list[Corvantis.Camera]",
     nullptr},
    {"sensors", getSensors, nullptr, "List of sensors in the chunk.\n\n:type: list[Corvantis.Sensor]", nullptr},
    {"frames", getFrames, nullptr, "List of frames in the chunk.\n\n:type: list[Corvantis.Chunk]", nullptr},
    {"frame", getFrame, setFrame, "Current frame index.\n\n:type: Corvantis.Chunk", nullptr},
    {"selected", getSelected, setSelected, "Selects/deselects the chunk.\n\n:type: bool", nullptr},
    {"modified", getModified, nullptr, "Modified flag.\n\n:type: bool", nullptr},
    {"markers", getMarkers, nullptr, "List of Regular, Vertex and Fiducial markers in the chunk.\n\n:type: list[Corvantis.Marker]", nullptr},
    {"camera_location_accuracy", getAccuracyVector<&ChunkAccuracy::cameraLocation>,
     setAccuracyVector<&ChunkAccuracy::cameraLocation>, "Expected accuracy of camera coordinates in meters.\n\n:type: Corvantis.Vector", nullptr},
    {"camera_rotation_accuracy", getAccuracyVector<&ChunkAccuracy::cameraRotation>,
     setAccuracyVector<&ChunkAccuracy::cameraRotation>, "Expected accuracy of camera orientation angles in degrees.\n\n:type: Corvantis.Vector", nullptr},
    {"marker_location_accuracy", getAccuracyVector<&ChunkAccuracy::markerLocation>,
     setAccuracyVector<&ChunkAccuracy::markerLocation>, "Expected accuracy of marker coordinates in meters.\n\n:type: Corvantis.Vector", nullptr},
    {"marker_projection_accuracy", getAccuracy<&ChunkAccuracy::markerProjection>, setAccuracy<&ChunkAccuracy::markerProjection>,
     "Expected accuracy of marker projections in pixels.\n\n:type: float", nullptr},
    {"scalebar_accuracy", getAccuracy<&ChunkAccuracy::scalebar>, setAccuracy<&ChunkAccuracy::scalebar>,
     "Expected scale bar accuracy in meters.\n\n:type: float", nullptr},
    {"tiepoint_accuracy", getAccuracy<&ChunkAccuracy::tiepoint>, setAccuracy<&ChunkAccuracy::tiepoint>,
     "Expected tie point accuracy in pixels.\n\n:type: float", nullptr},
    {"point_cloud", getNoProduct, nullptr, "Default point cloud for the current frame.\n\n:type: Corvantis.PointCloud", nullptr},
    {"model", getNoProduct, nullptr, "Default model for the current frame.\n\n:type: Corvantis.Model", nullptr},
    {"tiled_model", getNoProduct, nullptr, "Default tiled model for the current frame.\n\n:type: Corvantis.TiledModel", nullptr},
    {"elevation", getNoProduct, nullptr, "Default elevation model for the current frame.\n\n:type: Corvantis.Elevation", nullptr},
    {"orthomosaic", getNoProduct, nullptr, "Default orthomosaic for the current frame.\n\n:type: Corvantis.Orthomosaic", nullptr},
    {"depth_maps", getNoProduct, nullptr, "Default depth maps set for the current frame.\n\n:type: Corvantis.DepthMaps", nullptr},
    {"tie_points", getTiePoints, setTiePoints, "Generated tie point cloud.\n\n:type: Corvantis.TiePoints", nullptr},
    {"meta", getMeta, nullptr, "Chunk meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {"crs", getCrs, setCrs, "Coordinate system used for reference data.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"camera_crs", getReferenceCrs<&Chunk::hasCameraCrs, &Chunk::cameraCrs, &Chunk::setCameraCrs>,
     setReferenceCrs<&Chunk::setCameraCrs>,
     "Coordinate system used for camera reference data.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"marker_crs", getReferenceCrs<&Chunk::hasMarkerCrs, &Chunk::markerCrs, &Chunk::setMarkerCrs>,
     setReferenceCrs<&Chunk::setMarkerCrs>,
     "Coordinate system used for marker reference data.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"world_crs", getWorldCrs, nullptr,
     "Coordinate system used as world coordinate system.\n\n:type: Corvantis.CoordinateSystem", nullptr},
    {"euler_angles", getEulerAngles, setEulerAngles,
     "Euler angles triplet used for rotation reference.\n\n:type: Corvantis.EulerAngles", nullptr},
    {"primary_channel", getPrimaryChannel, setPrimaryChannel, "Primary channel index (-1 for default).\n\n:type: int", nullptr},
    {"image_brightness", getBrightness, setBrightness, "Image brightness as percentage.\n\n:type: float", nullptr},
    {"image_contrast", getContrast, setContrast, "Image contrast as percentage.\n\n:type: float", nullptr},
    {"components", getComponents, nullptr, "List of components in the chunk.\n\n:type: list[Corvantis.Component]", nullptr},
    {"transform", getTransform, setTransform,
     "4x4 matrix specifying chunk location in the world coordinate system.\n\n:type: Corvantis.ChunkTransform", nullptr},
    {"region", getRegion, setRegion, "Reconstruction volume selection.\n\n:type: Corvantis.Region", nullptr},
    {"cir_transform", getCirTransform, setCirTransform, "CIR calibration matrix.\n\n:type: Corvantis.CirTransform", nullptr},
    {"camera_track", getCameraTrack, setCameraTrack, "Camera track.\n\n:type: Corvantis.CameraTrack", nullptr},
    {"camera_tracks", getCameraTracks, nullptr, "List of camera tracks in the chunk.\n\n:type: list[Corvantis.CameraTrack]", nullptr},
    {"marker_groups", getMarkerGroups, nullptr, "List of marker groups in the chunk.\n\n:type: list[Corvantis.MarkerGroup]", nullptr},
    {"camera_groups", getCameraGroups, nullptr, "List of camera groups in the chunk.\n\n:type: list[Corvantis.CameraGroup]", nullptr},
    {"component", getComponent, setComponent, "Component.\n\n:type: Corvantis.Component", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyChunk>::deallocSlot(object); }

// Every object of one chunk hashes alike; equality is by frame, so a frame-bound object and the chunk
// object of the same active frame compare equal.
Py_hash_t chunkHash(PyObject* object) {
    // The first argument is what the guard returns on an exception; Python takes -1 from a hash
    // slot as the sign that an error is set.
    return pythonGuard<Py_hash_t>(-1, [&] {
        const auto key = static_cast<Py_hash_t>(static_cast<std::uint32_t>(chunkOf(python::self<PyChunk>(object)).key()));
        // A real hash must therefore not be -1 and is moved to -2. With a 32-bit Py_hash_t the key
        // 4294967295 becomes -1 and needs this; with a 64-bit one it stays positive.
        return key == -1 ? Py_hash_t(-2) : key;
    });
}

// Goes through getKey, so int() of a frame-bound object is the frame's key, although its hash is
// built from the chunk's key.
PyObject* chunkInt(PyObject* object) { return getKey(object, nullptr); }

// Compares the frames by address, not by key or content. The resulting order is consistent within
// one run, which is enough for sorting, but says nothing about the order of frames in the chunk.
PyObject* chunkCompare(PyObject* a, PyObject* b, int op) {
    return pythonGuardObject([&]() -> PyObject* {
        PyChunk* left = PyChunk::payload(a);
        PyChunk* right = PyChunk::payload(b);
        // NotImplemented lets Python try the other operand and then its default: `chunk == 5`
        // gives False, and `chunk < 5` raises TypeError.
        if (!left || !right)
            Py_RETURN_NOTIMPLEMENTED;
        // Without this test two objects lacking a frame would compare equal, as both pointers
        // would be null.
        if (!left->frame || !right->frame)
            throw null_frame();
        // std::less gives a total order over pointers to unrelated objects, which the built-in <
        // does not promise.
        const std::less<const Frame*> before;
        const Frame* x = left->frame.get();
        const Frame* y = right->frame.get();
        bool result = false;
        // The four order tests all derive from `before`. For x equal to y it is false both ways,
        // so LE and GE, being negations, come out true while LT and GT come out false.
        switch (op) {
            case Py_EQ: result = x == y; break;
            case Py_NE: result = x != y; break;
            case Py_LT: result = before(x, y); break;
            case Py_LE: result = !before(y, x); break;
            case Py_GT: result = before(y, x); break;
            // Py_GE is the one operator left of Python's six.
            default: result = !before(x, y); break;
        }
        return toPython(result);
    });
}

}  // namespace

// The hash slot must stay beside the comparison slot: Python makes a type unhashable when it
// defines comparison without a hash, and chunks could then no longer be dictionary keys. New
// objects come from wrapChunk and the frame getters, not from calling the class.
PyType_Slot PyChunk::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("A Chunk object")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(&chunkCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&chunkHash)},
    {Py_nb_int, reinterpret_cast<void*>(&chunkInt)},
    {Py_tp_repr, reinterpret_cast<void*>(&chunkRepr)},
    {0, nullptr},
};

namespace python {

// Makes the object for a chunk as a whole. It does not set the flag, which the frame getters do
// set, although it records a frame as well.
PyObject* wrapChunk(const std::shared_ptr<Chunk>& chunk) {
    auto payload = std::make_unique<PyChunk>();
    payload->chunk = chunk;
    // Takes the frame active at this call; cameras, markers, tie points and comparison depend on
    // it. A null chunk is accepted and gives a record without a frame, so the error appears on
    // first use, not here.
    payload->frame = chunk ? chunk->frame() : nullptr;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
