#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "gpu/ocl_api.h"
#include "gpu/opencl_interface.h"

namespace ocl {
namespace {

constexpr cl_device_type kGpu = CL_DEVICE_TYPE_GPU;

std::string textOf(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

void addNames(std::set<std::string>& names, const std::vector<char>& buffer) {
    const std::string text = textOf(buffer.data(), buffer.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.insert(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

void DeviceInfo::query(cl_device_id device_id) {
    device_id_ = device_id;
    cl_platform_id platform_id = nullptr;
    char platform_version_string[1024] = {};
    char device_string[1024] = {};
    char vendor_string[1024] = {};
    char driver_version_string[1024] = {};
    cl_device_type device_type = 0;
    cl_uint max_compute_units = 0;
    cl_ulong max_mem_alloc_size = 0;
    cl_uint max_work_item_dimensions = 0;
    size_t max_workgroup_size = 0;
    cl_ulong global_mem_size = 0;
    cl_uint device_address_bits = 0;
    cl_uint vendor_id = 0;
    cl_bool image_support = 0;
    size_t image2d_max_width = 0;
    size_t image2d_max_height = 0;
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_PLATFORM, sizeof(platform_id), &platform_id, NULL));
    OCL_CHECKED(clGetPlatformInfo(platform_id, CL_PLATFORM_VERSION, sizeof(platform_version_string), &platform_version_string, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_NAME, sizeof(device_string), &device_string, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_VENDOR, sizeof(vendor_string), &vendor_string, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DRIVER_VERSION, sizeof(driver_version_string), &driver_version_string, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_TYPE, sizeof(cl_device_type), &device_type, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(max_compute_units), &max_compute_units, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(max_mem_alloc_size), &max_mem_alloc_size, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof(max_work_item_dimensions), &max_work_item_dimensions, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(max_workgroup_size), &max_workgroup_size, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(global_mem_size), &global_mem_size, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_ADDRESS_BITS, sizeof(device_address_bits), &device_address_bits, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_VENDOR_ID, sizeof(vendor_id), &vendor_id, NULL));
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_IMAGE_SUPPORT, sizeof(image_support), &image_support, NULL));
    if (image_support == 1) {
        OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(image2d_max_width), &image2d_max_width, NULL));
        OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(image2d_max_height), &image2d_max_height, NULL));
    }
    std::vector<size_t> max_work_item_sizes(max_work_item_dimensions, 0);
    OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_MAX_WORK_ITEM_SIZES, max_work_item_dimensions * sizeof(size_t), max_work_item_sizes.data(), NULL));

    platform_version = textOf(platform_version_string, sizeof(platform_version_string));
    name = textOf(device_string, sizeof(device_string));
    vendor = textOf(vendor_string, sizeof(vendor_string));
    driver_version = textOf(driver_version_string, sizeof(driver_version_string));
    this->device_type = device_type;
    this->max_compute_units = max_compute_units;
    this->max_mem_alloc_size = max_mem_alloc_size;
    this->max_work_item_dimensions = max_work_item_dimensions;
    this->max_workgroup_size = max_workgroup_size;
    this->global_mem_size = global_mem_size;
    this->device_address_bits = device_address_bits;
    this->vendor_id = vendor_id;
    this->image_support = image_support == 1;
    this->image2d_max_width = image2d_max_width;
    this->image2d_max_height = image2d_max_height;
    for (size_t i = 0; i < 3; ++i)
        this->max_work_item_sizes[i] = i < max_work_item_sizes.size() ? max_work_item_sizes[i] : 0;

    queryExtensions(platform_id, device_id);
    queryVersion(platform_id, device_id);

    const bool gpu = this->device_type == kGpu;
    const bool amdQuery = extensions.count("cl_amd_device_attribute_query") > 0;
    if (gpu && this->vendor_id == 0x1002 && amdQuery) {
        std::memset(device_string, 0, sizeof(device_string));
        OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_BOARD_NAME_AMD, sizeof(device_string), &device_string, NULL));
        name = textOf(device_string, sizeof(device_string));
    }
    safe_name = fileSafeName(*this);
    warp_size = 0;
    wavefront_width = 0;
    if (gpu) {
        if (this->vendor_id == 0x10DE && extensions.count("cl_nv_device_attribute_query")) {
            cl_uint warp_size = 0;
            OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_WARP_SIZE_NV, sizeof(cl_uint), &warp_size, NULL));
            this->warp_size = warp_size;
        } else if (this->vendor_id == 0x1002 && amdQuery) {
            cl_uint wavefront_width = 0;
            OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_WAVEFRONT_WIDTH_AMD, sizeof(cl_uint), &wavefront_width, NULL));
            this->wavefront_width = wavefront_width;
        }
    }
}

void DeviceInfo::queryExtensions(cl_platform_id platform_id, cl_device_id device_id) {
    {
        size_t length = 0;
        OCL_CHECKED(clGetPlatformInfo(platform_id, CL_PLATFORM_EXTENSIONS, 0, 0, &length));
        std::vector<char> buffer(length, 0);
        if (length) OCL_CHECKED(clGetPlatformInfo(platform_id, CL_PLATFORM_EXTENSIONS, sizeof(char) * buffer.size(), buffer.data(), NULL));
        addNames(extensions, buffer);
    }
    {
        size_t length = 0;
        OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_EXTENSIONS, 0, 0, &length));
        std::vector<char> buffer(length, 0);
        if (length) OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_EXTENSIONS, sizeof(char) * buffer.size(), buffer.data(), NULL));
        addNames(extensions, buffer);
    }
}

