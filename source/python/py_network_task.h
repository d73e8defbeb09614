#pragma once

// `NetworkTask`: the script-side description of one task of a network batch. Task objects convert to it,
// and the network client turns sequences of them into the records a batch is made of.

#include "network/network_task.h"
#include "python/python_class.h"
#include "python/python_ref.h"

#include <string>
#include <vector>

class PyNetworkTask : public PythonClass<PyNetworkTask> {
public:
    std::string name;
    // Held as the very objects a script set or read, so that changing a returned dict or list changes the
    // task.
    python::Ref params;
    python::Ref chunks;
    python::Ref frames;
    bool gpu_support = false;

    static PyType_Slot typeSlots[];

    // A new Python object filled from the record.
    static PyObject* fromRecord(const NetworkTask& record);
};

// Converts a sequence of objects with the attributes of a `NetworkTask` into records (cleared first).
// Returns the number of items, or -1 with the Python error set.
int parseNetworkTasks(PyObject* sequence, std::vector<NetworkTask>& out);
