// The `Chunk` class: the chunk's own attributes, its cameras, sensors and tie points. Its processing methods
// are generated from the tasks when the module is made.

#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "python/api_classes.h"
#include "python/scripting_payloads.h"

namespace {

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

Chunk& chunkOf(PyChunk& record) {
    if (!record.chunk)
        throw null_chunk();
    return *record.chunk;
}

CORVANTIS_GETTER(getLabel, PyChunk, return toPython(chunkOf(record).label());)
CORVANTIS_SETTER(setLabel, PyChunk, std::string label; fromPython(value, label); chunkOf(record).setLabel(label);)
CORVANTIS_GETTER(getKey, PyChunk, return toPython(static_cast<std::int32_t>(chunkOf(record).key()));)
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
        auto payload = std::make_unique<PyChunk>();
        payload->chunk = chunk;
        payload->frame = frame;
        payload->flag = true;
        return python::wrapOrThrow(std::move(payload));
    });
})

PyObject* chunkAddSensor(PyObject* object, PyObject* args) {
    return pythonGuardObject([&]() -> PyObject* {
        PyObject* source = nullptr;
        if (!PyArg_ParseTuple(args, "|O", &source))
            return nullptr;
        Chunk& chunk = chunkOf(python::self<PyChunk>(object));
        std::shared_ptr<Sensor> copied;
        if (source && !isNone(source)) {
            PySensor* sensor = PySensor::payload(source);
            if (!sensor || !sensor->sensor)
                python::throwExpected(PySensor::typeObject);
            copied = sensor->sensor;
        }
        return python::wrapSensor(chunk.addSensor(copied));
    });
}

PyMethodDef methods[] = {
    {"addSensor", reinterpret_cast<PyCFunction>(&chunkAddSensor), METH_VARARGS,
     "addSensor([source])\n\nAdd new sensor to the chunk.\n\n:arg source: Sensor to copy parameters from.\n"
     ":type source: Corvantis.Sensor\n:return: Created sensor.\n:rtype: Corvantis.Sensor\n"},
    {nullptr, nullptr, 0, nullptr},
};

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

CORVANTIS_GETTER(getMeta, PyChunk, {
    const std::shared_ptr<Chunk> chunk = record.chunk;
    if (!chunk)
        throw null_chunk();
    return python::boundMetaData([chunk] { return chunk->meta(); }, [chunk](const MetaData& meta) { chunk->setMeta(meta); });
})

PyObject* chunkRepr(PyObject* object) {
    return pythonGuardObject([&] {
        PyChunk& record = python::self<PyChunk>(object);
        return toPython("<Chunk '" + (record.chunk ? record.chunk->label() : std::string()) + "'>");
    });
}

PyGetSetDef properties[] = {
    {"label", getLabel, setLabel, "Chunk label.\n\n:type: str", nullptr},
    {"key", getKey, nullptr, "Chunk identifier.\n\n:type: int", nullptr},
    {"enabled", getEnabled, setEnabled, "Enables/disables the chunk.\n\n:type: bool", nullptr},
    {"cameras", getCameras, nullptr, "List of Regular and Keyframe cameras in the chunk.\n\n:type: list[Corvantis.Camera]",
     nullptr},
    {"sensors", getSensors, nullptr, "List of sensors in the chunk.\n\n:type: list[Corvantis.Sensor]", nullptr},
    {"frames", getFrames, nullptr, "List of frames in the chunk.\n\n:type: list[Corvantis.Chunk]", nullptr},
    {"tie_points", getTiePoints, nullptr, "Generated tie point cloud.\n\n:type: Corvantis.TiePoints", nullptr},
    {"meta", getMeta, nullptr, "Chunk meta data.\n\n:type: Corvantis.MetaData", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyChunk>::deallocSlot(object); }

}  // namespace

PyType_Slot PyChunk::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("A Chunk object")},
    {Py_tp_new, reinterpret_cast<void*>(&rejectInstantiation)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(&python::identityCompare<PyChunk, &PyChunk::chunk>)},
    {Py_tp_hash, reinterpret_cast<void*>(&python::identityHash<PyChunk, &PyChunk::chunk>)},
    {Py_tp_repr, reinterpret_cast<void*>(&chunkRepr)},
    {0, nullptr},
};

namespace python {

PyObject* wrapChunk(const std::shared_ptr<Chunk>& chunk) {
    auto payload = std::make_unique<PyChunk>();
    payload->chunk = chunk;
    payload->frame = chunk ? chunk->frame() : nullptr;
    return wrapOrThrow(std::move(payload));
}

}  // namespace python
