/*
 * Implements the memory allocator interface by giving each buffer or image a VkDeviceMemory of its
 * own, bound at offset 0, with no sharing of blocks. A create call makes the resource, asks for
 * its requirements, picks a memory type, counts the size against the heap, allocates and binds;
 * the destroy calls undo this. vmaCreateAllocator must come first, since it loads the device
 * functions that the rest calls. One mutex in the allocator guards the heap counters and the map
 * counts, and it is not recursive, so helpers that lock it must be called without it.
 */
#include "gpu/tvk2_allocator.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

// Filled in by vmaCreateAllocator; after that only heapUsage changes, under the mutex. The
// function pointers are all non-null once creation has succeeded, so they are called without a
// test.
struct VmaAllocator_T {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    // Granularity of flush and invalidate ranges on non-coherent memory. It is kept at 1 or more
    // because syncRange divides by it.
    VkDeviceSize atom = 1;

    PFN_vkAllocateMemory allocateMemory = nullptr;
    PFN_vkFreeMemory freeMemory = nullptr;
    PFN_vkMapMemory mapMemory = nullptr;
    PFN_vkUnmapMemory unmapMemory = nullptr;
    PFN_vkFlushMappedMemoryRanges flushRanges = nullptr;
    PFN_vkInvalidateMappedMemoryRanges invalidateRanges = nullptr;
    PFN_vkCreateBuffer createBuffer = nullptr;
    PFN_vkDestroyBuffer destroyBuffer = nullptr;
    PFN_vkCreateImage createImage = nullptr;
    PFN_vkDestroyImage destroyImage = nullptr;
    PFN_vkGetBufferMemoryRequirements bufferRequirements = nullptr;
    PFN_vkGetImageMemoryRequirements imageRequirements = nullptr;
    PFN_vkBindBufferMemory bindBuffer = nullptr;
    PFN_vkBindImageMemory bindImage = nullptr;

    std::mutex mutex;
    // Bytes counted per memory heap, indexed by heapIndex. A size is added before its memory is
    // allocated and taken off again on failure or release.
    std::vector<VkDeviceSize> heapUsage;
};

// Owns one VkDeviceMemory. The size is the one that was counted in heapUsage, so release subtracts
// exactly what allocate added.
struct VmaAllocation_T {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    // Index into the device's memory types, from which the heap and the property flags are looked
    // up again later.
    uint32_t type = 0;
    // Start of the memory while mapCount is above 0, otherwise null.
    void* mapped = nullptr;
    // Open maps of this memory. A mapping requested at creation holds one count itself, so
    // balanced map and unmap calls by users never end it.
    uint32_t mapCount = 0;
    void* userData = nullptr;
};

namespace {

bool hostAccess(const VmaAllocationCreateInfo& info) {
    return (info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                          VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)) != 0;
}

// The memory type for a resource: every required property, then as many preferred ones as possible; -1
// when no type fits.
int chooseMemoryType(const VmaAllocator_T& allocator, const VmaAllocationCreateInfo& info, uint32_t allowedTypes) {
    VkMemoryPropertyFlags required = info.requiredFlags;
    VkMemoryPropertyFlags preferred = info.preferredFlags;
    VkMemoryPropertyFlags avoided = 0;
    // Matters only for the AUTO usages. The mapped flag counts as host access because allocate
    // maps the memory at once, which needs a host-visible type.
    const bool host = hostAccess(info) || (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT);
    switch (info.usage) {
        case VMA_MEMORY_USAGE_GPU_ONLY:
            // A preference rather than a requirement, so the request can still be served from
            // another type when the resource allows no device-local one.
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case VMA_MEMORY_USAGE_CPU_ONLY:
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        case VMA_MEMORY_USAGE_CPU_TO_GPU:
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case VMA_MEMORY_USAGE_GPU_TO_CPU:
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
            preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            break;
        case VMA_MEMORY_USAGE_CPU_COPY:
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
            avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case VMA_MEMORY_USAGE_AUTO:
        case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
        case VMA_MEMORY_USAGE_AUTO_PREFER_HOST:
            // Once the host needs access, the three AUTO usages behave alike. Random access
            // prefers cached memory, which is fast to read; otherwise coherent memory is
            // preferred, for which syncRange has nothing to do.
            if (host) {
                required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
                if (info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)
                    preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
                else
                    preferred |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            } else if (info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
                avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            } else {
                preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            }
            break;
        default:
            break;
    }
    // A mask of 0 means that the caller sets no limit; otherwise a type must be allowed by both
    // the resource and the caller.
    if (info.memoryTypeBits != 0) allowedTypes &= info.memoryTypeBits;
    int best = -1;
    int bestScore = -1;
    for (uint32_t i = 0; i < allocator.memory.memoryTypeCount; ++i) {
        if (!(allowedTypes & (1u << i))) continue;
        const VkMemoryPropertyFlags flags = allocator.memory.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        // Each preferred property is worth two points. For CPU_TO_GPU with no extra flags, a type
        // that is host visible and device local scores 2 and beats a merely host-visible one with
        // 0.
        const int score = __builtin_popcount(flags & preferred) * 2 - __builtin_popcount(flags & avoided);
        // The strict comparison keeps the lowest index among equal scores, so the order in which
        // the driver lists its types decides a tie.
        if (score > bestScore) {
            best = int(i);
            bestScore = score;
        }
    }
    return best;
}

