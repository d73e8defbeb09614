#pragma once

// A small device memory allocator with the calls, structures and flags of the Vulkan Memory Allocator, for the
// Vulkan layers of the program. Every allocation is one VkDeviceMemory of its own (no sub-allocation), which
// is plenty for the few large buffers and images the engines make. Supported: persistent mapping (MAPPED),
// refusal beyond the heap budget (WITHIN_BUDGET), host access hints (HOST_ACCESS_SEQUENTIAL_WRITE,
// HOST_ACCESS_RANDOM), aliasing images (CAN_ALIAS, a no-op with dedicated memory) and the usages AUTO,
// AUTO_PREFER_DEVICE, AUTO_PREFER_HOST, GPU_ONLY, CPU_ONLY, CPU_TO_GPU and GPU_TO_CPU. The allocator is
// thread-safe; it fetches every entry point it needs through the two it is given.

#include <vulkan/vulkan_core.h>

typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

enum VmaAllocatorCreateFlagBits : uint32_t {
    VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x1,
    VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x8,
};
typedef uint32_t VmaAllocatorCreateFlags;

enum VmaMemoryUsage : uint32_t {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_GPU_ONLY = 1,
    VMA_MEMORY_USAGE_CPU_ONLY = 2,
    VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
    VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
    VMA_MEMORY_USAGE_CPU_COPY = 5,
    VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED = 6,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

enum VmaAllocationCreateFlagBits : uint32_t {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
    VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT = 0x2,
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x100,
    VMA_ALLOCATION_CREATE_CAN_ALIAS_BIT = 0x200,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,
};
typedef uint32_t VmaAllocationCreateFlags;

struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkDeviceSize preferredLargeHeapBlockSize;
    const void* pAllocationCallbacks;
    const void* pDeviceMemoryCallbacks;
    const VkDeviceSize* pHeapSizeLimit;
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    uint32_t vulkanApiVersion;
    const void* pTypeExternalMemoryHandleTypes;
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags;
    VmaMemoryUsage usage;
    VkMemoryPropertyFlags requiredFlags;
    VkMemoryPropertyFlags preferredFlags;
    uint32_t memoryTypeBits;
    void* pool;
    void* pUserData;
    float priority;
};

struct VmaAllocationInfo {
    uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;
    VkDeviceSize size;
    void* pMappedData;
    void* pUserData;
    const char* pName;
};

struct VmaBudget {
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
    VkDeviceSize usage;
    VkDeviceSize budget;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocationInfo, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* resultInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* allocationInfo, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* resultInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
// Memory for an image made apart, bound later (and rebound to smaller images made in its place).
VkResult vmaAllocateMemoryForImage(VmaAllocator allocator, VkImage image, const VmaAllocationCreateInfo* createInfo,
                                   VmaAllocation* allocation, VmaAllocationInfo* allocationInfo);
VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image);
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info);
void vmaGetMemoryTypeProperties(VmaAllocator allocator, uint32_t memoryType, VkMemoryPropertyFlags* flags);
// Mapping is counted: the memory stays mapped while any map (or a MAPPED creation) is outstanding.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);
// No-ops on host-coherent memory; otherwise the range is widened to the device's atom size.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);
// One entry per memory heap.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);
