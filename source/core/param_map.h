#pragma once

// The map through which task parameters travel between the GUI, batch files, scripts and network workers,
// and the options of one exchange.

#include <map>
#include <string>

#include "core/variant.h"

// Ordered by name, byte by byte. Writing a key inserts it or assigns the new value.
using ParamMap = std::map<std::string, Variant>;

// Five one-byte flags, in this order.
struct ParamCodecOptions {
    bool write = false;            // parameters to map (else map to parameters)
    bool descriptions = false;     // put description texts instead of values
    bool order = false;            // put declaration positions instead of values
    bool includeDefaults = false;  // also put values equal to their defaults (or empty descriptions)
    bool portablePaths = false;    // paths travel relative to the network storage root
};
