#pragma once

// Compute kernel launches on the Vulkan engine: kernel sources and their arguments, compiled kernels in a
// least-recently-used cache, descriptor sets, GPU-side assertion slots and the submission scheduler that
// records, submits and later collects the launches on one timeline semaphore.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/shared_device_buffer.h"
#include "gpu/shared_device_image.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_kernel.h"
#include "gpu/tvk2_shader_module_info.h"
#include "gpu/work_size.h"

namespace tvk2 {

// A least-recently-used cache of built values; every entry counts 1. A miss builds the value outside the
// cache lock under a lock of its own key, so one key is built once while other keys stay usable.
template <class Key, class Value>
class CacheLRUSized {
public:
    explicit CacheLRUSized(size_t capacity) : capacity_(capacity) {}

    std::shared_ptr<Value> get(const Key& key, const std::function<std::shared_ptr<Value>()>& build) {
        std::shared_ptr<std::mutex> keyLock;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto hit = lookup(key)) return hit;
            auto& l = key_locks_[key];
            if (!l) l = std::make_shared<std::mutex>();
            keyLock = l;
        }
        std::lock_guard<std::mutex> buildLock(*keyLock);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto hit = lookup(key)) return hit;
        }
        auto value = build();
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_front(key);
        entries_[key] = {value, order_.begin()};
        while (entries_.size() > capacity_) {
            entries_.erase(order_.back());
            order_.pop_back();
        }
        return value;
    }
    bool contains(const Key& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.count(key) != 0;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        order_.clear();
    }

private:
    std::shared_ptr<Value> lookup(const Key& key) {
        auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second.second);
        return found->second.first;
    }

    size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Key> order_;
    std::map<Key, std::pair<std::shared_ptr<Value>, typename std::list<Key>::iterator>> entries_;
    std::map<Key, std::shared_ptr<std::mutex>> key_locks_;
};

// The constant block of a launch, copied.
class PushConstant {
public:
    template <class T>
    explicit PushConstant(const T& value)
        : bytes_(reinterpret_cast<const uint8_t*>(&value), reinterpret_cast<const uint8_t*>(&value) + sizeof(T)),
          data_(bytes_.data()),
          size_(uint32_t(sizeof(T))) {}

    std::vector<uint8_t> bytes_;
    const uint8_t* data_;
    uint32_t size_;
};

// One launch argument: absent, a device buffer, or the images of one binding. Argument i binds to binding i
// of set 0.
class VulkanKernelArg {
public:
    VulkanKernelArg() = default;
    VulkanKernelArg(const gpu::shared_device_buffer& buffer) : empty_(false), device_buffer_(&buffer) {}
    VulkanKernelArg(const gpu::shared_device_image& image) : empty_(false), own_images_{&image} {
        images_ = &own_images_;
    }
    VulkanKernelArg(const std::vector<const gpu::shared_device_image*>& images) : empty_(false), images_(&images) {}
    VulkanKernelArg(const VulkanKernelArg& other)
        : empty_(other.empty_), device_buffer_(other.device_buffer_), own_images_(other.own_images_) {
        images_ = other.images_ == &other.own_images_ ? &own_images_ : other.images_;
    }
    VulkanKernelArg& operator=(const VulkanKernelArg&) = delete;

    bool empty_ = true;
    const gpu::shared_device_buffer* device_buffer_ = nullptr;
    const std::vector<const gpu::shared_device_image*>* images_ = nullptr;
    std::vector<const gpu::shared_device_image*> own_images_;
};

// The 16-byte record a shader reports its failed checks into (guard, code, line, guard), with the host copy
// each submission reads it back into.
class KernelRassertSlot {
public:
    static constexpr uint32_t kGuard = 239239239;
    explicit KernelRassertSlot(ComputeEngine& engine);
    ~KernelRassertSlot();

    gpu::shared_device_buffer buffer;
    std::atomic<raii::VulkanBuffer*> staging{nullptr};
};

// Where one launch touches one resource.
struct ResourceAccess {
    bool is_image = false;
    uint64_t handle = 0;
    bool writes = false;
    uint32_t stage_mask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    uint32_t access_mask = VK_ACCESS_SHADER_READ_BIT;
    uint32_t aspect_mask = 1;
};

// A barrier the scheduler records before a launch, against the last recorded access of the resource.
struct AccessBarrier {
    ResourceAccess previous;
    ResourceAccess next;
};
// The barriers a launch needs: every resource whose previous or next access writes; reads after reads need
// none. `last` is updated to the launch's accesses.
std::vector<AccessBarrier> accessBarriers(std::map<uint64_t, ResourceAccess>& last,
                                          const std::vector<ResourceAccess>& accesses);
// Records the barriers of `accessBarriers` as one pipeline barrier command (none when nothing needs one).
void recordAccessBarriers(CommandRecorder& recorder, std::map<uint64_t, ResourceAccess>& last,
                          const std::vector<ResourceAccess>& accesses);

// One line on the standard output, naming the current engine's device, for a pipeline that took longer than
// 0.1 s to build; nothing for quicker ones.
void reportCompilationTime(double seconds);
// Seconds from `start` to now, never negative.
double secondsSince(std::chrono::steady_clock::time_point start);

// A compiled compute kernel.
class VulkanKernel {
public:
    VulkanKernel(ComputeEngine& engine, const SpirvProgram& program);

