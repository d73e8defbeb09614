/*
 * Builds compute pipelines from SPIR-V programs and launches them in the order of one timeline
 * semaphore. A launch fetches its kernel, checks arguments and work size, fills descriptor sets,
 * and gives the scheduler a recording callback plus the list of buffers and images it touches. The
 * scheduler derives barriers from that list, submits under the engine mutex and queues the
 * submission under a rising number. Results come later: whoever next collects completed work runs
 * the guard checks and reads the assertion record, so an error can surface in a different call
 * from the launch that caused it.
 */
#include "gpu/tvk2_launch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/exceptions.h"
#include "gpu/context.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_render.h"

namespace tvk2 {

// ---- Assertion slots ----

KernelRassertSlot::KernelRassertSlot(ComputeEngine& engine) {
    buffer.allocate(16);
    // The layout is guard, error code, kernel line, guard. Scheduler::finish takes a changed outer
    // word as an overwrite and a non-zero inner word as an error raised by the kernel.
    const uint32_t record[4] = {kGuard, 0, 0, kGuard};
    buffer.write(record, sizeof(record));
    // The slot owns the raw pointer held in the atomic, so whatever exchange hands back is
    // deleted, here and in the destructor.
    delete staging.exchange(engine.createReadbackStagingBuffer(16).release());
}

KernelRassertSlot::~KernelRassertSlot() {
    delete staging.exchange(nullptr);
}

// ---- Barriers ----

std::vector<AccessBarrier> accessBarriers(std::map<uint64_t, ResourceAccess>& last,
                                          const std::vector<ResourceAccess>& accesses) {
    std::vector<AccessBarrier> barriers;
    // Merging by handle first keeps a launch from being ordered against itself: a buffer bound
    // once for reading and once for writing becomes one entry that writes and carries both access
    // masks.
    std::map<uint64_t, ResourceAccess> mine;
    for (const auto& a : accesses) {
        // A resource bound twice by one launch counts once, as written when either binding writes.
        auto [it, inserted] = mine.emplace(a.handle, a);
        if (!inserted) {
            it->second.writes = it->second.writes || a.writes;
            it->second.access_mask |= a.access_mask;
        }
    }
    for (const auto& [handle, next] : mine) {
        auto found = last.find(handle);
        // Two reads need no ordering; any pair with a write does. If A writes a buffer, B and C
        // read it and D writes it, the barriers are A to B and C to D, with none between B and C.
        if (found != last.end() && (found->second.writes || next.writes)) barriers.push_back({found->second, next});
        // Stored even when no barrier was needed, so the next launch is compared with the latest
        // access. The map is changed in place, which is why submit passes a copy.
        last[handle] = next;
    }
    return barriers;
}

void recordAccessBarriers(CommandRecorder& recorder, std::map<uint64_t, ResourceAccess>& last,
                          const std::vector<ResourceAccess>& accesses) {
    const auto barriers = accessBarriers(last, accesses);
    if (barriers.empty()) return;
    std::vector<vk::BufferMemoryBarrier> buffers;
    std::vector<vk::ImageMemoryBarrier> images;
    for (const auto& b : barriers) {
        const vk::AccessFlags from(b.previous.access_mask), to(b.next.access_mask);
        // Both layouts are eGeneral, so this orders accesses without a transition and relies on
        // the image already being in that layout. It spans all mip levels and layers because
        // accesses are tracked per image, not per view.
        if (b.next.is_image)
            images.emplace_back(from, to, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral, VK_QUEUE_FAMILY_IGNORED,
                                VK_QUEUE_FAMILY_IGNORED, vk::Image(VkImage(b.next.handle)),
                                vk::ImageSubresourceRange(vk::ImageAspectFlags(b.next.aspect_mask), 0,
                                                          VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS));
        else
            buffers.emplace_back(from, to, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                 vk::Buffer(VkBuffer(b.next.handle)), 0, VK_WHOLE_SIZE);
    }
    // One command between all stages: a launch has few hazards, and a wider dependency costs little against
    // the dispatch or draw it guards.
    recorder.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands, {},
                             buffers, images);
}

