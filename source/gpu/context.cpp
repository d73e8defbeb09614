/*
 * Manages the lifetime of a GPU context and answers questions about its device. The init functions
 * only record a backend and device behind an owning share; activate creates the engine or stream
 * on first use and makes the data current for the calling thread. Context objects made afterwards
 * on that thread view the same data without owning them. When the last owning share goes, Owner's
 * destructor empties the buffer cache and releases the backend's resources in a fixed order. The
 * queries mostly go through the view and branch on the backend.
 */
#include "gpu/context.h"

#include <iostream>
#include <stdexcept>

#include "core/exceptions.h"
#include "gpu/gpu_errors.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

constexpr const char* kSource = "gpu/context";

constexpr int64_t kSetterWithoutData = 390216635571203LL;
constexpr int64_t kDeviceIdWithoutView = 390216635571204LL;
constexpr int64_t kDeviceIdBackend = 390216635571205LL;

// The calling thread's current context. `raw` tells the data apart while they are being destroyed, when
// the weak reference no longer locks; it cannot name reused memory, because the weak reference keeps the
// data's control block, and with it their storage, alive.
struct CurrentContext {
    std::weak_ptr<Context::Data> ref;
    const Context::Data* raw = nullptr;
};

// One slot per thread: activating a context on one thread does not make it current on another. The
// slot holds no share, so it never keeps a context alive.
thread_local CurrentContext currentContext;

// Returns a share, so the engine outlives the query that uses it. line is only passed on to the
// failure report.
std::shared_ptr<ocl::OpenCLEngine> requireOpenCLEngine(const Context::Data& data, int line) {
    if (!data.opencl_engine) throwFailure(kSource, line, "No GPU context");
    return data.opencl_engine;
}

// Used from a destructor, where an escaping exception would end the program. Wrapping each step
// separately also lets the later steps run after one has failed.
template <class Step>
void teardownStep(Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
        printError("unknown exception while destroying a GPU context");
    }
}

}  // namespace

// The owning share of context data. Its destructor tears the data down while they are still alive, so that
// the buffers of the cache are released through the engines, and through the context, that made them.
class Context::Owner {
public:
    explicit Owner(std::shared_ptr<Data> data) : data(std::move(data)) {}
    ~Owner();

    std::shared_ptr<Data> data;
};

Context::Owner::~Owner() {
    Data& d = *data;
    CurrentContext& current = currentContext;
    // Dropped on a thread with no current context (the last share may go on any thread): the data are
    // current here while the cache empties, so each buffer finds its own engine.
    if (current.ref.expired()) {
        current.ref = data;
        current.raw = &d;
    }
    // Goes first, while the engines and the stream still exist for the buffers to be released
    // through.
    teardownStep([&] { d.buffer_cache.clear(); });
    if (d.vulkan_engine) {
        teardownStep([&] { d.vulkan_engine->releaseCaches(); });
        teardownStep([&] { d.vulkan_engine->releaseStagingBuffers(); });
        teardownStep([&] { d.vulkan_engine->clearFences(); });
    }
    // Matches both a context that was current here and one put in the slot temporarily above. If a
    // different live context is current, it is left in place and only reported.
    if (current.raw == &d) {
        current.ref.reset();
        current.raw = nullptr;
    } else if (!current.ref.expired()) {
        teardownStep([] { std::cout << "Another GPU context found on context destruction" << std::endl; });
    }
    // The stream is destroyed only after the cached buffers are gone. A failure is printed and
    // teardown carries on.
    if (d.cuda_stream) {
        teardownStep([&] {
            int err = 0;
            CRASH_NOTE("err = cudaStreamDestroy(cuda_stream)", 91, err = cuda::runtime()->streamDestroy(d.cuda_stream));
            if (err != cuda::kSuccess)
                std::cerr << "Warning: cudaStreamDestroy failed: " << cuda::errorText(err) << std::endl;
        });
        d.cuda_stream = nullptr;
    }
    data.reset();
}

// Takes the calling thread's current data as its view. No owning share comes with it, so the
// setters and activate throw on such an object.
Context::Context() : data_(currentContext.ref) {}

Context Context::current() { return Context(); }

// Drops this object's view only; its owning share and the thread's current context stay as they
// are.
void Context::clear() { data_.reset(); }

void Context::initialise(Backend backend) {
    auto data = std::make_shared<Data>();
    data->backend = backend;
    // Replaces a previously owned context, which is torn down here if this was its last share. No
    // device is touched before activate.
    data_ref_ = std::make_shared<Owner>(std::move(data));
}

