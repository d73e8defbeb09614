#pragma once

// GPU programs (OpenCL programs, SPIR-V modules) are embedded as byte blobs, some of them gzip-compressed.

#include <cstdint>
#include <string>

namespace gpu {

// The bytes to hand to the API: a blob that starts with the gzip magic 1F 8B is inflated (its first gzip
// member), any other blob is returned as it is; a null blob or one shorter than 2 bytes gives nothing.
// A compressed blob that is corrupt or ends before its stream throws gpu_exception: a damaged program is
// never handed on as a short one.
std::string unpackProgram(const void* data, uint64_t size);

}  // namespace gpu
