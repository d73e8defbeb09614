#pragma once

// Applying the user's general preferences: the record becomes the process-wide snapshot, and what derives
// from it is brought in line (default colours, processing settings, the network storage root, the
// interface language).

#include "python/options.h"

// Main thread only: start-up, the preferences, the scripting handler.
void setGlobalOptions(const Options& options);
