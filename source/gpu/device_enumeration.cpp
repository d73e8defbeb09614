/*
 * Turns the device rows of CUDA, OpenCL and Vulkan into records of one shape and joins those that
 * describe the same physical device. The rows are collected one interface after another, sorted so
 * that equal names stand together, interleaved where identical cards have to be paired by
 * position, and then merged. That order is binding, because the merge compares neighbours only and
 * the interleaving expects records with a single interface each. The interface switches are
 * process-wide atomics that each enumeration reads again. The free memory query works on a
 * finished record and takes the first interface that can answer.
 */
#include "gpu/device_enumeration.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include "core/exceptions.h"
#include "core/timer.h"
#include "gpu/context.h"
#include "gpu/cuda_devices.h"
#include "gpu/cuda_interface.h"
#include "gpu/opencl_interface.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

// Each switch stands alone and guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> cudaSwitch{true};
std::atomic<bool> openclSwitch{true};
std::atomic<bool> vulkanSwitch{true};

// A backend without a switch gives null; the setter then does nothing and the getter reports the
// interface as disabled.
std::atomic<bool>* interfaceSwitch(Backend backend) {
    switch (backend) {
        case Backend::CUDA:
            return &cudaSwitch;
        case Backend::OpenCL:
            return &openclSwitch;
        case Backend::Vulkan:
            return &vulkanSwitch;
        default:
            return nullptr;
    }
}

// The suffix starts with its space, so "X Compute Engine" becomes "X". The size test comes first
// because the unsigned subtraction would wrap for a shorter name. Only one suffix goes, and other
// names pass through unchanged. All three converters use this, since the merge compares the
// shortened names.
std::string withoutComputeEngine(const std::string& name) {
    static const std::string suffix = " Compute Engine";
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return name;
}

// CUDA rows carry no vendor or type here, so both are filled in as constants. The PCI location
// counts as known for each CUDA record, which lets the merge tell two equal cards apart.
Device fromCuda(const cuda::DeviceRecord& row) {
    Device d;
    d.name = withoutComputeEngine(row.name);
    d.full_name = row.name;
    d.device_type = DeviceType::Gpu;
    d.vendor_id = 0x10DE;
    d.vendor = "Nvidia Corporation";
    d.cc_major = row.major;
    d.cc_minor = row.minor;
    d.compute_units = uint32_t(row.multiProcessorCount);
    d.clock = uint32_t(row.clockMHz);
    d.mem_size = row.totalGlobalMem;
    d.has_pci_extension = true;
    d.pci_bus_id = uint32_t(row.pciBusID);
    d.pci_device_id = uint32_t(row.pciDeviceID);
    d.has_cuda = true;
    d.cuda_device = row.ordinal;
    return d;
}

Device fromOpenCL(const ocl::DeviceDescription& row) {
    Device d;
    d.name = withoutComputeEngine(row.name);
    d.full_name = row.fullName;
    // The type is compared as a whole value, so a row with several type bits set matches neither
    // case and becomes Other.
    d.device_type = row.type == CL_DEVICE_TYPE_GPU   ? DeviceType::Gpu
                    : row.type == CL_DEVICE_TYPE_CPU ? DeviceType::Cpu
                                                     : DeviceType::Other;
    d.vendor_id = row.vendorId;
    d.vendor = row.vendor;
    d.version = row.version;
    d.driver_version = row.driverVersion;
    d.host_unified_memory = row.unifiedMemory;
    d.compute_units = row.computeUnits;
    d.clock = row.maxClockFrequency;
    d.mem_size = row.globalMemSize;
    // The PCI extension wins over the AMD topology. With neither, the location stays flagged
    // unknown: the record sorts as bus 0, device 0, but the group and merge tests do not take
    // those zeros for a real place.
    if (row.hasPciId) {
        d.has_pci_extension = true;
        d.pci_bus_id = row.pciBusId;
        d.pci_device_id = row.pciSlotId;
    } else if (row.hasAmdTopology) {
        d.has_pci_extension = true;
        d.pci_bus_id = uint32_t(int32_t(int8_t(row.amdTopology[21])));
        d.pci_device_id = uint32_t(int32_t(int8_t(row.amdTopology[22])));
    }
    d.has_opencl = true;
    d.opencl_device = row.device;
    return d;
}