void DeviceInfo::queryVersion(cl_platform_id platform_id, cl_device_id device_id) {
    constexpr size_t buffer_limit = 1024;
    char buffer[buffer_limit] = {};
    int32_t platformMajor = 0, platformMinor = 0, deviceMajor = 0, deviceMinor = 0;
    OCL_CHECKED(clGetPlatformInfo (platform_id, CL_PLATFORM_VERSION, buffer_limit, buffer, NULL));
    parseVersion(buffer, buffer_limit, platformMajor, platformMinor);
    std::memset(buffer, 0, sizeof(buffer));
    OCL_CHECKED(clGetDeviceInfo (device_id, CL_DEVICE_VERSION, buffer_limit, buffer, NULL));
    parseVersion(buffer, buffer_limit, deviceMajor, deviceMinor);
    const bool deviceLower =
        deviceMajor < platformMajor || (deviceMajor == platformMajor && deviceMinor < platformMinor);
    opencl_major = deviceLower ? deviceMajor : platformMajor;
    opencl_minor = deviceLower ? deviceMinor : platformMinor;
}

void DeviceInfo::parseVersion(const char* text, size_t length, int32_t& major, int32_t& minor) {
    size_t blank = std::string::npos, point = std::string::npos;
    int blanks = 0;
    for (size_t i = 0; i < length && text[i]; ++i) {
        if (text[i] == ' ') {
            if (++blanks == 2) break;
            if (blank == std::string::npos) blank = i;
        } else if (text[i] == '.' && point == std::string::npos) {
            point = i;
        }
    }
    // The digits are read within the text only, so an unterminated buffer is never read past its length.
    const auto number = [&](size_t from) {
        long value = 0;
        for (size_t i = from; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
        return int32_t(value);
    };
    major = number(blank == std::string::npos ? 0 : blank + 1);
    minor = number(point == std::string::npos ? 0 : point + 1);
}

std::string DeviceInfo::fileSafeName(const DeviceInfo& info) {
    std::string safe = info.name;
    for (char& c : safe) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u < 0x80 && std::isalnum(u)) || c == ' ' || c == '(' || c == ')';
        if (!keep) c = '_';
    }
    return safe;
}

bool DeviceInfo::isAmdGpu() const {
    return device_type == kGpu && (vendor_id == 0x1002 || vendor.find("Advanced Micro Devices") != std::string::npos);
}

bool DeviceInfo::isIntelGpu() const {
    return device_type == kGpu && (vendor_id == 0x8086 || vendor.find("Intel") != std::string::npos);
}

bool DeviceInfo::hasAmdDeviceAttributeQuery() const {
    return device_type == kGpu && vendor_id == 0x1002 && extensions.count("cl_amd_device_attribute_query") > 0;
}

uint64_t DeviceInfo::freeMemory() const {
    const uint64_t fallback = global_mem_size - global_mem_size / 5;
    if (!hasAmdDeviceAttributeQuery()) return fallback;
    size_t size = 0;
    cl_int status = OCL_TRACED(clGetDeviceInfo(device_id_, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD, 0, NULL, &size));
    if (status != 0) {
        std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD has failed (error " << status << ") #1" << std::endl;
        std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD has failed (error " << status << ") #2" << std::endl;
        return fallback;
    }
    std::vector<unsigned char> buffer(size, 0);
    status = OCL_TRACED(clGetDeviceInfo(device_id_, CL_DEVICE_GLOBAL_FREE_MEMORY_AMD, size, buffer.data(), NULL));
    if (status != 0) {
        std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD has failed (error " << status << ") #2" << std::endl;
        return fallback;
    }
    uint64_t kib = 0;
    if (size == 4) {
        uint32_t v = 0;
        std::memcpy(&v, buffer.data(), 4);
        kib = v;
    } else if (size == 8) {
        std::memcpy(&kib, buffer.data(), 8);
    } else {
        std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD returned unexpected size: " << size << std::endl;
        return fallback;
    }
    if (kib > global_mem_size / 1024) return fallback;
    return kib * 1024;
}

void DeviceInfo::print(uint64_t freeMemory) const {
    constexpr uint64_t mb = 1048576;
    std::cout << "Using device: " << name << ", " << max_compute_units << " compute units";
    if (freeMemory != ~uint64_t(0))
        std::cout << ", free memory: " << freeMemory / mb << "/" << global_mem_size / mb << " MB";
    else
        std::cout << ", " << global_mem_size / mb << " MB global memory";
    std::cout << ", OpenCL " << opencl_major << "." << opencl_minor << std::endl;
    std::cout << "  driver version: " << driver_version << ", platform version: " << platform_version << std::endl;
    std::cout << "  max work group size " << max_workgroup_size << std::endl;
    std::cout << "  max work item sizes [" << max_work_item_sizes[0] << ", " << max_work_item_sizes[1] << ", "
              << max_work_item_sizes[2] << "]" << std::endl;
    std::cout << "  max mem alloc size " << max_mem_alloc_size / mb << " MB" << std::endl;
    if (warp_size) std::cout << "  warp size " << warp_size << std::endl;
    if (wavefront_width) std::cout << "  wavefront width " << wavefront_width << std::endl;
}

std::string deviceDriverVersion(cl_device_id device) {
    std::array<char, 1024> buffer{};
    if (cl::clGetDeviceInfo(device, CL_DRIVER_VERSION, buffer.size(), buffer.data(), nullptr) != 0) return {};
    return textOf(buffer.data(), buffer.size());
}

}  // namespace ocl
