#include "core/osyncstream.h"

#include <string>

osyncstream::osyncstream(std::ostream& target) : std::ostringstream(std::ios_base::out), target_(target) {}

osyncstream::~osyncstream() {
    try {
        const std::string text = str();
        target_.write(text.data(), static_cast<std::streamsize>(text.size()));
        target_.flush();
    } catch (...) {
        // A log line that cannot be written is lost; a destructor must not throw.
    }
}
