#pragma once

// Named scratch device buffers of a context (Context::bufferCache), so that repeated jobs on one context
// reuse device memory. All users of one name on one context share its memory; code that needs two buffers
// alive at once uses two names ("image.1", "image.2").

#include <cstdint>
#include <string>

#include "gpu/context.h"

namespace gpu {

// A buffer of at least `size` bytes shared with the entry under `name`. A smaller entry is dropped first
// and replaced by one of size + size / 10 bytes on the current context; the first allocation under a name
// has exactly the requested size. Contents are never carried over.
shared_device_buffer getCachedBuffer(BufferCache& cache, const std::string& name, uint64_t size);
shared_device_buffer getCachedBuffer(BufferCache& cache, const std::string& name);
// Total bytes of the entries whose name begins with `prefix`.
uint64_t cachedBufferBytes(const BufferCache& cache, const std::string& prefix);
// "allocated N buffers, M MB", then the ten largest entries ("  name: M MB") and "  ..." when there are more.
std::string describeBufferCache(const BufferCache& cache);

}  // namespace gpu
