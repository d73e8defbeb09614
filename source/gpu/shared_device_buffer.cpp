/*
 * Allocates, frees, copies and fills linear device memory on CUDA, OpenCL or Vulkan behind handles
 * that share one reference count. A handle finds its payload at offset_ within data_ or
 * vk_buffer_, so a view differs from its parent in offset and size alone. allocate() frames the
 * payload by calling writeGuards(), and release() reads the frame back through checkGuards()
 * before it drops the count. Both use the ordinary write() and read(), whose bounds reach past the
 * payload for that purpose. The plain read() picks its backend from the handle, the other
 * transfers from the current context.
 */
#include "gpu/shared_device_buffer.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "gpu/context.h"
#include "gpu/cuda_interface.h"
#include "gpu/gpu_errors.h"
#include "gpu/opencl_interface.h"
#include "gpu/ref_count.h"
#include "gpu/shared_host_buffer.h"
#include "gpu/vulkan_interface.h"
#include "gpu/work_size.h"

namespace gpu {

namespace {

constexpr const char* kSource = "shared_device_buffer";
constexpr uint32_t kGuardWord = 0x49DD4A47u;
// Matches the large guard exactly: 64 words of 4 bytes are 256 bytes, so a guard of either length
// can be written from, and compared with, the start of one pattern.
constexpr uint64_t kGuardWords = 64;
constexpr uint64_t kLargeGuard = 256;
constexpr uint64_t kSmallGuard = 64;

constexpr int64_t kReleaseOutsideVulkan = 4353531246545LL;
constexpr int64_t kSharedVulkanBuffer = 7834917823912LL;
constexpr int64_t kGuardAlignment = 339520659;
constexpr int64_t kReadBeforeStart = 621161921;
constexpr int64_t kGuardOffset = 401744672;
constexpr int64_t kGuardTooLong = 224549017;

std::string tooManyData(uint64_t n, uint64_t size) {
    return "Too many data for this device buffer: " + std::to_string(n) + " > " + std::to_string(size);
}

std::string notEnoughData(uint64_t n, uint64_t size) {
    return "Not enough data in this device buffer: " + std::to_string(n) + " > " + std::to_string(size);
}

[[noreturn]] void noContext(int line) { throwFailure(kSource, line, "No GPU context"); }

// The engines of the current context, or the failure of the operation's line when the context has none.
std::shared_ptr<ocl::OpenCLEngine> openclEngine(const Context& context, int line) {
    auto engine = context.openclEngine();
    if (!engine) noContext(line);
    return engine;
}

std::shared_ptr<tvk2::VulkanEngine> vulkanEngine(const Context& context, int line) {
    auto engine = context.vulkanEngine();
    if (!engine) noContext(line);
    return engine;
}

// The last byte a pitched transfer touches, counted from the payload start; 0 for an empty extent.
uint64_t pitchedExtent(size_t pitch, size_t width, size_t height) {
    // An empty extent is settled first, because height - 1 would wrap for a height of 0.
    if (width == 0 || height == 0) return 0;
    uint64_t extent = 0;
    // The last row counts only its width: pitch 100, width 60 and height 3 give 2 x 100 + 60 =
    // 260, so a payload of 260 bytes suffices although three full pitches would be 300. An
    // overflow saturates, and the callers' comparison with size_ then refuses it.
    if (__builtin_mul_overflow(uint64_t(height - 1), uint64_t(pitch), &extent) ||
        __builtin_add_overflow(extent, uint64_t(width), &extent))
        return std::numeric_limits<uint64_t>::max();
    return extent;
}

// width x height as one byte count; a product beyond 64 bits saturates, so that the bound checks refuse it.
uint64_t byteCount(size_t width, size_t height) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &n)) return std::numeric_limits<uint64_t>::max();
    return n;
}

