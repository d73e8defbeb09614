// The attributes of `Application` that processing scripts need: the processing devices and the current
// document.

#include "core/system_info.h"
#include "document/processing_settings.h"
#include "python/api_classes.h"
#include "python/script_engine.h"
#include "python/scripting_payloads.h"

namespace {

// Reads the current settings on every access, so a script sees changes made elsewhere in the
// program.
PyObject* getGpuMask(PyObject*, void*) {
    return pythonGuardObject([] { return toPython(processingSettings().gpuMask); });
}

// Python passes a null value when a script deletes the attribute, which is refused. The settings
// are then copied, changed in one field and put back whole, so the other fields survive.
// syncSettings comes last because it has to follow the new settings. In the mask, bit n stands for
// device n: 5 is binary 101, devices 0 and 2.
int setGpuMask(PyObject*, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // A mask wider than the device bits keeps its low 32 bits, as every unsigned argument does.
        std::uint32_t mask = 0;
        numberFromPython(value, mask);
        ProcessingSettings settings = processingSettings();
        settings.gpuMask = mask;
        setProcessingSettings(settings);
        currentHandler().syncSettings();
        return 0;
    });
}

PyObject* getCpuEnable(PyObject*, void*) {
    return pythonGuardObject([] { return toPython(processingSettings().cpuEnable); });
}

int setCpuEnable(PyObject*, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        if (!value)
            throw python_type_error("can't delete attribute");
        // The value is converted before the settings are touched, so a conversion that throws
        // changes nothing.
        bool enable = false;
        fromPython(value, enable);
        ProcessingSettings settings = processingSettings();
        settings.cpuEnable = enable;
        // The same sequence as for the GPU mask: put the whole record back, then let the handler
        // synchronise.
        setProcessingSettings(settings);
        currentHandler().syncSettings();
        return 0;
    });
}

PyObject* getDocument(PyObject*, void*) {
    return pythonGuardObject([]() -> PyObject* {
        // The shared pointer keeps the document alive while it is wrapped. A handler without a
        // document gives None rather than an error.
        const std::shared_ptr<Workspace> document = currentHandler().document();
        if (!document)
            Py_RETURN_NONE;
        return python::wrapDocument(document);
    });
}

// Joins the first three version numbers with points: 2, 1 and 0 give "2.1.0".
PyObject* getVersion(PyObject*, void*) {
    return pythonGuardObject([] {
        const auto numbers = currentHandler().programVersion();
        return toPython(std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]));
    });
}

PyObject* getTitle(PyObject*, void*) {
    return pythonGuardObject([] { return toPython(currentHandler().applicationTitle()); });
}

// Processes events once per call, so a script with a long loop has to call it repeatedly to keep
// the interface responsive.
PyObject* update(PyObject*, PyObject*) {
    return pythonGuardObject([]() -> PyObject* {
        currentHandler().processEvents();
        Py_RETURN_NONE;
    });
}

// Hands the request to the handler; None is returned to the script if that call comes back.
PyObject* quit(PyObject*, PyObject*) {
    return pythonGuardObject([]() -> PyObject* {
        currentHandler().quit();
        Py_RETURN_NONE;
    });
}

PyObject* releaseFreeMemory(PyObject*, PyObject*) {
    return pythonGuardObject([]() -> PyObject* {
        trimHeap();
        Py_RETURN_NONE;
    });
}

// With METH_NOARGS the interpreter itself refuses arguments, so the functions ignore their second
// parameter. The null row ends the table.
PyMethodDef methods[] = {
    {"update", &update, METH_NOARGS, "update()\n\nUpdates user interface during long operations.\n"},
    {"quit", &quit, METH_NOARGS, "quit()\n\nExit application.\n"},
    {"releaseFreeMemory", &releaseFreeMemory, METH_NOARGS,
     "releaseFreeMemory()\n\nCall malloc_trim to release free memory.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only. The type keeps pointers into this table, so it must
// have static storage, and the null row marks its end.
PyGetSetDef properties[] = {
    {"version", getVersion, nullptr, "Corvantis version.\n\n:type: str", nullptr},
    {"title", getTitle, nullptr, "Application name.\n\n:type: str", nullptr},
    {"gpu_mask", getGpuMask, setGpuMask, "GPU device bit mask: 1 - use device, 0 - do not use (i.e. value 5 enables device number 0 and 2).\n\n:type: int", nullptr},
    {"cpu_enable", getCpuEnable, setCpuEnable, "Use CPU when GPU is active.\n\n:type: bool", nullptr},
    {"document", getDocument, nullptr, "Main application document object.\n\n:type: Corvantis.Document", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void dealloc(PyObject* object) { PythonClass<PyApplication>::deallocSlot(object); }

}  // namespace

// The slots from which the type is built; the zero slot ends the list.
PyType_Slot PyApplication::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_doc, const_cast<char*>("Application class provides access to several global application attributes.")},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {0, nullptr},
};
