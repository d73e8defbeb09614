#pragma once

// The document tree in one of its text forms: whatever the reader accepts, the writer writes as text the
// reader accepts again. The writer normalises what the reader let through (invalid UTF-8 becomes U+FFFD,
// which may also change the order of JSON members), so from the second generation on, writing and reading
// again must change nothing.

#include <cstdlib>

#include "core/doc_node.h"
#include "fuzz_support.h"

namespace fuzz {

template <class Parse, class Write> int fuzzTree(const uint8_t* data, size_t size, Parse parse, Write write) {
    silenceStreams();
    std::unique_ptr<DocNode> tree;
    std::string written;
    try {
        tree = parse(text(data, size));
        if (!tree)
            return 0;
        written = write(*tree);
    } catch (const std::exception&) {
        return 0;  // refused input, or a tree the writer refuses (names that are no XML names)
    }
    try {
        std::unique_ptr<DocNode> again = parse(written);
        if (!again)
            std::abort();
        const std::string second = write(*again);
        std::unique_ptr<DocNode> third = parse(second);
        if (!third || write(*third) != second)
            std::abort();
    } catch (const std::exception&) {
        std::abort();  // the reader refuses what the writer wrote
    }
    return 0;
}

}  // namespace fuzz