// Compute units, clock and the OpenCL version texts keep their defaults here, so a device seen
// through Vulkan alone shows 0 for the first two.
Device fromVulkan(const tvk2::DeviceInfo& row) {
    Device d;
    d.name = withoutComputeEngine(row.name_);
    d.full_name = row.name_;
    d.device_type = row.isGpu() ? DeviceType::Gpu : row.isCpu() ? DeviceType::Cpu : DeviceType::Other;
    d.vendor_id = row.vendor_id_;
    d.vendor = row.vendor_name_;
    d.vulkan_api_version = row.api_version_;
    d.vulkan_driver_version = row.driver_version_;
    d.mem_size = row.memory_size_;
    if (row.has_pci_bus_info_) {
        d.has_pci_extension = true;
        d.pci_bus_id = row.pci_bus_;
        d.pci_device_id = row.pci_device_;
    }
    d.has_vulkan = true;
    d.vulkan_device = row.index_;
    return d;
}

bool isNvidiaOpenCL(const ocl::DeviceDescription& row) {
    return row.vendorId == 0x10DE || row.vendor == "NVIDIA Corporation" || row.vendor == "NVIDIA";
}

// The name comes first so that equal names become neighbours, then the PCI location. False sorts
// before true, so for one card the flags (vulkan, opencl, cuda) give CUDA (0,0,1), OpenCL (0,1,0),
// Vulkan (1,0,0): the CUDA record leads and the others are merged into it. The tuples hold
// references, and the two converted handles live until the comparison ends.
bool sortsBefore(const Device& a, const Device& b) {
    return std::forward_as_tuple(a.name, a.pci_bus_id, a.pci_device_id, a.has_vulkan, a.has_opencl, a.has_cuda,
                                 a.vulkan_device, reinterpret_cast<uintptr_t>(a.opencl_device)) <
           std::forward_as_tuple(b.name, b.pci_bus_id, b.pci_device_id, b.has_vulkan, b.has_opencl, b.has_cuda,
                                 b.vulkan_device, reinterpret_cast<uintptr_t>(b.opencl_device));
}

// An unknown location matches any record of the same name, so the relation is not transitive: a
// first record without a location also gathers cards whose locations differ from each other.
// Callers therefore compare with the group's first record, not with the previous one.
bool sameGroup(const Device& first, const Device& d) {
    if (d.name != first.name) return false;
    if (first.has_pci_extension && d.has_pci_extension)
        return d.pci_bus_id == first.pci_bus_id && d.pci_device_id == first.pci_device_id;
    return true;
}

int interfaceCount(const Device& d) { return int(d.has_cuda) + int(d.has_opencl) + int(d.has_vulkan); }

// Identical cards that each interface sees all of: the k-th card of each interface is placed next to the
// k-th card of the others, so that the neighbour merge pairs them by position.
void interleaveGroups(std::vector<Device>& list) {
    size_t start = 0;
    while (start < list.size()) {
        size_t end = start + 1;
        while (end < list.size() && sameGroup(list[start], list[end])) ++end;
        const size_t groupSize = end - start;
        std::vector<Device> viaCuda, viaOpenCL, viaVulkan;
        for (size_t i = start; i < end; ++i) {
            const Device& d = list[i];
            // Holds only before the merge, while each record still comes from a single interface.
            if (interfaceCount(d) != 1) throwAssertionError(702101691, 255, d.name, groupSize);
            (d.has_cuda ? viaCuda : d.has_opencl ? viaOpenCL : viaVulkan).push_back(d);
        }
        if (viaCuda.size() + viaOpenCL.size() + viaVulkan.size() != groupSize)
            throwAssertionError(141611307, 260, viaOpenCL.size(), viaVulkan.size(), viaCuda.size(), groupSize,
                                list[start].name);
        // Interfaces that list nothing in this group are left out of the comparison; the others
        // must agree on the count. Two Vulkan records without a location sort ahead of two CUDA
        // records, as V0 V1 C0 C1, and become C0 V0 C1 V1. With two CUDA records and one Vulkan
        // record the counts differ and the sorted order stays.
        size_t common = 0;
        bool equal = true;
        for (const auto* part : {&viaCuda, &viaOpenCL, &viaVulkan}) {
            if (part->empty()) continue;
            if (common == 0)
                common = part->size();
            else if (part->size() != common)
                equal = false;
        }
        if (equal && common > 0) {
            std::vector<Device> interleaved;
            for (size_t k = 0; k < common; ++k)
                for (const auto* part : {&viaCuda, &viaOpenCL, &viaVulkan})
                    if (!part->empty()) interleaved.push_back((*part)[k]);
            // The group is overwritten in place, so it has to fill exactly the slots it came from;
            // the bounds of the next group depend on that.
            if (interleaved.size() != groupSize)
                throwAssertionError(435231412431LL, 287, interleaved.size(), groupSize);
            std::copy(interleaved.begin(), interleaved.end(), list.begin() + std::ptrdiff_t(start));
        }
        start = end;
    }
}

