// The chunk write-back of the bundle adjustment library calls Chunk::removeComponents, which the document
// library declares but does not define yet. Until it does, the tests get a weak stand-in that refuses to
// run; the document's own definition replaces it as soon as it exists.

#include <stdexcept>

#include "document/chunk.h"

__attribute__((weak)) void Chunk::removeComponents(const KeySet& keys, const ProgressCallback&) {
    if (!keys.empty()) throw std::logic_error("Chunk::removeComponents is not available yet");
}
