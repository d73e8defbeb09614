#pragma once

// The map through which task parameters travel between the GUI, batch files, scripts and network workers,
// and the flags of one exchange.

#include <map>
#include <string>

#include "core/variant.h"

// Writing a key inserts it or assigns the new value.
using ParameterMap = std::map<std::string, Variant>;

// Five one-byte flags, in this order.
struct SerializeFlags {
    bool write = false;          // parameters to map (else map to parameters)
    bool describe = false;       // put description texts instead of values
    bool order = false;          // put declaration positions instead of values
    bool writeDefaults = false;  // also put values equal to their defaults
    bool rootRelative = false;   // paths travel relative to the network storage root
};