void Context::initCuda(int32_t device) {
    initialise(Backend::CUDA);
    data_ref_->data->cuda_device = device;
}

void Context::initOpenCL(cl_device_id device) {
    initialise(Backend::OpenCL);
    data_ref_->data->opencl_device = device;
}

void Context::initVulkan(uint64_t deviceIndex) {
    initialise(Backend::Vulkan);
    data_ref_->data->vulkan_device = deviceIndex;
}

// Settings go to the owned data, which exist as soon as an init function has run, even before
// activation.
Context::Data& Context::owned(int line) const {
    if (!data_ref_) throwAssertionError(kSetterWithoutData, line);
    return *data_ref_->data;
}

// Has to be set before the first activate, which passes the value on when it creates the Vulkan
// engine.
void Context::setVulkanValidationLayers(bool enabled) { owned(__LINE__).vulkan_validation_layers = enabled; }

void Context::setMemoryGuards(bool enabled) { owned(__LINE__).memory_guards = enabled; }

void Context::setMemoryGuardChecksAfterKernels(bool enabled) {
    owned(__LINE__).memory_guards_checks_after_kernels = enabled;
}

void Context::activate() {
    if (!data_ref_) throw std::runtime_error("Unexpected GPU context activate call");
    const std::shared_ptr<Data>& data = data_ref_->data;
    const std::shared_ptr<Data> current = currentContext.ref.lock();
    // Activating the same context again is allowed. A former context whose data are gone no longer
    // locks and does not block a new one.
    if (current && current != data) throw std::runtime_error("Another GPU context is already active");
    Data& d = *data;
    // Set-up runs once per data, however often the context is activated. The flag is set only
    // after success, so an exception leaves the context inactive and a later call tries again.
    if (!d.initialized) {
        switch (d.backend) {
            case Backend::CUDA: {
                const auto runtime = cuda::runtime();
                CUDA_CHECK("cudaGetDeviceProperties(&data_ref_->cuda_device_prop, data_ref_->cuda_device)", 236,
                           runtime->getDeviceProperties(&d.cuda_device_prop, d.cuda_device));
                // The device must be selected before the stream is created, because CUDA creates a
                // stream on the thread's current device.
                CUDA_CHECK("cudaSetDevice(data_ref_->cuda_device)", 262, runtime->setDevice(d.cuda_device));
                CUDA_CHECK("cudaStreamCreate(&data_ref_->cuda_stream)", 264, runtime->streamCreate(&d.cuda_stream));
                break;
            }
            case Backend::OpenCL: {
                // Stored only once initialised: a failed set-up leaves no half-made engine behind.
                auto engine = openclInterface()->createEngine();
                engine->initForDevice(d.opencl_device, false);
                d.opencl_engine = std::move(engine);
                break;
            }
            case Backend::Vulkan:
                d.vulkan_engine = vulkanInterface()->createEngine(d.vulkan_device, d.vulkan_validation_layers);
                break;
            default:
                break;
        }
        d.initialized = true;
    }
    // Reached only when set-up succeeded, so neither this object nor the thread ever views data
    // that failed to initialise.
    data_ = data;
    currentContext.ref = data;
    currentContext.raw = data.get();
}

Backend Context::backend() const {
    // The view takes precedence. Without one, a context that has been configured but not activated
    // still reports its chosen backend.
    if (const auto v = view()) return v->backend;
    return ownedBackend();
}

Backend Context::ownedBackend() const { return data_ref_ ? data_ref_->data->backend : Backend::None; }

// True from the init call onwards, before activate has run; it does not look at the data's
// initialized flag.
bool Context::isInitialized() const { return ownedBackend() != Backend::None; }

bool Context::hasCurrent() { return !currentContext.ref.expired(); }

Context::Data& Context::data() const {
    const auto v = view();
    if (!v) throw std::runtime_error("Null context");
    // The data stay alive while a share exists; the owning thread keeps one while it uses them.
    return *v;
}

// This getter and the next two return null without a view, where data() throws, so callers can
// probe for a backend.
std::shared_ptr<ocl::OpenCLEngine> Context::openclEngine() const {
    const auto v = view();
    return v ? v->opencl_engine : nullptr;
}

std::shared_ptr<tvk2::VulkanEngine> Context::vulkanEngine() const {
    const auto v = view();
    return v ? v->vulkan_engine : nullptr;
}

