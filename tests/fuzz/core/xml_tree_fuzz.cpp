// The XML form of the document tree (doc.xml and every other XML file the system reads).

#include "core/tree_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzTree(
        data, size, [](const std::string& text) { return parseXml(text, false); },
        [](const DocNode& tree) {
            (void)docNodeToJson(tree);
            return writeXml(tree);
        });
}