// The rectangle of a pitched OpenCL transfer: rows from the payload start, one slice.
struct PitchedRegion {
    // The payload offset goes into the x origin, which OpenCL counts in bytes and adds to the row
    // and slice terms, so it need not be a multiple of the pitch.
    PitchedRegion(uint64_t offset, size_t width, size_t height)
        : bufferOrigin{size_t(offset), 0, 0}, region{width, height, 1} {}
    size_t bufferOrigin[3];
    size_t hostOrigin[3] = {0, 0, 0};
    size_t region[3];
};

// The addition is unsigned, so a negative offset wraps to the right address: base 1000 with offset
// -8 gives 992.
void* deviceAddress(uint64_t base, int64_t offset) { return reinterpret_cast<void*>(base + uint64_t(offset)); }

template <class T>
void fillCuda(const Context& context, uint64_t address, uint64_t elements, const void* pattern) {
    T value;
    std::memcpy(&value, pattern, sizeof(T));
    // fill() has already returned for an empty payload, so elements is at least 1 here. The last
    // launch takes what is left: 2500 elements in pieces of 1000 would run as 1000, 1000 and 500.
    const uint64_t piece = roundWorkSize(elements, 64, 1000000);
    // Each launch gets its own start address and a count of one piece, so positions stay far below 2^31
    // whatever the payload size.
    for (uint64_t start = 0; start < elements; start += piece) {
        const uint64_t count = std::min(piece, elements - start);
        const WorkSize workSize(64, count);
        cuda::fill_memory<T>(workSize, address + start * sizeof(T), value, 0, int32_t(count), context.cudaStream());
    }
}

}  // namespace

const uint32_t* magicGuardPattern() {
    // Built on first use; C++ makes the initialisation of a local static thread-safe, and the
    // vector is never changed afterwards, so threads can check guards against it at the same time.
    static const std::vector<uint32_t> pattern(kGuardWords, kGuardWord);
    return pattern.data();
}

shared_device_buffer::shared_device_buffer(uint64_t size) { allocate(size); }

// Serves as the copy constructor too, since offset defaults to 0. Size shrinks by as much as the
// offset grows, which keeps the payload's end, and with it the suffix guard, in place: a parent
// with offset 64 and size 100 viewed from 40 gives offset 104 and size 60, both ending at 164. An
// offset beyond the parent's size would wrap size_.
shared_device_buffer::shared_device_buffer(const shared_device_buffer& parent, uint64_t offset)
    : ref_count_(parent.ref_count_),
      data_(parent.data_),
      vk_buffer_(parent.vk_buffer_),
      backend_(parent.backend_),
      size_(parent.size_ - offset),
      offset_(parent.offset_ + offset),
      prefix_guard_(parent.prefix_guard_),
      suffix_guard_(parent.suffix_guard_) {
    addRef();
}

shared_device_buffer& shared_device_buffer::operator=(const shared_device_buffer& other) {
    if (this == &other) return *this;
    // Releasing first cannot free what other points to, even when both handles share one
    // allocation, as other's own reference keeps the count above zero. If release() throws, this
    // handle is left empty and other untouched.
    release();
    ref_count_ = other.ref_count_;
    data_ = other.data_;
    vk_buffer_ = other.vk_buffer_;
    backend_ = other.backend_;
    size_ = other.size_;
    offset_ = other.offset_;
    prefix_guard_ = other.prefix_guard_;
    suffix_guard_ = other.suffix_guard_;
    addRef();
    return *this;
}

shared_device_buffer::~shared_device_buffer() {
    // A destructor is noexcept, so an escaping failure would terminate the program; it is printed
    // instead.
    try {
        release();
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
        printError("unknown exception while freeing a device buffer");
    }
}

void shared_device_buffer::swap(shared_device_buffer& other) noexcept {
    std::swap(ref_count_, other.ref_count_);
    std::swap(data_, other.data_);
    std::swap(vk_buffer_, other.vk_buffer_);
    std::swap(backend_, other.backend_);
    std::swap(size_, other.size_);
    std::swap(offset_, other.offset_);
    std::swap(prefix_guard_, other.prefix_guard_);
    std::swap(suffix_guard_, other.suffix_guard_);
}

