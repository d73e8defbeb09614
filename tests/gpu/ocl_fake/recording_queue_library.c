/* A stand-in OpenCL library over the machine's own: every entry point is the installed library's (this
   module links it, and a symbol lookup through this module's handle falls through to it) except the kernel
   launch, which is written to the error stream as "launch <offset> | <size> | <group size>" and reported as
   done without running, so that launches far too large to run in a test can be counted and checked. */
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <stdio.h>

cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const size_t* offset,
                              const size_t* global, const size_t* local, cl_uint waits, const cl_event* waitList,
                              cl_event* event) {
    (void)queue;
    (void)kernel;
    (void)waits;
    (void)waitList;
    if (dimensions != 3 || !global) return CL_INVALID_WORK_DIMENSION;
    const size_t none[3] = {0, 0, 0};
    if (!offset) offset = none;
    if (!local) local = none;
    fprintf(stderr, "launch %zu %zu %zu | %zu %zu %zu | %zu %zu %zu\n", offset[0], offset[1], offset[2], global[0],
            global[1], global[2], local[0], local[1], local[2]);
    if (event) *event = NULL;
    return CL_SUCCESS;
}