// ---- Kernels ----

void reportCompilationTime(double seconds) {
    // Builds of up to a tenth of a second stay silent.
    if (seconds <= 0.1) return;
    std::cout << "Vulkan kernel compilation done in " << seconds << " seconds for " << currentEngine().deviceInfo().name_
              << std::endl;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

VulkanKernel::VulkanKernel(ComputeEngine& engine, const SpirvProgram& program) : name_(program.name) {
    // The length is tested first because size() - 5 would wrap around for a shorter name.
    if (name_.size() < 5 || name_.compare(name_.size() - 5, 5, "_comp") != 0)
        throwAssertionError(87643212, 41, "not a compute program", name_);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint32_t> code = program.code();
    module_info_ = std::make_shared<ShaderModuleInfo>(code, name_);
    // The pipeline layout below has exactly two sets, 0 for the arguments and 1 for the assertion
    // record, so a shader that uses set 2 or higher has nothing to bind to.
    for (uint32_t set : module_info_->descriptorSetNumbers())
        if (set > 1) throwAssertionError(87643213, 45, name_, set);
    const vk::raii::Device& device = engine.getDevice();
    vk::raii::ShaderModule module(device, vk::ShaderModuleCreateInfo({}, code.size() * 4, code.data()));

    bindings_ = module_info_->descriptorSetBindings(0);
    array_sizes_ = module_info_->descriptorArraySizes(0);
    std::vector<vk::DescriptorSetLayoutBinding> set0;
    // The index is the binding number, and entries whose flag is false are gaps that get no layout
    // entry. An array size of 0 stands for a plain binding and becomes one descriptor; a size of 4
    // stays 4.
    for (uint32_t b = 0; b < bindings_.size(); ++b)
        if (bindings_[b].second)
            set0.emplace_back(b, vk::DescriptorType(bindings_[b].first), std::max(1u, array_sizes_[b]),
                              vk::ShaderStageFlagBits::eCompute);
    set0_layout_ = std::make_shared<vk::raii::DescriptorSetLayout>(device, vk::DescriptorSetLayoutCreateInfo({}, set0));
    const vk::DescriptorSetLayoutBinding slotBinding(0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute);
    // Made for every kernel, with or without an assertion record, so the pipeline layout has the
    // same two-set shape; exec binds set 1 only when the shader declares the record.
    set1_layout_ =
        std::make_shared<vk::raii::DescriptorSetLayout>(device, vk::DescriptorSetLayoutCreateInfo({}, slotBinding));
    has_rassert_ = module_info_->hasBinding(1, 0);
    if (has_rassert_ && module_info_->binding(1, 0).descriptor_type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
        throwAssertionError(87643214, 58, name_);
    const std::array<vk::DescriptorSetLayout, 2> layouts = {**set0_layout_, **set1_layout_};
    const vk::PushConstantRange range(vk::ShaderStageFlagBits::eCompute, 0, module_info_->pushConstantSize());
    vk::PipelineLayoutCreateInfo layoutInfo({}, layouts);
    // Vulkan does not accept a push constant range of size zero, so a shader without constants
    // gets none. layoutInfo keeps a pointer to range, which therefore has to live until the layout
    // is created.
    if (range.size > 0) layoutInfo.setPushConstantRanges(range);
    pipeline_layout_ = std::make_shared<vk::raii::PipelineLayout>(device, layoutInfo);
    const vk::ComputePipelineCreateInfo pipelineInfo(
        {}, vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute, *module, "main"),
        **pipeline_layout_);
    // The shader module is a local variable: Vulkan allows it to be destroyed once the pipeline
    // has been created.
    pipeline_ = std::make_shared<vk::raii::Pipeline>(device, nullptr, pipelineInfo);
    if (has_rassert_)
        for (int i = 0; i < 2; ++i) rassert_slots_.push_back(std::make_shared<KernelRassertSlot>(engine));
    reportCompilationTime(secondsSince(start));
}

PipelineRuntimeCache::PipelineRuntimeCache(ComputeEngine& engine, size_t capacity)
    : engine_(engine),
      compute_(capacity),
      graphics_(std::make_unique<CacheLRUSized<std::string, GraphicsPipelineState>>(capacity)) {}

PipelineRuntimeCache::~PipelineRuntimeCache() = default;

// Keys that produce the same text share one state, so anything that changes the pipeline has to
// show up in text().
std::shared_ptr<GraphicsPipelineState> PipelineRuntimeCache::graphicsState(const GraphicsPipelineKey& key) {
    return graphics_->get(key.text(), [&] { return std::make_shared<GraphicsPipelineState>(engine_, key); });
}

// Looked up by id rather than by name: each SpirvProgram object takes a fresh id, so two objects
// with the same name get separate kernels.
std::shared_ptr<VulkanKernel> PipelineRuntimeCache::computeKernel(const SpirvProgram& program) {
    return compute_.get(program.id, [&] { return std::make_shared<VulkanKernel>(engine_, program); });
}

// ---- Scheduler ----

Scheduler::Scheduler(ComputeEngine& engine, uint32_t inFlightLimit)
    : engine_(engine), limit_(inFlightLimit), semaphore_([&]() -> vk::raii::Semaphore {
          // Checked before the semaphore is made. With a limit of 0 the loop in submit would run
          // on an empty queue and read its front element.
          if (inFlightLimit == 0) throwAssertionError(900120010, 12);
          vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> chain(
              {}, vk::SemaphoreTypeCreateInfo(vk::SemaphoreType::eTimeline, 0));
          return vk::raii::Semaphore(engine.getDevice(), chain.get<vk::SemaphoreCreateInfo>());
      }()) {}

Scheduler::~Scheduler() {
    // Freeing a command buffer touches its pool, which Vulkan requires callers to synchronise.
    // Submissions still queued here are dropped without running their completion or reading their
    // assertion record.
    std::lock_guard<std::recursive_mutex> lock(engine_.engineMutex());
    for (auto& s : in_flight_) s.commands.clear();
}

uint64_t Scheduler::lastSubmitted() const {
    std::lock_guard<std::recursive_mutex> lock(engine_.engineMutex());
    return last_number_;
}

size_t Scheduler::inFlight() const {
    std::lock_guard<std::recursive_mutex> lock(engine_.engineMutex());
    return in_flight_.size();
}

// Waits for room in the queue, records barriers, the caller's commands and the copy of the
// assertion record into one command buffer, then submits it and returns its number. The engine
// mutex is held while recording and submitting, so numbers, access states and queue order agree
// across threads.
uint64_t Scheduler::submit(const std::vector<ResourceAccess>& accesses, const Recorder& record,
                           std::vector<std::shared_ptr<void>> keepAlive, std::shared_ptr<KernelRassertSlot> slot,
                           std::function<void()> completion) {
    std::unique_lock<std::recursive_mutex> lock(engine_.engineMutex());
    // With a limit of 2 and submissions 5 and 6 queued, this waits for 5, collects it and goes on
    // with one left. The lock is released around the wait so that other threads can work; they may
    // fill the queue again, hence the loop. Collecting can throw the error of an earlier launch,
    // in which case nothing new is submitted.
    while (in_flight_.size() >= limit_) {
        const uint64_t oldest = in_flight_.front().number;
        lock.unlock();
        waitFor(oldest);
        lock.lock();
        collectCompleted();
    }
    vk::raii::CommandBuffer commands = engine_.allocateCommandBuffer();
    commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    // Host transfers run as their own submissions before this one; their writes must be seen by the kernel.
    const vk::MemoryBarrier fromTransfers(vk::AccessFlagBits::eTransferWrite,
                                          vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite);
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eAllGraphics, {},
                             fromTransfers, nullptr, nullptr);
    // Barriers are worked out on a copy, so an exception while recording or submitting leaves
    // last_access_ describing only work that was really submitted.
    std::map<uint64_t, ResourceAccess> last = last_access_;
    CommandBufferRecorder recorder(commands);
    recordAccessBarriers(recorder, last, accesses);
    record(commands);
    // The record goes from the kernel's buffer to host-readable staging memory inside the same
    // command buffer. The first barrier makes the shader's writes visible to the copy, the second
    // makes the copy visible to the host; without them finish could read stale words.
    if (slot) {
        const VkBuffer slotBuffer = vulkanBuffer(*slot->buffer.vkbuffer()).buffer();
        const uint64_t offset = slot->buffer.vkoffset();
        const vk::BufferMemoryBarrier toTransfer(vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eTransferRead,
                                                 VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                 vk::Buffer(slotBuffer), offset, 16);
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {},
                                 nullptr, toTransfer, nullptr);
        commands.copyBuffer(vk::Buffer(slotBuffer), vk::Buffer(slot->staging.load()->buffer()),
                            vk::BufferCopy(offset, 0, 16));
        const vk::BufferMemoryBarrier toHost(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                             VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                             vk::Buffer(slot->staging.load()->buffer()), 0, 16);
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, nullptr,
                                 toHost, nullptr);
    }
    commands.end();
    // Numbers start at 1 because the semaphore starts at 0. last_number_ moves only after a
    // successful submit, so a failed one leaves no number that would never be signalled.
    const uint64_t number = last_number_ + 1;
    const vk::TimelineSemaphoreSubmitInfo timeline(nullptr, number);
    const vk::CommandBuffer handle = *commands;
    const vk::Semaphore signal = *semaphore_;
    vk::SubmitInfo info({}, {}, handle, signal);
    // Carries the value the semaphore takes when the work ends. Only the pointer is stored, so
    // timeline has to outlive the submit call.
    info.pNext = &timeline;
    engine_.getQueue().submit(info);
    // The access states change only once the device has accepted the work.
    last_access_ = std::move(last);
    last_number_ = number;
    // Appended in number order, which lets collectCompleted stop at the first entry that is not
    // yet reached.
    in_flight_.push_back({number, std::move(commands), std::move(keepAlive), std::move(slot), std::move(completion)});
    return number;
}

