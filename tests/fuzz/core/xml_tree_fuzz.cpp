// The XML document tree: whatever the reader accepts, the writer writes as a document the reader accepts
// again, with the same content.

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
    try {
        std::unique_ptr<DocNode> again = parseXml(written, false);
        if (!again || writeXml(*again) != written)
            std::abort();
    } catch (const std::exception&) {
        std::abort();  // the reader refuses what the writer wrote
    }
    return 0;
}