void shared_device_buffer::addRef() { RefCount::addRef(ref_count_); }

void shared_device_buffer::clearFields() noexcept {
    ref_count_ = nullptr;
    data_ = 0;
    vk_buffer_.reset();
    backend_ = Backend::None;
    size_ = 0;
    offset_ = 0;
    prefix_guard_ = 0;
    suffix_guard_ = 0;
}

void shared_device_buffer::allocate(uint64_t size) {
    // An equal size keeps the memory, its contents and any sharing with other handles. This covers
    // size 0 on an empty handle as well.
    if (size == size_) return;
    // The old reference goes before new memory is requested, so an unshared old block and the new
    // one need not fit on the device together; the price is that a failed allocation leaves
    // nothing to fall back on.
    release();
    if (size == 0) return;
    const Context context = Context::current();
    const Backend backend = context.backend();
    uint64_t prefix = 0;
    uint64_t suffix = 0;
    if (context.memoryGuards()) {
        // A payload of 256 bytes gets 64-byte guards, so CUDA allocates 64 + 256 + 64 = 384 bytes;
        // one of 257 gets 256-byte guards, 769 bytes in total.
        const uint64_t guard = size > 256 ? kLargeGuard : kSmallGuard;
        switch (backend) {
            case Backend::OpenCL:
                suffix = guard;
                break;
            case Backend::Vulkan: {
                const uint64_t alignment = vulkanEngine(context, 260)->bufferOffsetAlignment();
                // The prefix shifts the payload into the buffer, so its length has to be a
                // multiple of the engine's offset alignment: 64 passes for 16 but fails for 256.
                // The zero test comes first because the remainder would divide by it.
                if (alignment == 0 || guard % alignment != 0) throwAssertionError(kGuardAlignment, 258);
                prefix = suffix = guard;
                break;
            }
            case Backend::CUDA:
                prefix = suffix = guard;
                break;
            default:
                noContext(260);
        }
    }
    // Subtracting from the maximum avoids a sum that could wrap; the guards are at most 256 bytes
    // each, so the subtraction itself cannot.
    if (size > std::numeric_limits<uint64_t>::max() - prefix - suffix)
        throw gpu_bad_alloc("Can't allocate " + std::to_string(size) +
                            " bytes of device memory: the size with its guards exceeds 64 bits");
    const uint64_t total = prefix + size + suffix;

    uint64_t data = 0;
    std::shared_ptr<tvk2::raii::BufferData> vkBuffer;
    switch (backend) {
        case Backend::CUDA:
            CUDA_CHECK("cudaMalloc(&data_, size_with_magic_bytes_guards)", 269, cuda::runtime()->malloc(&data, total));
            break;
        case Backend::OpenCL:
            data = reinterpret_cast<uint64_t>(openclEngine(context, 282)->createBuffer(CL_MEM_READ_WRITE, total));
            break;
        case Backend::Vulkan: {
            const auto engine = vulkanEngine(context, 282);
            vkBuffer = engine->createDeviceBuffer(total);
            engine->addAllocatedBytes(size);
            break;
        }
        default:
            noContext(282);
    }
    // The fields are filled only once the device memory exists, and before the guards are written,
    // because write() takes the target, offset and bounds from them. From here on release() can
    // free the memory, which the handler below relies on.
    ref_count_ = RefCount::create();
    data_ = data;
    vk_buffer_ = std::move(vkBuffer);
    backend_ = backend;
    size_ = size;
    offset_ = prefix;
    prefix_guard_ = prefix;
    suffix_guard_ = suffix;
    try {
        writeGuards();
    } catch (...) {
        release();
        throw;
    }
}

