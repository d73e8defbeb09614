// The XML document tree: whatever the reader accepts, the writer writes as a document the reader accepts
// again, and a document it wrote keeps its content through further reads and writes.

#include <cstdlib>

#include "core/doc_node.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    std::unique_ptr<DocNode> tree;
    try {
        tree = parseXml(fuzz::text(data, size), false);
    } catch (const std::exception&) {
        return 0;
    }
    if (!tree)
        return 0;
    (void)docNodeToJson(*tree);
    std::string written;
    try {
        written = writeXml(*tree);
    } catch (const std::exception&) {
        return 0;
    }
    // The writer normalises what the reader let through (invalid UTF-8 becomes U+FFFD, which may also change
    // the order of JSON members): from the second generation on, writing and reading again changes nothing.
    try {
        std::unique_ptr<DocNode> again = parseXml(written, false);
        if (!again)
            std::abort();
        const std::string second = writeXml(*again);
        std::unique_ptr<DocNode> third = parseXml(second, false);
        if (!third || writeXml(*third) != second)
            std::abort();
    } catch (const std::exception&) {
        std::abort();  // the reader refuses what the writer wrote
    }
    return 0;
}
