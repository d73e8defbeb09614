/*
 * Collects buffer and image requests under numeric identifiers and turns them into GPU resources
 * in one step, letting requests of different stages use the same resource. Two greedy planners map
 * each identifier to a leader; allocate() sizes and creates the leaders only, then points every
 * other identifier at its leader's resource. Lookups therefore succeed only after allocate().
 * Requests are kept after allocation, so a later call plans all of them anew.
 */
#include "gpu/tvk/memory_broker.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>
#include <vector>

#include "gpu/tvk/context.h"
#include "gpu/tvk/device_buffer.h"
#include "gpu/tvk/image_buffer.h"

namespace tvk {

// Feeds only the estimate in allocate(). A vertex counts 20 bytes and an index 4, so 1000 vertices
// give 20000 bytes.
uint64_t BufferRequest::byteSize() const {
    switch (kind_) {
    case BufferRequestKind::Vertex: return count_ * 20;
    case BufferRequestKind::Index: return count_ * 4;
    case BufferRequestKind::Storage:
    case BufferRequestKind::Uniform: return count_;
    default: throw std::logic_error("Invalid buffer request");
    }
}

// False for a request against itself, as the stages are equal, so the planner has to enter the
// leader separately. It compares two requests only; two that both fit a leader may still share a
// stage with each other.
bool BufferRequest::compatible(const BufferRequest& other) const {
    return lifetime() != ResourceLifetime::Persistent && other.lifetime() != ResourceLifetime::Persistent &&
           stage() != other.stage() && kind_ == other.kind_ && count_ == other.count_;
}

bool ImageRequest::alike(const ImageRequest& other) const {
    return kind_ == other.kind_ && width_ == other.width_ && height_ == other.height_ && layers_ == other.layers_ &&
           format_ == other.format_;
}

uint64_t ImageRequest::byteSize() const {
    // The marker 0xFFFFFFFF counts as one layer; other values are cut to 32 bits, as createImage()
    // does. At 4 bytes per texel, 1024 x 1024 takes 4 MB as a plain image and 12 MB with 3 layers.
    const uint64_t layer_factor = layers_ == 0xFFFFFFFFu ? 1 : (layers_ & 0xFFFFFFFFu);
    return width_ * height_ * layer_factor * bytesPerPixel(format_);
}

MemoryBroker::MemoryBroker(const std::shared_ptr<Context>& context,
                           const std::shared_ptr<PhotoPrefetcher::Memory>& prefetch_memory)
    : prefetch_memory_(prefetch_memory), context_(context) {}

uint64_t MemoryBroker::requestBuffer(const BufferRequest& request) {
    // Identifiers only grow, so the map's order is the order of requests, and planBufferSharing()
    // makes the earliest one the leader.
    buffer_requests_.emplace(next_buffer_id_, request);
    return next_buffer_id_++;
}

uint64_t MemoryBroker::requestImage(const ImageRequest& request) {
    image_requests_.emplace(next_image_id_, request);
    return next_image_id_++;
}

// Walks the requests by identifier; one that no earlier group has taken becomes a leader. With
// equal kind and count, transient, and stages 1, 1, 2 for identifiers 0, 1, 2, leader 0 first
// takes 2, then leader 1 takes it over: the plan is 0->0, 1->1, 2->1.
SharingPlan MemoryBroker::planBufferSharing() const {
    SharingPlan plan;
    for (auto leader = buffer_requests_.begin(); leader != buffer_requests_.end(); ++leader) {
        if (plan.count(leader->first)) continue;
        plan[leader->first] = leader->first;
        // compatible() checks a member against the leader alone; this set keeps two members of one
        // stage, which may be in use together, out of the same group.
        std::set<int32_t> stages{leader->second.stage()};
        // A later group takes over members of an earlier one; leaders never move.
        for (auto member = std::next(leader); member != buffer_requests_.end(); ++member) {
            if (!leader->second.compatible(member->second) || stages.count(member->second.stage())) continue;
            stages.insert(member->second.stage());
            plan[member->first] = leader->first;
        }
    }
    return plan;
}

// Groups by stage order rather than identifier, so a leader can have a larger identifier than its
// members. Unlike with buffers, an image already in a group is not taken over by a later one.
SharingPlan MemoryBroker::planImageSharing() const {
    std::vector<uint64_t> order;
    for (const auto& entry : image_requests_) order.push_back(entry.first);
    // Equal stages keep identifier order.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return image_requests_.at(a).stage() < image_requests_.at(b).stage();
    });
    SharingPlan plan;
    for (size_t l = 0; l < order.size(); ++l) {
        const uint64_t leader = order[l];
        if (plan.count(leader)) continue;
        const ImageRequest& request = image_requests_.at(leader);
        std::set<int32_t> stages;
        // Starts at the leader itself, which is alike to itself and so enters the plan as its own
        // leader.
        for (size_t m = l; m < order.size(); ++m) {
            const ImageRequest& candidate = image_requests_.at(order[m]);
            if (stages.count(candidate.stage()) || plan.count(order[m]) || !request.alike(candidate)) continue;
            stages.insert(candidate.stage());
            plan[order[m]] = leader;
            // Later stages would overwrite a persistent image, so it closes the group. For alike
            // images at stage 1 (transient), 2 (persistent) and 3 (transient), the first two share
            // and the third starts a new group; a persistent leader stays alone.
            if (candidate.lifetime() == ResourceLifetime::Persistent) break;
        }
    }
    return plan;
}