void shared_device_buffer::ensure(uint64_t size, float factor) {
    if (size_ >= size) return;
    // Growth is computed in floating point: 1000 bytes with factor 1.5 ask for 1500, while a
    // factor below 1 or a NaN product fails the comparison and leaves target at size. Rounding
    // cannot shrink the request either: 16777217 becomes 16777216 as a float, which is not above
    // size. Old contents are not carried over.
    const double grown = double(float(factor) * float(size));
    uint64_t target = size;
    if (grown >= 18446744073709551616.0)
        target = std::numeric_limits<uint64_t>::max();
    else if (grown > double(size))
        target = uint64_t(grown);
    allocate(std::max(size, target));
}

void shared_device_buffer::release() {
    if (!ref_count_) return;
    const Context context = Context::current();
    // The guards are checked at each drop, also when other handles remain, and before the fields
    // they are read through are cleared. CUDA memory is checked even with no context current; the
    // other backends need an engine for the read. A damaged guard is only reported, as the result
    // is ignored.
    if (context.backend() != Backend::None || backend_ == Backend::CUDA) {
        // A guard that cannot even be read back must not keep the memory from being freed.
        try {
            checkGuards("decref");
        } catch (const std::exception& e) {
            printException(e);
        }
    }
    // The handle is emptied before anything is freed, so that a failing free is never attempted twice.
    RefCount* count = ref_count_;
    const uint64_t data = data_;
    std::shared_ptr<tvk2::raii::BufferData> vkBuffer = std::move(vk_buffer_);
    const Backend backend = backend_;
    const uint64_t size = size_;
    clearFields();
    if (!RefCount::release(count)) return;
    switch (backend) {
        case Backend::CUDA:
            CUDA_CHECK("cudaFree(data_)", 137, cuda::runtime()->free(data));
            break;
        case Backend::OpenCL:
            releaseOpenCLMemory(reinterpret_cast<cl_mem>(data), 142);
            break;
        case Backend::Vulkan: {
            if (context.backend() != Backend::Vulkan)
                throwAssertionError(kReleaseOutsideVulkan, 149, int32_t(context.backend()));
            // The handles' shared pointers run beside ref_count_, so at the last drop the local
            // one has to be the sole owner for the reset to free the buffer.
            if (vkBuffer.use_count() != 1) throwAssertionError(kSharedVulkanBuffer, 151, vkBuffer.use_count());
            vkBuffer.reset();
            vulkanEngine(context, 157)->subAllocatedBytes(size);
            break;
        }
        default:
            noContext(157);
    }
}

void* shared_device_buffer::cuptr() const {
    if (backend_ == Backend::OpenCL) throw gpu_exception("GPU buffer type mismatch");
    return deviceAddress(data_, int64_t(offset_));
}

cl_mem shared_device_buffer::clmem() const {
    if (backend_ == Backend::CUDA) throw gpu_exception("GPU buffer type mismatch");
    return reinterpret_cast<cl_mem>(data_);
}

uint64_t shared_device_buffer::cloffset() const {
    if (backend_ == Backend::CUDA) throw gpu_exception("GPU buffer type mismatch");
    return offset_;
}

uint64_t shared_device_buffer::vkoffset() const {
    if (backend_ != Backend::Vulkan) throw gpu_exception("GPU buffer type mismatch");
    return offset_;
}

void shared_device_buffer::write(const void* data, size_t n) {
    if (n == 0) return;
    // The limit includes the suffix guard because writeGuards() writes through here: a 10-byte
    // payload with 64-byte guards must admit a 64-byte write.
    if (n > size_ + suffix_guard_)
        throw gpu_exception(tooManyData(n, size_) + "+" + std::to_string(suffix_guard_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy(cuptr(), data, size, cudaMemcpyHostToDevice)", 315,
                       cuda::runtime()->memcpy(cuptr(), data, n, cuda::CopyKind::HostToDevice));
            break;
        case Backend::Vulkan:
            if (!vk_buffer_) throw gpu_exception("GPU buffer type mismatch");
            vulkanEngine(context, 328)->writeBuffer(*vk_buffer_, offset_, n, data);
            break;
        case Backend::OpenCL:
            openclEngine(context, 328)->writeBuffer(clmem(), true, offset_, n, data);
            break;
        default:
            noContext(328);
    }
}

