#pragma once

// Short ordered sequences of mosaic compute kernels that the blending stages record together for one image
// extent and submit together (the passes of a weight computation, for example). A chain owns its kernels.
//
// Kernel is the mosaic pipeline's kernel object: `local_size_` (x, y), `command_buffer_`,
// `record(const void* constants, uint32_t groups_x, uint32_t groups_y)` recording its own command buffer,
// and `measuredTime()`, the GPU seconds of its last run (0 without kernel timing).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "gpu/tvk2_vulkan.h"

namespace tvk {

// The push constants every chain entry gets.
struct ChainPushConstants {
    int32_t width;
    int32_t height;
    int32_t pass;
};

template <class Kernel>
struct ChainEntry {
    int32_t pass;  // numbered 0, 1, 2, ... in chain order by the stages
    std::unique_ptr<Kernel> kernel;
};

template <class Kernel>
class KernelChain {
public:
    KernelChain() = default;
    explicit KernelChain(std::vector<ChainEntry<Kernel>> entries) : entries_(std::move(entries)) {}
    KernelChain(KernelChain&& other) noexcept : entries_(std::move(other.entries_)) { other.entries_.clear(); }
    KernelChain& operator=(KernelChain&& other) noexcept {
        if (this != &other) {
            destroy();
            entries_ = std::move(other.entries_);
            other.entries_.clear();
        }
        return *this;
    }
    KernelChain(const KernelChain&) = delete;
    KernelChain& operator=(const KernelChain&) = delete;
    // The kernels go in chain order.
    ~KernelChain() { destroy(); }

    void add(int32_t pass, std::unique_ptr<Kernel> kernel) { entries_.push_back({pass, std::move(kernel)}); }
    const std::vector<ChainEntry<Kernel>>& entries() const { return entries_; }

private:
    void destroy() noexcept {
        for (ChainEntry<Kernel>& entry : entries_) entry.kernel.reset();
        entries_.clear();
    }
    std::vector<ChainEntry<Kernel>> entries_;
};

// Records every kernel of the chain for a width x height extent, each over the groups that cover it, and
// gives their command buffers in chain order.
template <class Kernel>
std::vector<VkCommandBuffer> recordChain(const KernelChain<Kernel>& chain, int32_t width, int32_t height) {
    std::vector<VkCommandBuffer> buffers;
    for (const ChainEntry<Kernel>& entry : chain.entries()) {
        const ChainPushConstants constants{width, height, entry.pass};
        const int32_t local_x = entry.kernel->local_size_.first, local_y = entry.kernel->local_size_.second;
        const int32_t groups_x = (width + local_x - 1) / local_x, groups_y = (height + local_y - 1) / local_y;
        entry.kernel->record(&constants, uint32_t(groups_x), uint32_t(groups_y));
        buffers.push_back(entry.kernel->command_buffer_);
    }
    return buffers;
}

// The summed GPU seconds of the chain's last run.
template <class Kernel>
double chainTime(const KernelChain<Kernel>& chain) {
    double total = 0.0;
    for (const ChainEntry<Kernel>& entry : chain.entries()) total += entry.kernel->measuredTime();
    return total;
}

}  // namespace tvk