cuda::Stream Context::cudaStream() const {
    const auto v = view();
    return v ? v->cuda_stream : nullptr;
}

bool Context::memoryGuards() const {
    const auto v = view();
    return v && v->memory_guards;
}

bool Context::memoryGuardChecksAfterKernels() const {
    const auto v = view();
    return v && v->memory_guards_checks_after_kernels;
}

bool Context::isIntelGpu() const {
    if (backend() != Backend::OpenCL) return false;
    const auto engine = openclEngine();
    return engine && engine->isIntelGpu();
}

// The meaning depends on the backend: a device index for CUDA and Vulkan, but the handle's pointer
// value for OpenCL, which is good only within this process.
int64_t Context::deviceId() const {
    const auto v = view();
    if (!v) throwAssertionError(kDeviceIdWithoutView, __LINE__);
    switch (v->backend) {
        case Backend::OpenCL:
            return int64_t(reinterpret_cast<intptr_t>(v->opencl_device));
        case Backend::CUDA:
            return v->cuda_device;
        case Backend::Vulkan:
            return int64_t(v->vulkan_device);
        default:
            throwAssertionError(kDeviceIdBackend, __LINE__, int32_t(v->backend));
    }
}

// Counts 256 threads per multiprocessor or compute unit, so 20 units give 5120. Backends without a
// case here, Vulkan included, end in the failure.
int64_t Context::threadCapacity() const {
    switch (backend()) {
        case Backend::CUDA:
            return int64_t(data().cuda_device_prop.multiProcessorCount) * 256;
        case Backend::OpenCL:
            return int64_t(requireOpenCLEngine(data(), 312)->deviceInfo().max_compute_units) * 256;
        default:
            throwFailure(kSource, 312, "No GPU context");
    }
}

uint64_t Context::totalMemory() const {
    switch (backend()) {
        case Backend::CUDA:
            return data().cuda_device_prop.totalGlobalMem;
        case Backend::OpenCL:
            return requireOpenCLEngine(data(), 334)->deviceInfo().global_mem_size;
        default:
            throwFailure(kSource, 334, "No GPU context");
    }
}

uint64_t Context::maxAllocationSize() const {
    switch (backend()) {
        case Backend::CUDA:
            // CUDA uses half of the total memory as the limit, 4 GiB on an 8 GiB device, while
            // OpenCL uses the limit the device reports.
            return data().cuda_device_prop.totalGlobalMem / 2;
        case Backend::OpenCL:
            return requireOpenCLEngine(data(), 377)->deviceInfo().max_mem_alloc_size;
        default:
            throwFailure(kSource, 377, "No GPU context");
    }
}

uint64_t Context::maxWorkGroupSize() const {
    switch (backend()) {
        case Backend::CUDA:
            return uint64_t(data().cuda_device_prop.maxThreadsPerBlock);
        case Backend::OpenCL:
            return requireOpenCLEngine(data(), 397)->deviceInfo().max_workgroup_size;
        default:
            throwFailure(kSource, 397, "No GPU context");
    }
}

std::vector<uint64_t> Context::maxWorkItemSizes() const {
    switch (backend()) {
        case Backend::CUDA: {
            const auto& dims = data().cuda_device_prop.maxThreadsDim;
            return {uint64_t(dims[0]), uint64_t(dims[1]), uint64_t(dims[2])};
        }
        case Backend::OpenCL: {
            const auto& sizes = requireOpenCLEngine(data(), 421)->deviceInfo().max_work_item_sizes;
            return {sizes[0], sizes[1], sizes[2]};
        }
        default:
            throwFailure(kSource, 421, "No GPU context");
    }
}

uint64_t Context::freeMemory() const {
    switch (backend()) {
        case Backend::CUDA: {
            // Called only for its exception: backend() can answer CUDA from the owned data alone,
            // and the query must not run before activation.
            data();
            uint64_t free_mem_size = 0;
            uint64_t total_mem_size = 0;
            CUDA_CHECK("cudaMemGetInfo(&free_mem_size, &total_mem_size)", 350,
                       cuda::runtime()->memGetInfo(&free_mem_size, &total_mem_size));
            return free_mem_size;
        }
        case Backend::OpenCL:
            return requireOpenCLEngine(data(), 359)->freeMemory();
        default:
            throwFailure(kSource, 359, "No GPU context");
    }
}

// The reference is into the context data, so it must not be kept beyond the owning share.
BufferCache& Context::bufferCache() const { return data().buffer_cache; }

}  // namespace gpu