// Reports the outcome of one finished submission by throwing. The completion runs first, so a
// failed guard check hides whatever the assertion record says.
void Scheduler::finish(Submission& s) {
    if (s.completion) s.completion();
    if (s.slot) {
        raii::VulkanBuffer& staging = *s.slot->staging.load();
        // Mapped memory need not be coherent, so the host's view is refreshed before it is read.
        staging.invalidate(0, 16);
        uint32_t record[4];
        std::memcpy(record, staging.mappedData(), sizeof(record));
        if (record[0] != KernelRassertSlot::kGuard) throwAssertionError(873958803, 2678, record[0]);
        if (record[3] != KernelRassertSlot::kGuard) throwAssertionError(453451234, 2679, record[3]);
        // The first kernel error seen by this scheduler is thrown as gpu_failure with the code and
        // kernel line in its text; later ones take the plain assertion path with the same two
        // values.
        if (record[1] != 0 || record[2] != 0) {
            if (!reported_) {
                reported_ = true;
                throwAssertionError<gpu_failure>(concatText("Vulkan kernel detected error on GPU with code=", record[1],
                                                            " at kernel line=", record[2]),
                                                 2683);
            }
            throwAssertionError(580851045351170LL, 2690, record[1], record[2]);
        }
    }
}

// Retires submissions from the front of the queue for as long as the semaphore has reached their
// number: with 4, 5 and 6 queued and a counter of 5, it retires 4 and 5. Completions run with the
// engine mutex held.
void Scheduler::collectCompleted() {
    std::lock_guard<std::recursive_mutex> lock(engine_.engineMutex());
    const uint64_t reached = semaphore_.getCounterValue();
    while (!in_flight_.empty() && in_flight_.front().number <= reached) {
        Submission done = std::move(in_flight_.front());
        in_flight_.pop_front();
        // Released whatever the reports say: the device has finished with everything the submission held.
        struct Release {
            Submission& s;
            ComputeEngine& engine;
            ~Release() {
                std::lock_guard<std::recursive_mutex> lock(engine.engineMutex());
                s.commands.clear();
                s.keep_alive.clear();
                s.slot.reset();
            }
        } release{done, engine_};
        // If this throws, the entry has already left the queue and release still frees it. Later
        // finished entries stay queued for the next call, so each error is reported once.
        finish(done);
    }
}

