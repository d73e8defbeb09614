/* A stand-in OpenCL library with one AMD GPU, for the device description paths a CPU driver cannot show.
   FAKE_OCL_FREE_SIZE sets the byte size the free-memory query answers with (default 8). */
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <stdlib.h>
#include <string.h>

/* Serves OpenCL's two-step query: the caller first passes no buffer to learn the size, then passes
   one with room for it. The size is reported even when the call fails, and nothing is copied then:
   an 8-byte value asked for with room 4 sets written to 8 and returns CL_INVALID_VALUE. */
static cl_int answer(const void* value, size_t size, size_t room, void* out, size_t* written) {
    if (written) *written = size;
    if (!out) return CL_SUCCESS;
    if (room < size) return CL_INVALID_VALUE;
    memcpy(out, value, size);
    return CL_SUCCESS;
}

static cl_int text(const char* s, size_t room, void* out, size_t* written) {
    /* The terminating zero is part of the answered size, as OpenCL callers expect of strings:
       "gfx1030" takes 8 bytes. */
    return answer(s, strlen(s) + 1, room, out, written);
}

cl_int clGetPlatformIDs(cl_uint n, cl_platform_id* platforms, cl_uint* count) {
    if (count) *count = 1;
    /* The handle is a plain number that is never dereferenced here. clGetDeviceInfo answers
       CL_DEVICE_PLATFORM with the same 0x10, so the two must be changed together. */
    if (platforms && n) platforms[0] = (cl_platform_id)0x10;
    return CL_SUCCESS;
}

cl_int clGetPlatformInfo(cl_platform_id p, cl_platform_info what, size_t room, void* out, size_t* written) {
    switch (what) {
        /* The platform says 2.0 while the device below says 2.1, so a reader that mixes up the two
           versions gives itself away. */
        case CL_PLATFORM_VERSION: return text("OpenCL 2.0 AMD-APP (3000.0)", room, out, written);
        /* The doubled and the trailing space belong to the answer: splitting it at single spaces
           yields empty names as well. */
        case CL_PLATFORM_EXTENSIONS: return text("cl_khr_icd  cl_amd_event_callback ", room, out, written);
        case CL_PLATFORM_NAME: return text("AMD Accelerated Parallel Processing", room, out, written);
        default: return CL_INVALID_VALUE;
    }
}

cl_int clGetDeviceInfo(cl_device_id d, cl_device_info what, size_t room, void* out, size_t* written) {
    const cl_platform_id platform = (cl_platform_id)0x10;
    const cl_device_type type = CL_DEVICE_TYPE_GPU;
    /* The types matter as much as the values, because sizeof decides how many bytes a query
       answers: cl_uint values give 4, and the cl_ulong sizes below give 8. */
    const cl_uint units = 36, bits = 64, vendor = 0x1002, dims = 3, image = 1, wavefront = 64;
    /* The ull suffix keeps the shift in 64 bits; 8 << 30 does not fit a 32-bit int. */
    const cl_ulong memory = 8ull << 30, alloc = 4ull << 30;
    const size_t group = 256, width = 16384, sizes[3] = {1024, 1024, 1024};
    /* Free memory is answered in KiB, not bytes: 6 GiB becomes 6291456. The 7 behind it makes it
       visible when a reader takes the second value for the first. */
    const cl_ulong free_kib[2] = {(6ull << 30) / 1024, 7};
    switch (what) {
        case CL_DEVICE_PLATFORM: return answer(&platform, sizeof platform, room, out, written);
        case CL_DEVICE_NAME: return text("gfx1030", room, out, written);
        /* Differs from CL_DEVICE_NAME, so it shows which of the two a description uses, and its
           slash cannot stand in a file name. */
        case CL_DEVICE_BOARD_NAME_AMD: return text("Radeon RX/6800-XT", room, out, written);
        case CL_DEVICE_VENDOR: return text("Advanced Micro Devices, Inc.", room, out, written);
        case CL_DRIVER_VERSION: return text("3000.0 (PAL,LC)", room, out, written);
        case CL_DEVICE_VERSION: return text("OpenCL 2.1 AMD-APP (3000.0)", room, out, written);
        case CL_DEVICE_TYPE: return answer(&type, sizeof type, room, out, written);
        case CL_DEVICE_MAX_COMPUTE_UNITS: return answer(&units, sizeof units, room, out, written);
        case CL_DEVICE_MAX_MEM_ALLOC_SIZE: return answer(&alloc, sizeof alloc, room, out, written);
        case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: return answer(&dims, sizeof dims, room, out, written);
        case CL_DEVICE_MAX_WORK_GROUP_SIZE: return answer(&group, sizeof group, room, out, written);
        case CL_DEVICE_GLOBAL_MEM_SIZE: return answer(&memory, sizeof memory, room, out, written);
        case CL_DEVICE_ADDRESS_BITS: return answer(&bits, sizeof bits, room, out, written);
        case CL_DEVICE_VENDOR_ID: return answer(&vendor, sizeof vendor, room, out, written);
        case CL_DEVICE_IMAGE_SUPPORT: return answer(&image, sizeof image, room, out, written);
        case CL_DEVICE_IMAGE2D_MAX_WIDTH:
        case CL_DEVICE_IMAGE2D_MAX_HEIGHT: return answer(&width, sizeof width, room, out, written);
        case CL_DEVICE_MAX_WORK_ITEM_SIZES: return answer(sizes, sizeof sizes, room, out, written);
        case CL_DEVICE_EXTENSIONS:
            return text("cl_khr_spir cl_amd_device_attribute_query cl_khr_icd", room, out, written);
        case CL_DEVICE_WAVEFRONT_WIDTH_AMD: return answer(&wavefront, sizeof wavefront, room, out, written);
        case CL_DEVICE_GLOBAL_FREE_MEMORY_AMD: {
            const char* size = getenv("FAKE_OCL_FREE_SIZE");
            /* The size picks how much of free_kib is answered and must not exceed its 16 bytes: 8
               gives the first value alone, 16 gives both. Text that is no number counts as 0 in
               atoi. */
            return answer(free_kib, size ? (size_t)atoi(size) : 8, room, out, written);
        }
        /* A query without a case fails, so code that starts asking for another property needs a
           case here first. */
        default: return CL_INVALID_VALUE;
    }
}
