#pragma once

// The drop order of the workspace pane: the selected keys of a list move next to a target key.

#include <utility>
#include <vector>

#include "document/object_key.h"

// Selected keys that came before the target land after it, otherwise before it; with no selected key the
// order is unchanged, and with a target that is not listed the selected keys go to the end.
KeyList moveKeysBefore(const std::vector<std::pair<Object::key_t, bool>>& keys, Object::key_t target);