// Blocks on the semaphore without taking the engine mutex for the wait, so other threads can
// submit meanwhile. It only waits; reports and clean-up are left to collectCompleted.
void Scheduler::waitFor(uint64_t number) {
    const vk::Semaphore handle = *semaphore_;
    wrappedCall("getDevice().waitSemaphores(wait_info, getTimeoutNanosecs())", 900120011ULL, 40,
                engine_.deviceInfo().name_, [&] {
                    return engine_.getDevice().waitSemaphores(vk::SemaphoreWaitInfo({}, handle, number),
                                                              engine_.getTimeoutNanosecs());
                });
}

void Scheduler::wait(uint64_t number) {
    // No submission would be there to signal a number that has not been handed out, so it is
    // refused instead of running into the timeout.
    if (number > lastSubmitted()) throwAssertionError(900120012, 50, number, lastSubmitted());
    waitFor(number);
    collectCompleted();
}

void Scheduler::waitAll() {
    const uint64_t last = lastSubmitted();
    // Zero means nothing has been submitted yet.
    if (last > 0) waitFor(last);
    collectCompleted();
}

// ---- Statistics ----

double KernelTimeStatistics::add(const KernelSource& source) {
    if (per_kernel && !source.programs_.empty() && source.programs_[0])
        per_kernel_seconds[source.programs_[0]->name] += source.execution_time_;
    execution += source.execution_time_;
    baking += source.baking_time_;
    fence_waits += source.fence_wait_time_;
    return fence_waits;
}

