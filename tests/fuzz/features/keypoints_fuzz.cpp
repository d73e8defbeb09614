// Keypoint streams as projects store them. A stream the reader accepts must give a set that writes a stream
// of the length it states and reads back to a set of the same size.

#include <cstdlib>
#include <sstream>

#include "algorithm/features/keypoints.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    Keypoints keypoints;
    {
        std::istringstream in(fuzz::text(data, size));
        if (!keypoints.read(in)) {
            if (!keypoints.empty()) std::abort();  // a refused stream keeps nothing
            return 0;
        }
    }
    std::ostringstream out;
    keypoints.write(out);
    const std::string written = out.str();
    if (written.size() != keypoints.streamSize()) std::abort();
    Keypoints again;
    std::istringstream back(written);
    if (!again.read(back) || again.size() != keypoints.size() || again.streamSize() != keypoints.streamSize())
        std::abort();
    return 0;
}
