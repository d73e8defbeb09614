// Keypoint blocks: the ZIP archives beside tie points with their "doc.xml" index and one keypoint stream
// per owner. The block reads its index, then every set it lists; the reader takes a path, so the input is
// handed over as an in-memory file.

#include <cstdlib>
#include <istream>
#include <string>

#include "algorithm/features/keypoints.h"
#include "document/keypoint_block.h"
#include "fuzz_support.h"

namespace {

// The feature library's keypoint sets, as the document reads them.
class FuzzedSet final : public KeypointSet {
public:
    void clear() override { keypoints.clear(); }
    bool read(std::istream& in) override { return keypoints.read(in); }
    void write(std::ostream& out) const override { keypoints.write(out); }
    std::uint64_t dataSize() const override { return keypoints.streamSize(); }

    Keypoints keypoints;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    static const bool registered = [] {
        setKeypointSetFactory([] { return std::make_shared<FuzzedSet>(); });
        return true;
    }();
    (void)registered;
    const std::string& path = fuzz::asFile(data, size);
    try {
        KeypointBlock block(path);
        if (!block.load()) return 0;
        for (const KeypointKey& key : block.keys()) {
            try {
                block.keypoints(key, false, nullptr);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