// Position p holds the record being built up. After a merge it does not advance, so a third
// interface can still join: CUDA, OpenCL and Vulkan records of one card shrink from three to one
// in two turns. It advances only when the next record has to stay separate.
void mergeNeighbours(std::vector<Device>& list) {
    size_t p = 0;
    while (p + 1 < list.size()) {
        Device& d = list[p];
        const Device& r = list[p + 1];
        if (d.name != r.name) {
            ++p;
            continue;
        }
        // Taking over the neighbour's location has to precede the test below, and it gives later
        // records a real location to be compared with.
        if (!d.has_pci_extension && r.has_pci_extension) {
            d.has_pci_extension = true;
            d.pci_bus_id = r.pci_bus_id;
            d.pci_device_id = r.pci_device_id;
        }
        // Two known locations that differ mean two cards, even under one name.
        if (d.has_pci_extension && r.has_pci_extension &&
            (d.pci_bus_id != r.pci_bus_id || d.pci_device_id != r.pci_device_id)) {
            ++p;
            continue;
        }
        if (r.has_opencl) {
            if (r.has_cuda || r.has_vulkan) throwAssertionError(351324124312412LL, 317);
            // A second OpenCL record of the same name is another card, as one record has room for
            // one OpenCL handle. Otherwise only the fields set below are taken from the neighbour;
            // name, memory size, clock and compute units stay those of the first record.
            if (d.has_opencl) {
                ++p;
                continue;
            }
            d.has_opencl = true;
            d.opencl_device = r.opencl_device;
            d.driver_version = r.driver_version;
            d.host_unified_memory = r.host_unified_memory;
        } else if (r.has_vulkan) {
            if (r.has_cuda || r.has_opencl) throwAssertionError(351324124312412LL, 327);
            if (d.has_vulkan) {
                ++p;
                continue;
            }
            // Without Vulkan, CUDA or OpenCL the record being built would have no interface at
            // all, which no converter produces.
            if (!d.has_cuda && !d.has_opencl) throwAssertionError(567276361128347LL, 325);
            d.has_vulkan = true;
            d.vulkan_device = r.vulkan_device;
            d.vulkan_api_version = r.vulkan_api_version;
            d.vulkan_driver_version = r.vulkan_driver_version;
        } else {
            // A CUDA record behind one of the same name: either a second card, or a card that another
            // interface saw without its PCI location next to cards it did not see at all (two cards seen by
            // CUDA, one by Vulkan). Which card that is cannot be told, so the records stay apart.
            ++p;
            continue;
        }
        // The erase moves the following records down, so the references above are taken again on
        // each turn.
        list.erase(list.begin() + std::ptrdiff_t(p + 1));
    }
}

}  // namespace

void setInterfaceEnabled(Backend backend, bool enabled) {
    if (auto* s = interfaceSwitch(backend)) s->store(enabled, std::memory_order_relaxed);
}

bool interfaceEnabled(Backend backend) {
    const auto* s = interfaceSwitch(backend);
    return s && s->load(std::memory_order_relaxed);
}

