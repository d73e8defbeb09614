// ZIP archives read both ways the system does: through the central directory, and from a local header at
// an offset recorded elsewhere (here: every local header signature found in the input).

#include <sstream>
#include <vector>

#include "core/zip_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    const std::string bytes = fuzz::text(data, size);
    try {
        std::istringstream in(bytes);
        ZipReader reader;
        reader.open(in, true);
        for (const std::string& name : reader.names()) {
            try {
                uint64_t memberSize = 0, offset = 0;
                reader.stat(name, memberSize, offset);
                fuzz::drain(reader.openMember(name));
                reader.closeMember();
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    std::vector<uint64_t> offsets;
    for (size_t at = bytes.find("PK\3\4"); at != std::string::npos && offsets.size() < 8;
         at = bytes.find("PK\3\4", at + 1))
        offsets.push_back(at);
    for (uint64_t offset : offsets) {
        try {
            std::istringstream in(bytes);
            ZipReader reader;
            reader.open(in, false);
            fuzz::drain(reader.openMemberAt(offset));
            reader.closeMember();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
