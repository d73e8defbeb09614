/*
 * Hands out reference-counted host memory whose source, malloc or the CUDA runtime, depends on the
 * context current at allocation. Copying and assignment duplicate the fields and raise the shared
 * count, while release empties the handle and frees the block only when the last count goes.
 * Reallocation detaches this handle alone, so other holders keep the old block.
 */
#include "gpu/shared_host_buffer.h"

#include <cstdlib>
#include <utility>

#include "core/exceptions.h"
#include "gpu/context.h"
#include "gpu/cuda_interface.h"
#include "gpu/ref_count.h"

namespace gpu {

namespace {

constexpr const char* kSource = "shared_host_buffer";

}  // namespace

shared_host_buffer::shared_host_buffer(uint64_t size) { allocate(size); }

shared_host_buffer::shared_host_buffer(const shared_host_buffer& other)
    : ref_count_(other.ref_count_), data_(other.data_), kind_(other.kind_), size_(other.size_) {
    addRef();
}

shared_host_buffer& shared_host_buffer::operator=(const shared_host_buffer& other) {
    // Without this test, self-assignment would release the block and then copy the fields just
    // cleared.
    if (this == &other) return *this;
    release();
    ref_count_ = other.ref_count_;
    data_ = other.data_;
    kind_ = other.kind_;
    size_ = other.size_;
    addRef();
    return *this;
}

shared_host_buffer::~shared_host_buffer() {
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    try {
        release();
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
        printError("unknown exception while freeing a host buffer");
    }
}

void shared_host_buffer::swap(shared_host_buffer& other) noexcept {
    std::swap(ref_count_, other.ref_count_);
    std::swap(data_, other.data_);
    std::swap(kind_, other.kind_);
    std::swap(size_, other.size_);
}

void shared_host_buffer::addRef() { RefCount::addRef(ref_count_); }

void shared_host_buffer::allocate(uint64_t size) {
    if (size == size_) return;
    // The old block goes first, so its contents are not carried over and a failure below cannot
    // bring it back.
    release();
    if (size == 0) return;
    void* block = nullptr;
    Kind kind = Empty;
    switch (Context::current().backend()) {
        case Backend::OpenCL:
            block = std::malloc(size);
            if (!block) throw std::bad_alloc();
            kind = Heap;
            break;
        case Backend::CUDA:
            CUDA_CHECK("cudaMallocHost(&data_, size)", 159, cuda::runtime()->mallocHost(&block, size));
            kind = PageLocked;
            break;
        default:
            throwFailure(kSource, 170, "No GPU context");
    }
    // The count is made only once the block exists, so that a failed allocation leaves an empty handle.
    ref_count_ = RefCount::create();
    data_ = block;
    kind_ = kind;
    size_ = size;
}

void shared_host_buffer::ensure(uint64_t size) {
    // With 4096 bytes held, a request for 1024 keeps the block, while 8192 replaces it and loses
    // the contents.
    if (size_ < size) allocate(size);
}

void shared_host_buffer::release() {
    // A null count marks an empty handle, which makes repeated calls harmless.
    if (!ref_count_) return;
    RefCount* count = std::exchange(ref_count_, nullptr);
    void* block = std::exchange(data_, nullptr);
    const Kind kind = std::exchange(kind_, Empty);
    size_ = 0;
    // The handle is empty before the block is freed: a free that fails is reported once and never repeated.
    if (!RefCount::release(count)) return;
    if (kind == Heap)
        std::free(block);
    else if (kind == PageLocked)
        CUDA_CHECK("cudaFreeHost(data_)", 106, cuda::runtime()->freeHost(block));
    else
        throwFailure(kSource, 114, "No GPU context");
}

}  // namespace gpu