    std::shared_ptr<vk::raii::DescriptorSetLayout> set0_layout_;
    std::shared_ptr<vk::raii::DescriptorSetLayout> set1_layout_;
    std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout_;
    std::shared_ptr<vk::raii::Pipeline> pipeline_;
    std::shared_ptr<ShaderModuleInfo> module_info_;
    std::string name_;
    bool has_rassert_ = false;
    std::vector<std::shared_ptr<KernelRassertSlot>> rassert_slots_;
    std::atomic<uint32_t> launch_counter_{0};
    std::vector<std::pair<uint32_t, bool>> bindings_;
    std::vector<uint32_t> array_sizes_;
};

class Scheduler {
public:
    using Recorder = std::function<void(const vk::raii::CommandBuffer&)>;

    Scheduler(ComputeEngine& engine, uint32_t inFlightLimit);
    ~Scheduler();

    uint64_t submit(const std::vector<ResourceAccess>& accesses, const Recorder& record,
                    std::vector<std::shared_ptr<void>> keepAlive, std::shared_ptr<KernelRassertSlot> slot,
                    std::function<void()> completion);
    void collectCompleted();
    void wait(uint64_t number);
    // Every submission made so far.
    void waitAll();
    uint64_t lastSubmitted() const;
    size_t inFlight() const;

private:
    struct Submission {
        uint64_t number;
        vk::raii::CommandBuffer commands;
        std::vector<std::shared_ptr<void>> keep_alive;
        std::shared_ptr<KernelRassertSlot> slot;
        std::function<void()> completion;
    };
    void waitFor(uint64_t number);
    void finish(Submission& s);

    ComputeEngine& engine_;
    const uint32_t limit_;
    vk::raii::Semaphore semaphore_;
    uint64_t last_number_ = 0;
    std::deque<Submission> in_flight_;
    std::map<uint64_t, ResourceAccess> last_access_;
    bool reported_ = false;
};

class GraphicsPipelineState;
struct GraphicsPipelineKey;
class RenderBuilder;

// The compute and graphics pipeline caches of an engine.
class PipelineRuntimeCache {
public:
    PipelineRuntimeCache(ComputeEngine& engine, size_t capacity);
    ~PipelineRuntimeCache();
    std::shared_ptr<VulkanKernel> computeKernel(const SpirvProgram& program);
    std::shared_ptr<GraphicsPipelineState> graphicsState(const GraphicsPipelineKey& key);

private:
    ComputeEngine& engine_;
    CacheLRUSized<uint64_t, VulkanKernel> compute_;
    std::unique_ptr<CacheLRUSized<std::string, GraphicsPipelineState>> graphics_;
};

// The descriptor writes and resource accesses of a launch's arguments, checked against the set-0 bindings
// the shaders declare; argument i binds to binding i. Shared by the compute and the render launch.
struct ArgumentDescriptors {
    explicit ArgumentDescriptors(size_t n) : buffers(n + 1), images(n) { accesses.reserve(n + 1); }
    // Sized up front: the writes point into them.
    std::vector<vk::DescriptorBufferInfo> buffers;
    std::vector<std::vector<vk::DescriptorImageInfo>> images;
    std::vector<vk::WriteDescriptorSet> writes;
    std::vector<ResourceAccess> accesses;
};
void describeArguments(const std::string& name, const std::vector<VulkanKernelArg>& args,
                       const std::vector<std::pair<uint32_t, bool>>& bindings, const std::vector<uint32_t>& arraySizes,
                       const std::function<const ReflectedBinding&(uint32_t)>& declared, vk::DescriptorSet set,
                       uint32_t stage, uint32_t writeAccess, ArgumentDescriptors& out);
// The guard list of a launch's buffer arguments and the completion check that reports a damaged guard under
// "<name>/binding=<i>" and fails with the given assertion.
std::pair<std::shared_ptr<void>, std::function<void()>> guardCheck(const std::vector<VulkanKernelArg>& args,
                                                                   const std::string& name, int64_t assertion,
                                                                   int line);
// The arguments up to the first absent one.
std::vector<VulkanKernelArg> collectKernelArgs(const std::vector<VulkanKernelArg>& args);

// A compute program and its launch.
class KernelSource {
public:
    explicit KernelSource(const SpirvProgram* program) : programs_{program} {}
    explicit KernelSource(std::vector<const SpirvProgram*> programs) : programs_(std::move(programs)) {}

    // Checks the arguments against the shader's bindings and submits; returns the submission number at once.
    uint64_t exec(const PushConstant& constants, const gpu::WorkSize& workSize,
                  const std::vector<VulkanKernelArg>& args) const;
    void execSync(const PushConstant& constants, const gpu::WorkSize& workSize,
                  const std::vector<VulkanKernelArg>& args) const;
    // Draws the builder's triangles into its attachments; returns the submission number at once.
    uint64_t launchRenderAsync(const RenderBuilder& builder, const std::vector<VulkanKernelArg>& args) const;

    std::vector<const SpirvProgram*> programs_;
    std::string entry_point_ = "main";
    // Accumulated seconds; the render launch sets the baking time of its pipeline look-up.
    mutable double execution_time_ = 0;
    mutable double baking_time_ = 0;
    mutable double fence_wait_time_ = 0;
};

// Kernel times of one task: per kernel name when `per_kernel` is set, and the three totals.
struct KernelTimeStatistics {
    std::map<std::string, double> per_kernel_seconds;
    bool per_kernel = false;
    double execution = 0, baking = 0, fence_waits = 0;

    // Adds the source's times; returns the new fence-wait total.
    double add(const KernelSource& source);
    // The part as a whole percentage of the execution total ("0" without execution time).
    std::string bakingPercent() const;
    std::string fencesPercent() const;
    // "slowest kernels:" and the five slowest, when per-kernel times are kept.
    void printSlowest() const;
};

}  // namespace tvk2