namespace {

std::string percentOf(double part, double total) {
    if (total == 0) return "0";
    // Adding 0.5 before the cut rounds to the nearest whole number: 2 of 3 seconds gives 66.67 +
    // 0.5 = 67.17, printed as 67. A zero total is answered earlier to avoid the division.
    return std::to_string(int64_t(100.0 * part / total + 0.5));
}

}  // namespace

std::string KernelTimeStatistics::bakingPercent() const {
    return percentOf(baking, execution);
}
std::string KernelTimeStatistics::fencesPercent() const {
    return percentOf(fence_waits, execution);
}

void KernelTimeStatistics::printSlowest() const {
    if (!per_kernel) return;
    std::vector<std::pair<double, std::string>> times;
    for (const auto& [name, seconds] : per_kernel_seconds) times.emplace_back(seconds, name);
    // Seconds come first in each pair, so this puts the longest time on top; equal times fall back
    // to the name in reverse order. At most five lines are printed.
    std::sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a > b; });
    std::cout << "slowest kernels:" << std::endl;
    for (size_t i = 0; i < times.size() && i < 5; ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", times[i].first);
        std::cout << " - " << seconds << " sec - " << times[i].second << std::endl;
    }
}

// ---- Launch ----

std::vector<VulkanKernelArg> collectKernelArgs(const std::vector<VulkanKernelArg>& all) {
    // The list ends at the first empty argument, so anything after a gap is ignored: a, b, empty,
    // c yields a and b.
    std::vector<VulkanKernelArg> args;
    for (const auto& a : all) {
        if (a.empty_) break;
        args.push_back(a);
    }
    if (args.size() > 41) throwAssertionError(983645707, 1678, uint64_t(args.size()));
    return args;
}

// Gathers the buffer arguments with their binding numbers and returns them with a check to run
// after the launch. The list holds its own buffer objects and is shared by the returned pointer
// and the closure, so the check does not depend on the caller's arguments still existing.
std::pair<std::shared_ptr<void>, std::function<void()>> guardCheck(const std::vector<VulkanKernelArg>& args,
                                                                   const std::string& name, int64_t assertion,
                                                                   int line) {
    auto guards = std::make_shared<std::vector<std::pair<gpu::shared_device_buffer, uint32_t>>>();
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i].device_buffer_) guards->emplace_back(*args[i].device_buffer_, uint32_t(i));
    auto completion = [guards, name, assertion, line] {
        for (const auto& [buffer, binding] : *guards)
            if (!buffer.checkGuards(name + "/binding=" + std::to_string(binding))) throwAssertionError(assertion, line);
    };
    return {guards, completion};
}