std::vector<Device> enumerateDevices(bool cuda_silent, bool opencl_silent, bool vulkan_silent, bool log) {
    Timer total;
    total.start();
    std::vector<Device> list;
    double cudaSeconds = 0;
    double openclSeconds = 0;
    double vulkanSeconds = 0;
    // Set only by actual rows. With CUDA switched off or listing nothing, NVIDIA cards stay
    // available through OpenCL.
    bool cudaListedRows = false;

    if (interfaceEnabled(Backend::CUDA)) {
        Timer timer;
        timer.start();
        std::vector<cuda::DeviceRecord> rows;
        cuda::listDevices(rows, cuda_silent);
        for (const auto& row : rows) list.push_back(fromCuda(row));
        cudaListedRows = !rows.empty();
        cudaSeconds = timer.elapsed();
    }
    if (interfaceEnabled(Backend::OpenCL)) {
        Timer timer;
        timer.start();
        std::vector<ocl::DeviceDescription> rows;
        openclInterface()->listDevices(rows, opencl_silent);
        // An NVIDIA card that CUDA sees is used through CUDA only.
        for (const auto& row : rows)
            if (!(cudaListedRows && isNvidiaOpenCL(row))) list.push_back(fromOpenCL(row));
        openclSeconds = timer.elapsed();
    }
    if (interfaceEnabled(Backend::Vulkan)) {
        Timer timer;
        timer.start();
        std::vector<tvk2::DeviceInfo> rows;
        vulkanInterface()->enumerateDevices(rows, vulkan_silent);
        for (const auto& row : rows) list.push_back(fromVulkan(row));
        vulkanSeconds = timer.elapsed();
    }

    std::sort(list.begin(), list.end(), sortsBefore);
    interleaveGroups(list);
    mergeNeighbours(list);
    // CUDA takes precedence over OpenCL on a merged record. The OpenCL handle is not cleared, so
    // has_opencl decides whether it may be used; the Vulkan flag is untouched.
    for (Device& d : list)
        if (d.has_cuda) d.has_opencl = false;

    if (log) {
        // Counted after the merge, so a card seen through several interfaces counts once.
        const auto gpus = std::count_if(list.begin(), list.end(), [](const Device& d) { return d.isGpu(); });
        std::cout << "Found " << gpus << " GPUs in " << total.elapsed() << " sec";
        std::string parts;
        const auto part = [&](Backend backend, const char* label, double seconds) {
            if (!interfaceEnabled(backend)) return;
            if (!parts.empty()) parts += ", ";
            // The stream keeps the number format of the total time: 0.05 prints as "0.05", where
            // std::to_string would give "0.050000".
            std::ostringstream text;
            text << label << seconds << " sec";
            parts += text.str();
        };
        part(Backend::CUDA, "CUDA: ", cudaSeconds);
        part(Backend::OpenCL, "OpenCL: ", openclSeconds);
        part(Backend::Vulkan, "Vulkan: ", vulkanSeconds);
        if (!parts.empty()) std::cout << " (" << parts << ")";
        std::cout << std::endl;
    }
    return list;
}

namespace {

// The runtime reports memory for the calling thread's current device, so the three paths differ in
// how the asked device becomes current: through a temporary context, because it already is, or by
// a switch that is undone afterwards.
uint64_t cudaFreeMemory(int32_t device) {
    const auto runtime = cuda::runtime();
    uint64_t free_mem_size = 0;
    uint64_t total_mem_size = 0;
    const auto query = [&] {
        CUDA_CHECK("cudaMemGetInfo(&free_mem_size, &total_mem_size)", 435,
                   runtime->memGetInfo(&free_mem_size, &total_mem_size));
    };
    if (!Context::hasCurrent()) {
        // A context made for the query alone; it goes, and clears the thread's current context, on return.
        Context context;
        context.initCuda(device);
        context.activate();
        query();
        return free_mem_size;
    }
    const Context current = Context::current();
    if (current.backend() == Backend::CUDA && current.data().cuda_device == device) {
        query();
        return free_mem_size;
    }
    // Another device's context is current: the runtime answers for the thread's CUDA device, so the asked
    // device is selected for the query and the thread's device restored afterwards.
    int previousCudaDevice = -1;
    CUDA_CHECK("cudaGetDevice(&previousCudaDevice)", 435, runtime->getDevice(&previousCudaDevice));
    CUDA_CHECK("cudaSetDevice(id)", 435, runtime->setDevice(device));
    try {
        query();
    } catch (...) {
        // The result of this restore is not checked, so the error of the query is the one that
        // reaches the caller.
        runtime->setDevice(previousCudaDevice);
        throw;
    }
    CUDA_CHECK("cudaSetDevice(previousCudaDevice)", 435, runtime->setDevice(previousCudaDevice));
    return free_mem_size;
}

}  // namespace

// Each step falls through when it cannot answer: an OpenCL device that is not an AMD GPU goes on
// to Vulkan, and a Vulkan device without a memory budget goes on to the estimate.
uint64_t getFreeMemory(const Device& device) {
    if (device.has_cuda) return cudaFreeMemory(device.cuda_device);
    if (device.has_opencl) {
        const auto engine = openclInterface()->createEngine();
        engine->initForDevice(device.opencl_device, false);
        if (engine->isAmdGpu()) return engine->freeMemory();
    }
    if (device.has_vulkan) {
        const auto vulkan = vulkanInterface();
        tvk2::DeviceInfo info(device.vulkan_device);
        if (vulkan->describeDevice(device.vulkan_device, info) && info.hasMemoryBudget())
            return vulkan->freeMemory(info);
    }
    // Dividing first avoids the overflow that multiplying by four could bring. 8589934592 bytes
    // give 8589934592 - 1717986918 = 6871947674; an unknown size of 0 gives 0.
    return device.mem_size - device.mem_size / 5;
}

}  // namespace gpu