// Dividing before multiplying cannot overflow and rounds down: a heap of 1009 bytes gives 100 * 8
// = 800.
VkDeviceSize heapBudget(const VmaAllocator_T& allocator, uint32_t heap) {
    // Without a driver budget, most of a heap is taken to be ours, as the allocator this one imitates does.
    return allocator.memory.memoryHeaps[heap].size / 10 * 8;
}

// Reserves the size in the heap counter, allocates the memory, then wraps and optionally maps it.
// Each failure after the reservation gives back what was taken so far, and the result stays null,
// which createBound relies on when it cleans up.
VkResult allocate(VmaAllocator allocator, const VkMemoryRequirements& requirements, const VmaAllocationCreateInfo& info,
                  VmaAllocation* result) {
    *result = nullptr;
    const int type = chooseMemoryType(*allocator, info, requirements.memoryTypeBits);
    if (type < 0) return VK_ERROR_FEATURE_NOT_PRESENT;
    // No existing block could be reused here, so a request that forbids a new allocation cannot be
    // met.
    if (info.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const uint32_t heap = allocator->memory.memoryTypes[type].heapIndex;
    {
        // The lock covers only the test and the count; it is released before the slow driver call
        // and before vmaMapMemory, which takes the same mutex.
        std::lock_guard<std::mutex> lock(allocator->mutex);
        // The limit is inclusive and applies only with this flag. With a budget of 800 and 700 in
        // use, a request of 100 passes and one of 101 is refused.
        if ((info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) &&
            allocator->heapUsage[heap] + requirements.size > heapBudget(*allocator, heap))
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // Counted before the allocation so that two threads cannot both pass the budget test.
        allocator->heapUsage[heap] += requirements.size;
    }
    // Every failure return below must call this, or the heap would look fuller than it is for the
    // rest of the allocator's life.
    auto uncount = [&] {
        std::lock_guard<std::mutex> lock(allocator->mutex);
        allocator->heapUsage[heap] -= requirements.size;
    };
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = uint32_t(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult r = allocator->allocateMemory(allocator->device, &allocateInfo, nullptr, &memory);
    if (r != VK_SUCCESS) {
        uncount();
        return r;
    }
    // Running out of host memory is reported as a VkResult, like the other failures, instead of an
    // exception.
    auto* allocation = new (std::nothrow) VmaAllocation_T;
    if (!allocation) {
        allocator->freeMemory(allocator->device, memory, nullptr);
        uncount();
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    allocation->memory = memory;
    allocation->size = requirements.size;
    allocation->type = uint32_t(type);
    allocation->userData = info.pUserData;
    if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
        // Leaves mapCount at 1 for the life of the allocation; release does the matching unmap.
        r = vmaMapMemory(allocator, allocation, &allocation->mapped);
        if (r != VK_SUCCESS) {
            allocator->freeMemory(allocator->device, memory, nullptr);
            delete allocation;
            uncount();
            return r;
        }
    }
    *result = allocation;
    return VK_SUCCESS;
}

// Accepts null, so callers can pass on an allocation that was never made. However many maps are
// still open, one unmap is enough, because the driver mapped the memory only once.
void release(VmaAllocator allocator, VmaAllocation allocation) {
    if (!allocation) return;
    if (allocation->mapCount) allocator->unmapMemory(allocator->device, allocation->memory);
    allocator->freeMemory(allocator->device, allocation->memory, nullptr);
    {
        // The type must be read before the record is deleted; it leads back to the heap that was
        // charged.
        std::lock_guard<std::mutex> lock(allocator->mutex);
        allocator->heapUsage[allocator->memory.memoryTypes[allocation->type].heapIndex] -= allocation->size;
    }
    delete allocation;
}

// Takes the pointer type from the target member, so the cast always matches the variable it fills.
// Returns false when the driver does not know the name.
template <class F>
bool load(VkDevice device, PFN_vkGetDeviceProcAddr getDeviceProcAddr, const char* name, F& target) {
    target = reinterpret_cast<F>(getDeviceProcAddr(device, name));
    return target != nullptr;
}

// Shared body of flush and invalidate. Coherent memory needs neither, and memory that the host
// cannot see has no mapping to synchronise, so both succeed without a driver call.
VkResult syncRange(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size,
                   bool flush) {
    if (!allocator || !allocation) return VK_ERROR_INITIALIZATION_FAILED;
    const VkMemoryPropertyFlags flags = allocator->memory.memoryTypes[allocation->type].propertyFlags;
    if ((flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || !(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return VK_SUCCESS;
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = allocation->memory;
    // Vulkan wants the start on an atom boundary. With an atom of 64, offset 100 and size 50 in a
    // large allocation, the start becomes 64, the end 150 becomes 192 and the range is 128 bytes.
    range.offset = offset / allocator->atom * allocator->atom;
    // VK_WHOLE_SIZE is tested first because it is the largest 64-bit value and adding an offset to
    // it would wrap around. It is also the valid way to reach the end of memory whose size is no
    // multiple of the atom.
    if (size == VK_WHOLE_SIZE || offset + size >= allocation->size) {
        range.size = VK_WHOLE_SIZE;
    } else {
        const VkDeviceSize end = (offset + size + allocator->atom - 1) / allocator->atom * allocator->atom;
        // Rounding up may pass the end: with 1000 bytes, offset 900, size 70 and an atom of 64,
        // the end 1024 is cut to 1000 and the range is 104 bytes from 896.
        range.size = std::min(end, allocation->size) - range.offset;
    }
    return flush ? allocator->flushRanges(allocator->device, 1, &range)
                 : allocator->invalidateRanges(allocator->device, 1, &range);
}

}  // namespace

// Looks up the two physical-device queries through the instance and everything else through the
// device. The caller's function table is read only during this call, and the result is written
// only on success.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* result) {
    if (!createInfo || !result || !createInfo->pVulkanFunctions) return VK_ERROR_INITIALIZATION_FAILED;
    const VmaVulkanFunctions& functions = *createInfo->pVulkanFunctions;
    if (!functions.vkGetInstanceProcAddr || !functions.vkGetDeviceProcAddr) return VK_ERROR_INITIALIZATION_FAILED;
    auto getProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        functions.vkGetInstanceProcAddr(createInfo->instance, "vkGetPhysicalDeviceMemoryProperties"));
    auto getDeviceProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        functions.vkGetInstanceProcAddr(createInfo->instance, "vkGetPhysicalDeviceProperties"));
    if (!getProperties || !getDeviceProperties) return VK_ERROR_INITIALIZATION_FAILED;
    auto* allocator = new (std::nothrow) VmaAllocator_T;
    if (!allocator) return VK_ERROR_OUT_OF_HOST_MEMORY;
    allocator->physical = createInfo->physicalDevice;
    allocator->device = createInfo->device;
    getProperties(allocator->physical, &allocator->memory);
    VkPhysicalDeviceProperties properties{};
    getDeviceProperties(allocator->physical, &properties);
    allocator->atom = std::max<VkDeviceSize>(1, properties.limits.nonCoherentAtomSize);
    allocator->heapUsage.assign(allocator->memory.memoryHeapCount, 0);
    const PFN_vkGetDeviceProcAddr get = functions.vkGetDeviceProcAddr;
    const VkDevice d = allocator->device;
    // The chain stops at the first name that is not found, and the half-filled allocator is then
    // deleted, so no caller gets one with a null function.
    const bool loaded = load(d, get, "vkAllocateMemory", allocator->allocateMemory) &&
                        load(d, get, "vkFreeMemory", allocator->freeMemory) &&
                        load(d, get, "vkMapMemory", allocator->mapMemory) &&
                        load(d, get, "vkUnmapMemory", allocator->unmapMemory) &&
                        load(d, get, "vkFlushMappedMemoryRanges", allocator->flushRanges) &&
                        load(d, get, "vkInvalidateMappedMemoryRanges", allocator->invalidateRanges) &&
                        load(d, get, "vkCreateBuffer", allocator->createBuffer) &&
                        load(d, get, "vkDestroyBuffer", allocator->destroyBuffer) &&
                        load(d, get, "vkCreateImage", allocator->createImage) &&
                        load(d, get, "vkDestroyImage", allocator->destroyImage) &&
                        load(d, get, "vkGetBufferMemoryRequirements", allocator->bufferRequirements) &&
                        load(d, get, "vkGetImageMemoryRequirements", allocator->imageRequirements) &&
                        load(d, get, "vkBindBufferMemory", allocator->bindBuffer) &&
                        load(d, get, "vkBindImageMemory", allocator->bindImage);
    if (!loaded) {
        delete allocator;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *result = allocator;
    return VK_SUCCESS;
}

// Frees the bookkeeping only, not the device memory of allocations that are still alive. These
// must be released first, since releasing them needs the allocator's function pointers and
// counters.
void vmaDestroyAllocator(VmaAllocator allocator) {
    delete allocator;
}

namespace {

// Creates a buffer or an image, gives it memory of its own and binds it; on failure nothing is left.
template <class Handle, class Info, class Create, class Destroy, class Requirements, class Bind>
VkResult createBound(VmaAllocator allocator, const Info* info, const VmaAllocationCreateInfo* allocationInfo,
                     Handle* handle, VmaAllocation* allocation, VmaAllocationInfo* resultInfo, Create create,
                     Destroy destroy, Requirements requirements, Bind bind) {
    // The info pointers of vmaCreateBuffer and vmaCreateImage are checked here, not there.
    if (!allocator || !info || !allocationInfo || !handle || !allocation) return VK_ERROR_INITIALIZATION_FAILED;
    *handle = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult r = create(allocator->device, info, nullptr, handle);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements needs{};
    requirements(allocator->device, *handle, &needs);
    r = allocate(allocator, needs, *allocationInfo, allocation);
    // Offset 0 meets any alignment the resource asks for, so the alignment in the requirements is
    // not consulted.
    if (r == VK_SUCCESS) r = bind(allocator->device, *handle, (*allocation)->memory, 0);
    if (r != VK_SUCCESS) {
        // Covers both failures: after a failed allocate the allocation is null and release does
        // nothing; after a failed bind it frees the memory.
        release(allocator, *allocation);
        destroy(allocator->device, *handle, nullptr);
        *handle = VK_NULL_HANDLE;
        *allocation = nullptr;
        return r;
    }
    if (resultInfo) vmaGetAllocationInfo(allocator, *allocation, resultInfo);
    return VK_SUCCESS;
}

}  // namespace

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocationInfo, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* resultInfo) {
    // Vulkan does not allow a buffer of size 0, so it is refused before the driver sees it. A null
    // info passes this line and is refused by createBound.
    if (bufferInfo && bufferInfo->size == 0) return VK_ERROR_INITIALIZATION_FAILED;
    // Has to be tested before the call, because the arguments already read function pointers from
    // the allocator.
    if (!allocator) return VK_ERROR_INITIALIZATION_FAILED;
    return createBound(allocator, bufferInfo, allocationInfo, buffer, allocation, resultInfo, allocator->createBuffer,
                       allocator->destroyBuffer, allocator->bufferRequirements, allocator->bindBuffer);
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (!allocator) return;
    // The resource goes before the memory it is bound to. Either handle may be null, and the other
    // is still released.
    if (buffer != VK_NULL_HANDLE) allocator->destroyBuffer(allocator->device, buffer, nullptr);
    release(allocator, allocation);
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* allocationInfo, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* resultInfo) {
    if (!allocator) return VK_ERROR_INITIALIZATION_FAILED;
    return createBound(allocator, imageInfo, allocationInfo, image, allocation, resultInfo, allocator->createImage,
                       allocator->destroyImage, allocator->imageRequirements, allocator->bindImage);
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (!allocator) return;
    if (image != VK_NULL_HANDLE) allocator->destroyImage(allocator->device, image, nullptr);
    release(allocator, allocation);
}

// First half of a two-step creation for an image the caller made and keeps owning: it allocates
// but does not bind, so vmaBindImageMemory has to follow before the image is used.
VkResult vmaAllocateMemoryForImage(VmaAllocator allocator, VkImage image, const VmaAllocationCreateInfo* createInfo,
                                   VmaAllocation* allocation, VmaAllocationInfo* allocationInfo) {
    if (!allocator || image == VK_NULL_HANDLE || !createInfo || !allocation) return VK_ERROR_INITIALIZATION_FAILED;
    VkMemoryRequirements needs{};
    allocator->imageRequirements(allocator->device, image, &needs);
    const VkResult r = allocate(allocator, needs, *createInfo, allocation);
    if (r == VK_SUCCESS && allocationInfo) vmaGetAllocationInfo(allocator, *allocation, allocationInfo);
    return r;
}

VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image) {
    if (!allocator || !allocation || image == VK_NULL_HANDLE) return VK_ERROR_INITIALIZATION_FAILED;
    return allocator->bindImage(allocator->device, image, allocation->memory, 0);
}

