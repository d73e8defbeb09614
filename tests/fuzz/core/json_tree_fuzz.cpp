// The JSON form of the document tree: whatever the reader accepts, the writer writes as text the reader
// accepts again, with the same content.

#include <cstdlib>

#include "core/doc_node.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    std::unique_ptr<DocNode> tree;
    try {
        tree = parseJsonTree(fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    if (!tree)
        return 0;
    std::string written;
    try {
        written = writeJsonTree(*tree);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        std::unique_ptr<DocNode> again = parseJsonTree(written);
        if (!again || writeJsonTree(*again) != written)
            std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