// Virtual, so a subclass can supply other figures for the limit test. The braces fill DeviceMemory
// by position: size, budget, usage, nvidia.
MemoryBroker::DeviceMemory MemoryBroker::deviceMemory() const {
    const Device& device = context_->device();
    const auto [budget, usage] = device.memoryBudget();
    return {device.memorySize(), budget, usage, device.isNvidia()};
}

// Since all requests are planned again, a repeated call gives earlier identifiers new resources,
// without the old content, and brings back released ones. Old resources live on while a caller
// still holds them.
void MemoryBroker::allocate() {
    const SharingPlan buffer_plan = planBufferSharing();
    const SharingPlan image_plan = planImageSharing();
    uint64_t required = 0;
    for (const auto& [id, leader] : buffer_plan)
        if (id == leader) required += buffer_requests_.at(id).byteSize();
    for (const auto& [id, leader] : image_plan)
        if (id == leader) required += image_requests_.at(id).byteSize();
    std::cout << "Estimated required video memory: " << (required >> 20) << " MB" << std::endl;

    const DeviceMemory memory = deviceMemory();
    // Budget and usage both zero are taken as no budget reported.
    const bool has_budget = memory.budget != 0 || memory.usage != 0;
    std::cout << "Estimated device memory: total " << (memory.size >> 20) << " MB, ";
    if (has_budget)
        std::cout << "used " << (memory.usage >> 20) << " MB, available "
                  << uint64_t(double(memory.budget >> 20) * double(0.95f)) << " MB ";
    else
        std::cout << "used N/A available N/A";
    std::cout << std::endl;
    // The budget sets the limit only on NVIDIA devices that report one; otherwise the total size
    // does. A limit of 0 skips the test. With 8192 MB, a need of 7782 MB passes and 7783 MB
    // throws, before anything is created.
    const uint64_t limit = has_budget && memory.nvidia ? memory.budget : memory.size;
    if (limit != 0 && float(required) > float(limit) * 0.95f) throw std::runtime_error("Not enough memory on device");

    // Everything is created before anything is replaced, so a failing creation leaves the earlier resources.
    std::map<uint64_t, std::shared_ptr<Buffer2>> buffers;
    std::map<uint64_t, std::shared_ptr<Attachment>> images;
    uint64_t allocated = 0;
    for (const auto& [id, leader] : buffer_plan) {
        if (id != leader) continue;
        buffers[id] = createBuffer(buffer_requests_.at(id));
        // Takes the created buffer's own size, so the logged total can differ from the estimate.
        allocated += buffers[id]->size();
    }
    // Every image leader first: in the stage-sorted plan a member may come before its leader.
    for (const auto& [id, leader] : image_plan) {
        if (id != leader) continue;
        images[id] = createImage(image_requests_.at(id));
        allocated += images[id]->memorySize();
    }
    // Sharers hold the same pointer, so releasing one identifier leaves the resource alive for the
    // others.
    for (const auto& [id, leader] : buffer_plan) buffers[id] = buffers.at(leader);
    for (const auto& [id, leader] : image_plan) images[id] = images.at(leader);
    for (auto& entry : buffers) buffers_[entry.first] = std::move(entry.second);
    for (auto& entry : images) images_[entry.first] = std::move(entry.second);

    std::cout << "Allocated " << (allocated >> 20) << " MB of VRAM " << std::endl;
    // The largest total of a single call, not a sum over calls: 300 MB followed by 200 MB leaves
    // 300 MB.
    peak_allocated_bytes_ = std::max(peak_allocated_bytes_, allocated);
}