// Releases memory alone; an image bound to it must be destroyed by its owner.
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation) {
    if (allocator) release(allocator, allocation);
}

// A snapshot: pMappedData is null unless the memory is mapped at this moment, and a later map or
// unmap does not update it.
void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* info) {
    if (!allocation || !info) return;
    *info = VmaAllocationInfo{};
    info->memoryType = allocation->type;
    info->deviceMemory = allocation->memory;
    info->offset = 0;
    info->size = allocation->size;
    info->pMappedData = allocation->mapped;
    info->pUserData = allocation->userData;
    info->pName = nullptr;
}

void vmaGetMemoryTypeProperties(VmaAllocator allocator, uint32_t memoryType, VkMemoryPropertyFlags* flags) {
    // For a bad index the output is left untouched, so the caller should initialise it.
    if (!allocator || !flags || memoryType >= allocator->memory.memoryTypeCount) return;
    *flags = allocator->memory.memoryTypes[memoryType].propertyFlags;
}

// Vulkan forbids mapping memory that is already mapped, so only the first call reaches the driver;
// later ones raise the count and return the same address.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data) {
    if (!allocator || !allocation || !data) return VK_ERROR_INITIALIZATION_FAILED;
    std::lock_guard<std::mutex> lock(allocator->mutex);
    if (allocation->mapCount == 0) {
        const VkMemoryPropertyFlags flags = allocator->memory.memoryTypes[allocation->type].propertyFlags;
        if (!(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) return VK_ERROR_MEMORY_MAP_FAILED;
        void* address = nullptr;
        // Maps the whole memory, so the address suits every later caller whatever part it wants,
        // and syncRange may use any range.
        const VkResult r = allocator->mapMemory(allocator->device, allocation->memory, 0, VK_WHOLE_SIZE, 0, &address);
        if (r != VK_SUCCESS) return r;
        allocation->mapped = address;
    }
    ++allocation->mapCount;
    *data = allocation->mapped;
    return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation) {
    if (!allocator || !allocation) return;
    std::lock_guard<std::mutex> lock(allocator->mutex);
    // A surplus unmap is ignored; decrementing the unsigned count from 0 would wrap it to a huge
    // value.
    if (allocation->mapCount == 0) return;
    // After creation with the mapped flag, one map and one unmap take the count from 1 to 2 and
    // back to 1, and the address stays valid.
    if (--allocation->mapCount == 0) {
        allocator->unmapMemory(allocator->device, allocation->memory);
        allocation->mapped = nullptr;
    }
}

// For use after host writes and before the device reads them.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
    return syncRange(allocator, allocation, offset, size, true);
}

// For use after the device has finished writing and before the host reads.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
    return syncRange(allocator, allocation, offset, size, false);
}

// The caller's array needs one element per memory heap. The lock gives one consistent set of
// counters across the heaps.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets) {
    if (!allocator || !budgets) return;
    std::lock_guard<std::mutex> lock(allocator->mutex);
    for (uint32_t i = 0; i < allocator->memory.memoryHeapCount; ++i) {
        // Block and allocation bytes are equal because a block holds exactly one allocation. Usage
        // counts this allocator's memory only, not what other users of the device hold.
        budgets[i].blockBytes = allocator->heapUsage[i];
        budgets[i].allocationBytes = allocator->heapUsage[i];
        budgets[i].usage = allocator->heapUsage[i];
        budgets[i].budget = heapBudget(*allocator, i);
    }
}
