// `CirTransform`: a chunk's colour-infrared calibration (a 3x3 colour matrix and its switch), free or bound
// to the chunk, with a reset and a calibration from the chunk's orthomosaic.

#include "document/chunk.h"
#include "python/api_classes.h"
#include "tasks/framework/helpers/raster_histograms.h"

namespace {

// Identity and switched on: what a chunk without a calibration reads, and what a reset gives.
CirCalibration defaultCalibration() {
    // Only the switch is set here; the matrix is the one a default CirCalibration carries.
    CirCalibration calibration;
    calibration.enabled = true;
    return calibration;
}

// A free object starts from the same default that reset() restores, and the constructor arguments
// are ignored.
PyObject* cirNew(PyTypeObject* type, PyObject*, PyObject*) {
    return pythonGuardObject(
        [&] { return PythonClass<PyCirTransform>::wrapAs(type, std::make_unique<PyCirTransform>(defaultCalibration())); });
}

// The methods below read and change the calibration through this helper, with changes true
// wherever the body assigns to it. They need not know whether a chunk stands behind the object.
template <class Body>
auto accessCir(PyObject* object, bool changes, Body&& body) {
    return python::self<PyCirTransform>(object).access(changes, std::forward<Body>(body));
}

PyObject* getCoeffs(PyObject* object, void*) {
    return pythonGuardObject([&] {
        return accessCir(object, false, [](CirCalibration& c) {
            matrix3x3<double> m;
            // The nine stored numbers run row by row: index 5 goes to row 5 / 3 = 1 and column 5 %
            // 3 = 2. setCoeffs uses the same mapping in reverse, so the two loops must change
            // together or a matrix read and written back would come out rearranged.
            for (int i = 0; i < 9; ++i)
                m(i / 3, i % 3) = c.matrix[static_cast<std::size_t>(i)];
            return toPython(m);
        });
    });
}

// None gives the identity; any matrix switches the calibration on.
int setCoeffs(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // Starting from the identity lets None skip the conversion and share the write below.
        // Converting before accessCir means that a bad value throws before the calibration is
        // opened for change.
        matrix3x3<double> m = matrix3x3<double>::identity();
        if (!isNone(value))
            fromPython(value, m);
        accessCir(object, true, [&](CirCalibration& c) {
            for (int i = 0; i < 9; ++i)
                c.matrix[static_cast<std::size_t>(i)] = m(i / 3, i % 3);
            // None passes here as well, so assigning it also leaves the calibration switched on.
            c.enabled = true;
        });
        return 0;
    });
}

PyObject* cirReset(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        accessCir(object, true, [](CirCalibration& c) { c = defaultCalibration(); });
        Py_RETURN_NONE;
    });
}

// A failed calibration still writes back the value it started from.
PyObject* cirCalibrate(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        PyCirTransform& record = python::self<PyCirTransform>(object);
        // This shared pointer keeps the chunk alive for the whole calibration, whatever happens to
        // the record meanwhile.
        const std::shared_ptr<Chunk> chunk = record.chunk;
        accessCir(object, true, [&](CirCalibration& c) {
            // A free object has no chunk and so no orthomosaic to calibrate from; the call ends in
            // an error instead of leaving the matrix silently unchanged.
            if (!chunk)
                throw null_chunk();
            // calibrateCir works on a separate copy, and c is assigned only once it has returned.
            // If it throws halfway, c still holds the complete starting value and not a partly
            // computed matrix.
            auto working = std::make_shared<CirCalibration>(c);
            calibrateCir(working, chunk, ProgressCallback());
            c = *working;
        });
        Py_RETURN_NONE;
    });
}

PyObject* cirCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        // Taken by value, so the new object is built without the chunk and later edits to it stay
        // its own.
        const CirCalibration value = accessCir(object, false, [](CirCalibration& c) { return c; });
        return python::wrapOrThrow(std::make_unique<PyCirTransform>(value));
    });
}

PyGetSetDef properties[] = {
    {"coeffs", getCoeffs, setCoeffs, "Color matrix.\n\n:type: Corvantis.Matrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS hands the functions a null second argument, and METH_VARARGS a tuple; cirCopy
// ignores it and can therefore serve both copy entries.
PyMethodDef methods[] = {
    {"reset", reinterpret_cast<PyCFunction>(&cirReset), METH_NOARGS, "reset()\n\nReset CIR calibration matrix.\n"},
    {"calibrate", reinterpret_cast<PyCFunction>(&cirCalibrate), METH_NOARGS,
     "calibrate()\n\nCalibrate CIR matrix based on orthomosaic histogram.\n"},
    {"copy", reinterpret_cast<PyCFunction>(&cirCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the object.\n\n:return: A copy of the object.\n:rtype: Corvantis.CirTransform\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&cirCopy), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyCirTransform>::deallocSlot(object); }

}  // namespace

PyType_Slot PyCirTransform::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("CIR calibration matrix.\n")},
    {Py_tp_new, reinterpret_cast<void*>(&cirNew)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {0, nullptr},
};