std::shared_ptr<Buffer2> MemoryBroker::getBuffer(uint64_t id) const {
    const auto found = buffers_.find(id);
    if (found != buffers_.end()) return found->second;
    // Only chooses the message: images_ holds allocated images, so an image identifier not yet
    // allocated, or already released, gets the plain text below.
    if (images_.count(id)) throw std::runtime_error("No such Vulkan Buffer, but there are such Vulkan Image");
    throw std::runtime_error("No such Vulkan Buffer");
}

std::shared_ptr<Attachment> MemoryBroker::getImage(uint64_t id) const {
    const auto found = images_.find(id);
    if (found != images_.end()) return found->second;
    if (buffers_.count(id)) throw std::runtime_error("No such Vulkan Image, but there are such Vulkan Buffer");
    throw std::runtime_error("No such Vulkan Image");
}

std::shared_ptr<Buffer2> MemoryBroker::createBuffer(const BufferRequest& request) const {
    // The index and vertex buffers count in 32 bits; a larger count must not wrap to a smaller buffer.
    const bool counted = request.kind() == BufferRequestKind::Vertex || request.kind() == BufferRequestKind::Index;
    if (counted && request.count() > 0xFFFFFFFFu) throw std::runtime_error("Buffer request too large");
    switch (request.kind()) {
    case BufferRequestKind::Vertex: return std::make_shared<VertexBuffer>(context_, uint32_t(request.count()));
    case BufferRequestKind::Index: return std::make_shared<IndexBuffer>(context_, uint32_t(request.count()));
    case BufferRequestKind::Storage: return std::make_shared<StorageBuffer>(context_, request.count());
    case BufferRequestKind::Uniform: return std::make_shared<UniformBuffer>(context_, request.count());
    default: throw std::logic_error("Invalid buffer request");
    }
}

std::shared_ptr<Attachment> MemoryBroker::createImage(const ImageRequest& request) const {
    // Checked before the casts, which would otherwise turn a width of 0x100000001 into 1.
    if (request.width() > 0xFFFFFFFFu || request.height() > 0xFFFFFFFFu)
        throw std::runtime_error("Image exceeds the device's limits");
    const uint32_t w = uint32_t(request.width());
    const uint32_t h = uint32_t(request.height());
    // The plain-image marker 0xFFFFFFFF arrives at the attachment as -1.
    const int32_t layers = int32_t(uint32_t(request.layers()));
    switch (request.kind()) {
    case ImageRequestKind::Depth: return std::make_shared<DepthAttachment>(context_, w, h, layers, request.format());
    case ImageRequestKind::NonStandartColor:
        return std::make_shared<NonStandartColorAttachment>(context_, w, h, layers, request.format());
    case ImageRequestKind::Texture: return std::make_shared<TextureAttachment>(context_, w, h, layers, request.format());
    // ImageRequest::byteSize() does not look at the kind, so an invalid one surfaces here, whereas
    // an invalid buffer kind already throws during the estimate.
    default: throw std::logic_error("Invalid image request");
    }
}

}  // namespace tvk