// Turns arguments into descriptor writes and an access list, argument i going to binding i. The
// writes point into out.buffers and out.images, so out must stay alive and its elements in place
// until updateDescriptorSets has run.
void describeArguments(const std::string& name, const std::vector<VulkanKernelArg>& args,
                       const std::vector<std::pair<uint32_t, bool>>& bindings, const std::vector<uint32_t>& arraySizes,
                       const std::function<const ReflectedBinding&(uint32_t)>& declared, vk::DescriptorSet set,
                       uint32_t stage, uint32_t writeAccess, ArgumentDescriptors& out) {
    const size_t n = args.size();
    auto& bufferInfos = out.buffers;
    auto& imageInfos = out.images;
    auto& writes = out.writes;
    auto& accesses = out.accesses;
    for (size_t i = 0; i < n; ++i) {
        // The shader does not use this binding and the set layout has no entry for it, so the
        // argument is skipped without a check.
        if (!bindings[i].second) continue;
        const uint32_t type = bindings[i].first;
        const std::string typeName = vk::to_string(vk::DescriptorType(type));
        vk::WriteDescriptorSet write(set, uint32_t(i), 0, 1, vk::DescriptorType(type));
        const bool readOnly = declared(uint32_t(i)).read_only;
        ResourceAccess access;
        // Whatever the shader does not declare read-only counts as written, which may cost an
        // extra barrier but does not miss one.
        access.writes = !readOnly;
        access.access_mask = readOnly ? uint32_t(VK_ACCESS_SHADER_READ_BIT) : writeAccess;
        access.stage_mask = stage;
        if (args[i].device_buffer_) {
            if (type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
                throwAssertionError(963647016, 1698, name, "decr_type=", typeName, "binding/nargs=", uint32_t(i),
                                    uint64_t(n));
            const gpu::shared_device_buffer& buffer = *args[i].device_buffer_;
            if (buffer.backend() != gpu::Backend::Vulkan || !buffer.vkbuffer())
                throw gpu::gpu_exception("GPU buffer type mismatch");
            const VkBuffer handle = vulkanBuffer(*buffer.vkbuffer()).buffer();
            bufferInfos[i] = vk::DescriptorBufferInfo(vk::Buffer(handle), buffer.vkoffset(), VK_WHOLE_SIZE);
            write.setPBufferInfo(&bufferInfos[i]);
            // Tracked by the Vulkan buffer and not by offset, so two ranges of one buffer count as
            // the same resource when barriers are chosen.
            access.handle = uint64_t(handle);
            accesses.push_back(access);
        } else {
            const auto& images = *args[i].images_;
            const uint64_t k = images.size();
            const uint32_t a = arraySizes[i];
            // The image count has to equal the declared array size, with 0 standing for a plain
            // binding that takes one image. Four images for size 4 pass, as does one for size 0;
            // three for size 4 are refused.
            if (!(k == a || (k == 1 && a == 0))) throwAssertionError(565683049, 1708, k, a);
            if (k == 0) {
                write.setDescriptorCount(0);
                writes.push_back(write);
                continue;
            }
            if (type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE &&
                type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE)
                throwAssertionError(423512341412LL, 1712, name, "decr_type=", typeName, "binding/nargs=", uint32_t(i),
                                    uint64_t(n), "image_index/image_array_size=", uint64_t(0), k);
            const ReflectedBinding& binding = declared(uint32_t(i));
            for (uint64_t j = 0; j < k; ++j) {
                const gpu::shared_device_image& image = *images[j];
                if (image.backend() != gpu::Backend::Vulkan || !image.vkImage())
                    throw gpu::gpu_exception("GPU buffer type mismatch");
                raii::VulkanImage& vkImage = vulkanImage(*image.vkImage());
                VkImageView view;
                // An array texture is bound through the view of the whole image and skips the
                // channel check; other bindings see layer 0 and must match the shader's channel
                // count.
                if (binding.arrayed_image) {
                    view = vkImage.getImageView();
                } else {
                    if (vkImage.channels_ != binding.image_channels)
                        throwAssertionError(712753733, 1719, name, "decr_type=", typeName,
                                            "binding/nargs=", uint32_t(i), uint64_t(n),
                                            "arg_image->cn()/image_pixel_channels", uint64_t(vkImage.channels_),
                                            uint64_t(binding.image_channels), "image_index/image_array_size=", j, k,
                                            "binding_image_type=", int32_t(binding.image_type));
                    view = vkImage.layerView(0, false);
                }
                // The pixel type is compared only where reflection could tell it.
                if (binding.image_type != DT_UNDEFINED && image.dataType() != binding.image_type)
                    throwAssertionError(435423521, 1728, name, int32_t(image.dataType()), int32_t(binding.image_type),
                                        uint32_t(i), uint64_t(i));
                imageInfos[i].emplace_back(vk::Sampler(vkImage.getSampler()), vk::ImageView(view),
                                           vk::ImageLayout(vkImage.getLayout()));
                // Each image of an array gets its own access entry, since each has its own handle
                // and may have been used by a different earlier launch.
                ResourceAccess imageAccess = access;
                imageAccess.is_image = true;
                imageAccess.handle = uint64_t(vkImage.getImage());
                imageAccess.aspect_mask = vkImage.getAspectMask();
                accesses.push_back(imageAccess);
            }
            // Set after the loop, because growing the vector can move its elements. The call also
            // sets the descriptor count to k, replacing the 1 given at construction.
            write.setImageInfo(imageInfos[i]);
        }
        writes.push_back(write);
    }
}

// Starts one launch and returns its submission number without waiting for it. Checks come first,
// then descriptors, then the submission; wait on the returned number, or use execSync, to learn
// whether the kernel succeeded.
uint64_t KernelSource::exec(const PushConstant& constants, const gpu::WorkSize& workSize,
                            const std::vector<VulkanKernelArg>& allArgs) const {
    if (programs_.size() != 1 || !programs_[0]) throwAssertionError(983645706, 1665);
    const SpirvProgram& program = *programs_[0];
    gpu::Context context = gpu::Context::current();
    ComputeEngine& engine = currentEngine();
    // Frees finished submissions before new resources are taken. It may throw an error left by an
    // earlier launch, and then this one does not start.
    engine.getScheduler().collectCompleted();
    const std::shared_ptr<VulkanKernel> kernel = engine.getPipelineCache().computeKernel(program);
    if (!kernel) throwAssertionError(47832194123LL, 1676);
    const std::vector<VulkanKernelArg> args = collectKernelArgs(allArgs);
    const size_t n = args.size();
    if (constants.size_ == 0) throwAssertionError(990402328745136LL, 1681);
    if (constants.size_ > kernel->module_info_->pushConstantSize())
        throwAssertionError(990402328745137LL, 1682, kernel->name_, constants.size_,
                            kernel->module_info_->pushConstantSize());
    // Checked before anything is allocated or recorded, so that a refused launch leaves nothing behind.
    const auto& local = kernel->module_info_->localSize();
    // The local size is fixed in the shader, so the caller's must match it in all three
    // dimensions. Group counts must respect both the device limit and 65535, so the second bound
    // holds even on devices that allow more.
    for (int d = 0; d < 3; ++d) {
        if (workSize.localSize[d] != local[d]) throwAssertionError(151466595490051LL, 1852);
        if (workSize.groupCount[d] > engine.deviceInfo().max_workgroup_count_[d]) throwAssertionError(984435569, 1853);
        if (workSize.groupCount[d] > 65535) throwAssertionError(251697852, 1854);
    }
    const auto& bindings = kernel->bindings_;
    const auto& arraySizes = kernel->array_sizes_;
    // Too many arguments are refused here, which also keeps the index into bindings in
    // describeArguments within range.
    if (n > bindings.size())
        throwAssertionError(983645708, 1684, kernel->name_, uint64_t(n), uint64_t(bindings.size()));
    auto set0 = engine.allocateDescriptorSetForBindings(*kernel->set0_layout_, bindings);

    ArgumentDescriptors described(n);
    const auto declared = [&](uint32_t b) -> const ReflectedBinding& { return kernel->module_info_->binding(0, b); };
    describeArguments(kernel->name_, args, bindings, arraySizes, declared, **set0, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                      VK_ACCESS_SHADER_WRITE_BIT, described);
    auto& bufferInfos = described.buffers;
    auto& writes = described.writes;
    auto& accesses = described.accesses;
    std::shared_ptr<vk::raii::DescriptorSet> set1;
    std::shared_ptr<KernelRassertSlot> slot;
    if (kernel->has_rassert_) {
        // Successive launches of a kernel take its two slots in turn: counter values 0, 1, 2 give
        // slots 0, 1, 0. The counter is atomic, so launches from several threads draw different
        // values.
        const uint32_t index = kernel->launch_counter_.fetch_add(1) % uint32_t(kernel->rassert_slots_.size());
        slot = kernel->rassert_slots_.at(index);
        if (!slot) throwAssertionError(23523423141321LL, 1748);
        set1 = engine.allocateDescriptorSet(*kernel->set1_layout_);
        const VkBuffer handle = vulkanBuffer(*slot->buffer.vkbuffer()).buffer();
        // Arguments use entries 0 to n - 1, so the record's descriptor takes entry n. The write
        // below keeps its address.
        bufferInfos[n] = vk::DescriptorBufferInfo(vk::Buffer(handle), slot->buffer.vkoffset(), 16);
        writes.push_back(
            vk::WriteDescriptorSet(**set1, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &bufferInfos[n]));
        ResourceAccess access;
        access.handle = uint64_t(handle);
        access.writes = true;
        access.access_mask = VK_ACCESS_SHADER_WRITE_BIT;
        // Listing the record as written makes the scheduler put a barrier between two launches
        // that share a slot.
        accesses.push_back(access);
    }

    std::shared_ptr<void> guards;
    std::function<void()> completion;
    if (context.memoryGuardChecksAfterKernels())
        std::tie(guards, completion) = guardCheck(args, program.name, 371153662, 1776);
    {
        std::lock_guard<std::recursive_mutex> lock(engine.engineMutex());
        engine.getDevice().updateDescriptorSets(writes, nullptr);
    }
    // The device reads the pipeline and descriptor sets while it runs, so the submission holds
    // them until collectCompleted retires it, even if the cache drops the kernel meanwhile.
    std::vector<std::shared_ptr<void>> keepAlive = {kernel, set0};
    if (set1) keepAlive.push_back(set1);
    if (guards) keepAlive.push_back(guards);

    const std::array<uint32_t, 3> groups = workSize.groupCount;
    // Called by submit before it returns, after the barriers have been recorded, so capturing
    // locals by reference is enough.
    auto record = [&](const vk::raii::CommandBuffer& commands) {
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, **kernel->pipeline_);
        std::vector<vk::DescriptorSet> sets = {**set0};
        if (set1) sets.push_back(**set1);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, **kernel->pipeline_layout_, 0, sets, nullptr);
        commands.pushConstants<uint8_t>(**kernel->pipeline_layout_, vk::ShaderStageFlagBits::eCompute, 0,
                                        vk::ArrayProxy<const uint8_t>(constants.size_, constants.data_));
        commands.dispatch(groups[0], groups[1], groups[2]);
    };
    return engine.getScheduler().submit(accesses, record, std::move(keepAlive), std::move(slot), std::move(completion));
}

void KernelSource::execSync(const PushConstant& constants, const gpu::WorkSize& workSize,
                            const std::vector<VulkanKernelArg>& args) const {
    // Waiting also collects every earlier submission that has finished, so an exception from here
    // may belong to a previous launch.
    const uint64_t number = exec(constants, workSize, args);
    currentEngine().getScheduler().wait(number);
}

}  // namespace tvk2
