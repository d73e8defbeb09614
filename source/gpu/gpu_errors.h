#pragma once

// The failure classes of the GPU layer. Exhausted device memory and every other GPU failure are told apart
// by class: engines catch gpu::gpu_bad_alloc to fall back to smaller work and gpu::gpu_exception for the
// rest; the backend classes are caught only inside their own engines. The out-of-memory classes of the
// backends derive from gpu::gpu_bad_alloc, not from their backend's failure class.

#include <stdexcept>
#include <string>

namespace gpu {

class gpu_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The common base that handlers catch; the backends throw their own subclasses.
class gpu_bad_alloc : public gpu_exception {
public:
    using gpu_exception::gpu_exception;
};

// Throws gpu_exception "Failure at <file>:<line>: <message>", without ": <message>" when the message is empty.
[[noreturn]] void throwFailure(const std::string& file, int line, const std::string& message);

}  // namespace gpu

namespace cuda {

class cuda_exception : public gpu::gpu_exception {
public:
    using gpu::gpu_exception::gpu_exception;
};

class cuda_bad_alloc : public gpu::gpu_bad_alloc {
public:
    using gpu::gpu_bad_alloc::gpu_bad_alloc;
};

}  // namespace cuda

namespace ocl {

class ocl_exception : public gpu::gpu_exception {
public:
    using gpu::gpu_exception::gpu_exception;
};

class ocl_bad_alloc : public gpu::gpu_bad_alloc {
public:
    using gpu::gpu_bad_alloc::gpu_bad_alloc;
};

}  // namespace ocl

namespace tvk2 {

class vk_exception : public gpu::gpu_exception {
public:
    using gpu::gpu_exception::gpu_exception;
};

class vk_bad_alloc : public gpu::gpu_bad_alloc {
public:
    using gpu::gpu_bad_alloc::gpu_bad_alloc;
};

}  // namespace tvk2