void shared_device_buffer::write(const shared_host_buffer& buffer, size_t n) {
    if (n == 0) return;
    // Unlike the pointer overload, this one stops at the payload, so host data cannot overwrite
    // the suffix guard. CUDA and OpenCL are served here.
    if (n > size_) throw gpu_exception(tooManyData(n, size_));
    if (n > buffer.size())
        throw gpu_exception("Not enough data in this host buffer: " + std::to_string(n) + " > " +
                            std::to_string(buffer.size()));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy(cuptr(), buffer.get(), size, cudaMemcpyHostToDevice)", 371,
                       cuda::runtime()->memcpy(cuptr(), buffer.get(), n, cuda::CopyKind::HostToDevice));
            break;
        case Backend::OpenCL:
            openclEngine(context, 379)->writeBuffer(clmem(), true, offset_, n, buffer.get());
            break;
        default:
            noContext(379);
    }
}

void shared_device_buffer::write2D(size_t dpitch, const void* src, size_t spitch, size_t width, size_t height) {
    if (spitch == width && width == dpitch) {
        write(src, byteCount(width, height));
        return;
    }
    const uint64_t extent = pitchedExtent(dpitch, width, height);
    if (extent == 0) return;
    if (extent > size_) throw gpu_exception(tooManyData(extent, size_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::OpenCL: {
            const PitchedRegion rect(offset_, width, height);
            openclEngine(context, 408)->writeBufferRect(clmem(), true, rect.bufferOrigin, rect.hostOrigin, rect.region,
                                                         dpitch, 0, spitch, 0, src);
            break;
        }
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy2D(cuptr(), dpitch, src, spitch, width, height, cudaMemcpyHostToDevice)", 395,
                       cuda::runtime()->memcpy2D(cuptr(), dpitch, src, spitch, width, height,
                                                 cuda::CopyKind::HostToDevice));
            break;
        default:
            noContext(408);
    }
}

void shared_device_buffer::read(void* data, size_t n, ptrdiff_t offset) const {
    if (n == 0) return;
    // A view may read back before its own start, down to byte 0 of the allocation; that is how
    // checkGuards() reaches the prefix, with an offset of -offset_.
    if (int64_t(offset_) + int64_t(offset) < 0) throwAssertionError(kReadBeforeStart, 470);
    // The far end is checked with the relative offset included: a read never leaves the allocation.
    const int64_t end = int64_t(offset) + int64_t(n);
    // A count of 2^63 or more turns negative as int64_t and is refused first. The suffix guard
    // lies within the bound: offset size_ with n equal to the guard's length ends exactly on it.
    if (int64_t(n) < 0 || end < int64_t(offset) || end > int64_t(size_ + suffix_guard_))
        throw gpu_exception("Not enough data in this device buffer: " + std::to_string(offset) + "+" +
                            std::to_string(n) + " > " + std::to_string(size_));
    const uint64_t position = uint64_t(int64_t(offset_) + int64_t(offset));
    // The handle's backend decides, so CUDA memory can be read while no context is current, as
    // release() needs.
    switch (backend_) {
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy(data, (char *) cuptr() + offset, size, cudaMemcpyDeviceToHost)", 477,
                       cuda::runtime()->memcpy(data, deviceAddress(data_, int64_t(position)), n,
                                               cuda::CopyKind::DeviceToHost));
            break;
        case Backend::Vulkan:
            vulkanEngine(Context::current(), 496)->readBuffer(*vk_buffer_, position, n, data);
            break;
        case Backend::OpenCL:
            openclEngine(Context::current(), 496)->readBuffer(clmem(), true, position, n, data);
            break;
        default:
            noContext(496);
    }
}

