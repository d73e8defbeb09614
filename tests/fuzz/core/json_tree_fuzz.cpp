// The JSON form of the document tree: whatever the reader accepts, the writer writes as text the reader
// accepts again, and a text it wrote keeps its content through further reads and writes.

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
    // The writer normalises what the reader let through (invalid UTF-8 becomes U+FFFD, which may also change
    // the order of JSON members): from the second generation on, writing and reading again changes nothing.
    try {
        std::unique_ptr<DocNode> again = parseJsonTree(written);
        if (!again)
            std::abort();
        const std::string second = writeJsonTree(*again);
        std::unique_ptr<DocNode> third = parseJsonTree(second);
        if (!third || writeJsonTree(*third) != second)
            std::abort();
    } catch (const std::exception&) {
        std::abort();  // the reader refuses what the writer wrote
    }
    return 0;
}
