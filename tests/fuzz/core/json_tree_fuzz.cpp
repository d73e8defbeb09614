// The JSON form of the document tree.

#include "core/tree_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzTree(
        data, size, [](const std::string& text) { return parseJsonTree(text); },
        [](const DocNode& tree) { return writeJsonTree(tree); });
}