void shared_device_buffer::read2D(size_t spitch, void* dst, size_t dpitch, size_t width, size_t height) const {
    if (spitch == width && dpitch == width) {
        read(dst, byteCount(width, height), 0);
        return;
    }
    // The pitches swap roles against write2D(): spitch now spaces the device rows, and it alone
    // enters the bound check.
    const uint64_t extent = pitchedExtent(spitch, width, height);
    if (extent == 0) return;
    if (extent > size_)
        throw gpu_exception("Not enough data in this device buffer: 0+" + std::to_string(extent) + " > " +
                            std::to_string(size_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::OpenCL: {
            const PitchedRegion rect(offset_, width, height);
            openclEngine(context, 526)->readBufferRect(clmem(), true, rect.bufferOrigin, rect.hostOrigin, rect.region,
                                                        spitch, 0, dpitch, 0, dst);
            break;
        }
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy2D(dst, dpitch, cuptr(), spitch, width, height, cudaMemcpyDeviceToHost)", 513,
                       cuda::runtime()->memcpy2D(dst, dpitch, cuptr(), spitch, width, height,
                                                 cuda::CopyKind::DeviceToHost));
            break;
        default:
            noContext(526);
    }
}

void shared_device_buffer::copyFrom(const shared_device_buffer& buffer, size_t n) {
    if (n == 0) return;
    if (n > size_) throw gpu_exception(tooManyData(n, size_));
    // Both sides are bounded by their payloads, so a copy neither carries nor overwrites guard
    // words.
    if (n > buffer.size_) throw gpu_exception(notEnoughData(n, buffer.size_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::OpenCL: {
            const cl_mem destination = clmem();
            const cl_mem source = buffer.clmem();
            openclEngine(context, 354)->copyBuffer(source, destination, buffer.offset_, offset_, n);
            break;
        }
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy(cuptr(), buffer.cuptr(), size, cudaMemcpyDeviceToDevice)", 346,
                       cuda::runtime()->memcpy(cuptr(), buffer.cuptr(), n, cuda::CopyKind::DeviceToDevice));
            break;
        default:
            noContext(354);
    }
}

