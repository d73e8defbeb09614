#include "gpu/call_note.h"

#include <string>

#include "core/crash_context.h"

namespace gpu {

CallNote::CallNote(const char* text, int line) {
    if (!crashContextEnabled()) return;
    try {
        const std::string note = std::string(text) + " at line " + std::to_string(line);
        mark_ = crashContextPush(note.c_str());
        pushed_ = true;
    } catch (...) {
        // A note that cannot be built must not stop the call it describes.
    }
}

CallNote::~CallNote() {
    if (pushed_) crashContextPop(mark_);
}

}  // namespace gpu