void shared_device_buffer::copyTo(shared_device_buffer& that, size_t n) const {
    if (n == 0) return;
    if (n > size_) throw gpu_exception(notEnoughData(n, size_));
    if (n > that.size_) throw gpu_exception(tooManyData(n, that.size_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::OpenCL: {
            const cl_mem source = clmem();
            const cl_mem destination = that.clmem();
            openclEngine(context, 550)->copyBuffer(source, destination, offset_, that.offset_, n);
            break;
        }
        case Backend::CUDA:
            CUDA_CHECK("cudaMemcpy((char *) that.cuptr(), (char *) cuptr(), size, cudaMemcpyDeviceToDevice)", 542,
                       cuda::runtime()->memcpy(that.cuptr(), cuptr(), n, cuda::CopyKind::DeviceToDevice));
            break;
        default:
            noContext(550);
    }
}

void shared_device_buffer::fill(const void* pattern, size_t pattern_size) {
    if (size_ == 0) return;
    // The pattern size is judged first: the divisibility tests below would divide by it.
    if (pattern_size != 1 && pattern_size != 2 && pattern_size != 4)
        throw gpu_exception("Incorrect pattern_size " + std::to_string(pattern_size) + " for fill bufferWithPattern");
    if (size_ % pattern_size != 0)
        throw gpu_exception("Incorrect pattern_size " + std::to_string(pattern_size) + " for buffer with size " +
                            std::to_string(size_));
    // A view may start at an odd place: offset 66 with a 4-byte pattern leaves 2. OpenCL demands
    // an aligned fill offset, and typed stores in a CUDA kernel need an aligned address.
    if (offset_ % pattern_size != 0)
        throw gpu_exception("Incorrect pattern_size " + std::to_string(pattern_size) + " for buffer with offset " +
                            std::to_string(offset_));
    const Context context = Context::current();
    switch (context.backend()) {
        case Backend::CUDA: {
            const uint64_t address = reinterpret_cast<uint64_t>(cuptr());
            const uint64_t elements = size_ / pattern_size;
            if (pattern_size == 1)
                fillCuda<uint8_t>(context, address, elements, pattern);
            else if (pattern_size == 2)
                fillCuda<uint16_t>(context, address, elements, pattern);
            else
                fillCuda<uint32_t>(context, address, elements, pattern);
            break;
        }
        case Backend::Vulkan:
            if (!vk_buffer_) throw gpu_exception("GPU buffer type mismatch");
            vulkanEngine(context, 460)->fillBuffer(*vk_buffer_, pattern, pattern_size, offset_, size_);
            break;
        case Backend::OpenCL:
            openclEngine(context, 460)->fillBuffer(clmem(), pattern, pattern_size, offset_, size_);
            break;
        default:
            noContext(460);
    }
}

void shared_device_buffer::writeGuards() {
    // A view that starts further in must not write guards: for one at byte 40 of a 100-byte
    // payload with 64-byte guards, prefix_guard_ + size_ would be 124, inside the payload that
    // ends at 164, and data would be overwritten.
    if (offset_ != prefix_guard_) throwAssertionError(kGuardOffset, 562);
    // The guard writes go through write() at a moved offset; the offset is put back whatever happens.
    struct OffsetRestore {
        uint64_t& offset;
        uint64_t value;
        ~OffsetRestore() { offset = value; }
    } restore{offset_, offset_};
    // For 100 payload bytes with 64-byte guards the prefix fills bytes 0 to 63 and the suffix 164
    // to 227. write() adds offset_ itself, so moving it is enough to aim at either guard.
    if (prefix_guard_ > 0) {
        offset_ = 0;
        write(magicGuardPattern(), prefix_guard_);
        offset_ = restore.value;
    }
    if (suffix_guard_ > 0) {
        offset_ = prefix_guard_ + size_;
        write(magicGuardPattern(), suffix_guard_);
    }
}

bool shared_device_buffer::checkGuards(const std::string& info) const {
    std::vector<uint8_t> bytes(kLargeGuard, 0);
    if (prefix_guard_ > 0) {
        if (prefix_guard_ > bytes.size()) throwAssertionError(kGuardTooLong, 595);
        // The offset -offset_ leads to the start of the allocation from a view as well. A damaged
        // prefix ends the check before the suffix is read.
        read(bytes.data(), prefix_guard_, -ptrdiff_t(offset_));
        if (!checkGuardRegion(bytes.data(), prefix_guard_, "prefix " + info)) return false;
    }
    if (suffix_guard_ > 0) {
        if (suffix_guard_ > bytes.size()) throwAssertionError(kGuardTooLong, 595);
        // Cleared so that prefix words left in the buffer cannot pass for an intact suffix.
        std::fill(bytes.begin(), bytes.end(), 0);
        read(bytes.data(), suffix_guard_, ptrdiff_t(size_));
        return checkGuardRegion(bytes.data(), suffix_guard_, "suffix " + info);
    }
    return true;
}

bool shared_device_buffer::checkGuardRegion(const uint8_t* bytes, uint64_t count, const std::string& info) const {
    if (count > kLargeGuard) throwAssertionError(kGuardTooLong, 595);
    const uint32_t* pattern = magicGuardPattern();
    // A 64-byte guard is 16 words, a 256-byte one all 64 of the pattern. The first mismatch ends
    // the scan, so a long overrun still yields one report per check.
    for (uint64_t i = 0; i < count / 4; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + 4 * i, 4);
        if (word == pattern[i]) continue;
        // Named by the current context's backend; a buffer released where no context is current (CUDA
        // memory needs none) is named by its own.
        Backend backend = Context::current().backend();
        if (backend == Backend::None) backend = backend_;
        std::cerr << backendName(backend) << " GPU buffer with size=" << size_ << " and offset=" << offset_
                  << " has broken magic guard at index#" << i << " (found value=" << word << ")";
        if (!info.empty()) std::cerr << ", info: " << info;
        std::cerr << std::endl;
        return false;
    }
    return true;
}

}  // namespace gpu
