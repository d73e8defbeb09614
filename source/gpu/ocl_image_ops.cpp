/*
 * Runs gray conversion, block downscaling, pyramid resampling and separable filtering on the
 * backend of the thread's current context. Each operation checks its numbers, asks kernelBackend()
 * where it stands, and returns without work for an unsupported backend or an empty image. On CUDA
 * the work goes to a launcher that takes raw addresses and the context's stream, save that the
 * single filter passes throw. On OpenCL the arguments are packed in kernel order, the work range
 * is rounded up to whole groups, and an entry of kKernels is launched. That table is constant and
 * only names the kernels, so compilation waits until a launch needs one.
 */
#include "gpu/ocl_image_ops.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "gpu/cuda/image_launchers.h"
#include "gpu/gpu_errors.h"
#include "gpu/ocl_engine.h"

namespace gpu {
namespace {

// Called while kKernels is built at start-up, so program_image() has to work before main begins.
const ocl::Program* imageProgram() { return &ocl::programs::program_image(); }

// Maps a pixel type to its OpenCL name and its place in the kernel tables. The general template
// has no body, so an unsupported pixel type fails to compile instead of picking a wrong kernel.
template <class T>
struct ClType;
template <> struct ClType<int8_t> { static constexpr const char* name = "char"; static constexpr int index = 0; };
template <> struct ClType<int16_t> { static constexpr const char* name = "short"; static constexpr int index = 1; };
template <> struct ClType<int32_t> { static constexpr const char* name = "int"; static constexpr int index = 2; };
template <> struct ClType<uint8_t> { static constexpr const char* name = "uchar"; static constexpr int index = 3; };
template <> struct ClType<uint16_t> { static constexpr const char* name = "ushort"; static constexpr int index = 4; };
template <> struct ClType<uint32_t> { static constexpr const char* name = "uint"; static constexpr int index = 5; };
template <> struct ClType<float> { static constexpr const char* name = "float"; static constexpr int index = 6; };

// The order must match ClType's index values, because the kernel vectors are filled in this order
// and read by that index. For uint16_t the index is 4, entry 4 is "ushort", and the gray kernel is
// "convert_rgb2gray_ushort_float".
const char* const kTypeNames[7] = {"char", "short", "int", "uchar", "ushort", "uint", "float"};

// The kernel handles of "program_image", built once at start-up in the program's kernel order.
struct ImageKernels {
    // One entry per pixel type, read with ClType<T>::index.
    std::vector<ocl::Kernel> single2gray, rgb2gray, downscale;
    // One entry per filter length, read with the tap count minus one.
    std::vector<ocl::Kernel> rows, columns;
    ocl::Kernel downsample{imageProgram(), "downsample_c1_float"};
    ocl::Kernel upsample{imageProgram(), "upsample_c1_float"};

    ImageKernels() {
        single2gray.reserve(7);
        rgb2gray.reserve(7);
        downscale.reserve(7);
        for (const char* t : kTypeNames) {
            single2gray.emplace_back(imageProgram(), std::string("convert_single2gray_") + t + "_float");
            rgb2gray.emplace_back(imageProgram(), std::string("convert_rgb2gray_") + t + "_float");
        }
        // Downscaling writes the type it reads, so these names carry one type, without the
        // "_float" of the conversions.
        for (const char* t : kTypeNames) downscale.emplace_back(imageProgram(), std::string("downscale_") + t);
        rows.reserve(32);
        columns.reserve(32);
        // The tap count is part of the kernel name, so each length has its own kernel: 5 taps use
        // rows[4], "linearRowFilter_float_5". The bounds must agree with requireTaps().
        for (int n = 1; n <= 32; ++n) {
            rows.emplace_back(imageProgram(), "linearRowFilter_float_" + std::to_string(n));
            columns.emplace_back(imageProgram(), "linearColumnFilter_float_" + std::to_string(n));
        }
    }
};

// Shared by all threads and contexts. An entry holds no device object; Kernel::get() finds or
// makes that for each engine.
const ImageKernels kKernels;

// The backend of the thread's current context that runs the image kernels: OpenCL or CUDA; None for no
// context or a Vulkan one, where the operations do nothing.
Backend kernelBackend() {
    // Folding the other backends into None lets callers test for one value before they branch.
    const Backend backend = Context::current().backend();
    return backend == Backend::OpenCL || backend == Backend::CUDA ? backend : Backend::None;
}

// The single passes are the OpenCL side of the separable filter; CUDA runs both passes in filterSeparable.
bool openclCurrent() {
    // Throws on CUDA, but gives false for None, so a filter pass without a usable context ends
    // quietly.
    const Backend backend = kernelBackend();
    if (backend == Backend::CUDA) throw gpu_exception("Single filter passes run on OpenCL only");
    return backend == Backend::OpenCL;
}

// A CUDA buffer's device address, view offset included.
template <class T>
T* cudaAddress(const shared_device_buffer& buffer) {
    // T may be const, which is how sources are passed; destinations use the plain type.
    return static_cast<T*>(buffer.cuptr());
}

cuda::Stream cudaStream() { return Context::current().cudaStream(); }

// Hands over the whole memory object. The handle does not say where a view starts, so kernels that
// get it also take an element offset from elementOffset().
ocl::KernelArg whole(const shared_device_buffer& buffer) {
    return ocl::KernelArg(buffer.clmem(), ocl::KernelArg::WholeObject{});
}

// Turns the byte offset of a view into elements: 4096 bytes are 2048 elements of uint16_t. The
// division drops a remainder, so a view has to start on an element boundary.
int32_t elementOffset(const shared_device_buffer& buffer, uint64_t elementSize) {
    return int32_t(buffer.cloffset() / elementSize);
}

// Division rounded up: 1000 pixels in groups of 32 need 32 groups, and 0 pixels need none. The
// 64-bit parameters keep the sum from overflowing for widths near the int32_t limit.
uint64_t groups(int64_t n, int64_t size) { return uint64_t((n + size - 1) / size); }

// Builds a two-dimensional range from group counts, so the global size is a whole multiple of the
// local size. An image of 1000 x 700 with 32 x 8 groups gives 32 x 88 groups, or 1024 x 704 work
// items. The range can reach past the image, so the kernels also get the true width and height.
WorkSize shape(uint64_t localX, uint64_t localY, uint64_t groupsX, uint64_t groupsY) {
    return WorkSize(2, localX, localY, 1, groupsX * localX, groupsY * localY, 1);
}

// Refuses negative sizes only. Zero passes, and the callers return before launching anything for
// it.
void requirePositive(int32_t width, int32_t height) {
    if (width < 0 || height < 0) throw std::invalid_argument("Negative image size");
}

// Keeps size - 1 inside the 32 entries of the row and column kernel tables.
void requireTaps(int32_t size) {
    if (size < 1 || size > 32)
        throw std::invalid_argument("Filter size " + std::to_string(size) + " is outside 1 to 32");
}

void requireChannels(int32_t channels) {
    if (channels < 1 || channels > 4)
        throw std::invalid_argument("Channel count " + std::to_string(channels) + " is outside 1 to 4");
}

}  // namespace

// The colour indexes are positions inside a pixel: blue-green-red data with 3 channels uses red 2,
// green 1, blue 0. They may coincide, so a one-channel image passes with 0, 0, 0. The checks come
// before the backend is asked, so bad arguments throw even where nothing would run.
template <class T>
void rgbToGray(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
               int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t red, int32_t green,
               int32_t blue) {
    requirePositive(width, height);
    requireChannels(channels);
    for (int32_t index : {red, green, blue})
        if (index < 0 || index >= channels) throw std::invalid_argument("Colour channel outside the pixel");
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA)
        return launchConvertRgb2Gray<T>(cudaAddress<const T>(source), sourceStep, cudaAddress<float>(destination),
                                        destinationStep, uint64_t(width), uint64_t(height), channels, red, green, blue,
                                        cudaStream());
    // KernelArg(buffer) throws for a view with a non-zero offset, so on OpenCL both buffers must
    // start at offset 0. The CUDA branch above accepts views, since cudaAddress() includes the
    // offset.
    const ocl::KernelArg a0(source), a1(&sourceStep), a2(destination), a3(&destinationStep), a4(&width),
        a5(&height), a6(&channels), a7(&red), a8(&green), a9(&blue);
    ocl::launchKernelTiled(kKernels.rgb2gray[ClType<T>::index], shape(32, 8, groups(width, 32), groups(height, 8)),
                           {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9});
}

// Same path as rgbToGray(), with one channel index counted from 0 in place of three. On OpenCL it
// is launched in one piece instead of in tiles, and the buffers again must have no view offset.
template <class T>
void channelToGray(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t channel) {
    requirePositive(width, height);
    requireChannels(channels);
    if (channel < 0 || channel >= channels) throw std::invalid_argument("Channel outside the pixel");
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA)
        return launchConvertSingle2Gray<T>(cudaAddress<const T>(source), sourceStep, cudaAddress<float>(destination),
                                           destinationStep, uint64_t(width), uint64_t(height), channels, channel,
                                           cudaStream());
    const ocl::KernelArg a0(source), a1(&sourceStep), a2(destination), a3(&destinationStep), a4(&width),
        a5(&height), a6(&channels), a7(&channel);
    ocl::launchKernel(kKernels.single2gray[ClType<T>::index], shape(32, 8, groups(width, 32), groups(height, 8)),
                      {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7});
}

// Width and height describe the destination, and the work range follows them. To shrink 4096 x
// 3072 by a factor of 4, the caller passes 1024 x 768.
template <class T>
void downscaleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                    int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t factor) {
    requirePositive(width, height);
    requireChannels(channels);
    if (factor < 1) throw std::invalid_argument("Downscale factor must be at least 1");
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA)
        return launchImageDownscale<T>(cudaAddress<const T>(source), sourceStep, cudaAddress<T>(destination),
                                       destinationStep, uint64_t(width), uint64_t(height), channels, factor,
                                       cudaStream());
    // Views are allowed here: the offsets travel as separate arguments, counted in elements of T
    // to agree with the steps.
    const int32_t sourceOffset = elementOffset(source, sizeof(T));
    const int32_t destinationOffset = elementOffset(destination, sizeof(T));
    const ocl::KernelArg a0 = whole(source), a1(&sourceOffset), a2(&sourceStep), a3 = whole(destination),
                         a4(&destinationOffset), a5(&destinationStep), a6(&width), a7(&height), a8(&channels),
                         a9(&factor);
    ocl::launchKernelTiled(kKernels.downscale[ClType<T>::index], shape(32, 8, groups(width, 32), groups(height, 8)),
                           {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9});
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new pixel type needs a line below, a ClType specialisation, a kTypeNames
// entry with the array size raised, and kernels of the matching names.
#define CORVANTIS_IMAGE_OPS(T)                                                                                   \
    template void rgbToGray<T>(const shared_device_buffer&, int32_t, shared_device_buffer&, int32_t, int32_t,   \
                               int32_t, int32_t, int32_t, int32_t, int32_t);                                    \
    template void channelToGray<T>(const shared_device_buffer&, int32_t, shared_device_buffer&, int32_t,        \
                                   int32_t, int32_t, int32_t, int32_t);                                         \
    template void downscaleImage<T>(const shared_device_buffer&, int32_t, shared_device_buffer&, int32_t,       \
                                    int32_t, int32_t, int32_t, int32_t);
CORVANTIS_IMAGE_OPS(int8_t)
CORVANTIS_IMAGE_OPS(uint8_t)
CORVANTIS_IMAGE_OPS(int16_t)
CORVANTIS_IMAGE_OPS(uint16_t)
CORVANTIS_IMAGE_OPS(int32_t)
CORVANTIS_IMAGE_OPS(uint32_t)
CORVANTIS_IMAGE_OPS(float)
#undef CORVANTIS_IMAGE_OPS

void downsampleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                     int32_t destinationStep, int32_t width, int32_t height, int32_t factor) {
    requirePositive(width, height);
    if (factor < 1) throw std::invalid_argument("Subsampling factor must be at least 1");
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA)
        return launchDownsampleC1(cudaAddress<const float>(source), sourceStep, cudaAddress<float>(destination),
                                  destinationStep, uint64_t(width), uint64_t(height), factor, cudaStream());
    // The OpenCL kernel takes the output size, while the CUDA launcher above takes the source
    // size. Rounding up keeps a partial last block: width 1001 with factor 2 gives 501.
    const int32_t outWidth = (width + factor - 1) / factor;
    const int32_t outHeight = (height + factor - 1) / factor;
    // The 4 is the byte size of a float, as both buffers hold float pixels.
    const int32_t sourceOffset = elementOffset(source, 4);
    const int32_t destinationOffset = elementOffset(destination, 4);
    const ocl::KernelArg a0 = whole(source), a1(&sourceOffset), a2(&sourceStep), a3 = whole(destination),
                         a4(&destinationOffset), a5(&destinationStep), a6(&outWidth), a7(&outHeight), a8(&factor);
    ocl::launchKernelTiled(kKernels.downsample, shape(32, 8, groups(outWidth, 32), groups(outHeight, 8)),
                           {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8});
}

void upsampleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height) {
    requirePositive(width, height);
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA)
        return launchUpsampleC1(cudaAddress<const float>(source), sourceStep, cudaAddress<float>(destination),
                                destinationStep, uint64_t(width), uint64_t(height), cudaStream());
    const int32_t sourceOffset = elementOffset(source, 4);
    const int32_t destinationOffset = elementOffset(destination, 4);
    const ocl::KernelArg a0 = whole(source), a1(&sourceOffset), a2(&sourceStep), a3 = whole(destination),
                         a4(&destinationOffset), a5(&destinationStep), a6(&width), a7(&height);
    // The range counts source pixels, not output ones. A 100 x 50 source runs as 128 x 56 work
    // items, although the result is 199 x 99.
    ocl::launchKernelTiled(kKernels.upsample, shape(32, 8, groups(width, 32), groups(height, 8)),
                           {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7});
}

namespace {

// Shared by both directions; the caller picks the kernel and the range. Source and destination may
// be views, but the coefficients go in as a plain KernelArg and must start at offset 0.
void filterPass(const ocl::Kernel& kernel, const WorkSize& size, const shared_device_buffer& source,
                int32_t sourceStep, shared_device_buffer& destination, int32_t destinationStep, int32_t width,
                int32_t height, const shared_device_buffer& coefficients, int32_t taps) {
    // size() is compared in bytes, 4 for each float coefficient, so 5 taps need at least 20.
    if (coefficients.size() < uint64_t(taps) * 4) throw std::invalid_argument("Too few filter coefficients");
    // The middle tap, or the left one of the two middle taps for an even count: 5 taps give 2, 4
    // taps give 1, 1 tap gives 0.
    const int32_t anchor = (taps - 1) / 2;
    const int32_t sourceOffset = elementOffset(source, 4);
    const int32_t destinationOffset = elementOffset(destination, 4);
    const ocl::KernelArg a0 = whole(source), a1(&sourceOffset), a2(&sourceStep), a3 = whole(destination),
                         a4(&destinationOffset), a5(&destinationStep), a6(&width), a7(&height), a8(coefficients),
                         a9(&anchor);
    ocl::launchKernelTiled(kernel, size, {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9});
}

}  // namespace

void filterRows(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                int32_t destinationStep, int32_t width, int32_t height, const shared_device_buffer& coefficients,
                int32_t size) {
    requirePositive(width, height);
    requireTaps(size);
    if (!openclCurrent() || width == 0 || height == 0) return;
    // Groups are 32 wide but counted per 128 pixels, so there is one work item for every four
    // pixels along a row. Width 1000 gives 8 groups, or 256 work items. A change to these numbers
    // has to go along with the row kernels.
    filterPass(kKernels.rows[size - 1], shape(32, 8, groups(width, 128), groups(height, 8)), source, sourceStep,
               destination, destinationStep, width, height, coefficients, size);
}

void filterColumns(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height, const shared_device_buffer& coefficients,
                   int32_t size) {
    requirePositive(width, height);
    requireTaps(size);
    if (!openclCurrent() || width == 0 || height == 0) return;
    // Here the four-to-one ratio is vertical: groups are 16 high and counted per 64 rows, so
    // height 700 gives 11 groups, or 176 work items.
    filterPass(kKernels.columns[size - 1], shape(16, 16, groups(width, 16), groups(height, 64)), source,
               sourceStep, destination, destinationStep, width, height, coefficients, size);
}

void filterSeparable(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                     int32_t destinationStep, int32_t width, int32_t height,
                     const shared_device_buffer& rowCoefficients, int32_t rowSize,
                     const shared_device_buffer& columnCoefficients, int32_t columnSize,
                     shared_device_buffer& temporary) {
    requirePositive(width, height);
    requireTaps(rowSize);
    requireTaps(columnSize);
    const Backend backend = kernelBackend();
    if (backend == Backend::None || width == 0 || height == 0) return;
    if (backend == Backend::CUDA) {
        // The CUDA path does not go through filterPass(), so the coefficient lengths are tested
        // here.
        if (rowCoefficients.size() < uint64_t(rowSize) * 4 || columnCoefficients.size() < uint64_t(columnSize) * 4)
            throw std::invalid_argument("Too few filter coefficients");
        return separableFilterCuda(cudaAddress<const float>(source), sourceStep, cudaAddress<float>(destination),
                                   destinationStep, uint64_t(width), uint64_t(height),
                                   cudaAddress<float>(rowCoefficients), rowSize,
                                   cudaAddress<float>(columnCoefficients), columnSize, temporary, cudaStream());
    }
    // Widening before the multiplication matters: 50000 x 50000 pixels already exceed int32_t, and
    // the buffer needs four bytes for each.
    temporary.ensure(uint64_t(width) * uint64_t(height) * 4, 1.1f);
    // The intermediate image is packed, with width as its step, and the second pass must read it
    // with the same step. The row launch has finished when filterRows() returns, so the columns
    // read complete data.
    filterRows(source, sourceStep, temporary, width, width, height, rowCoefficients, rowSize);
    filterColumns(temporary, width, destination, destinationStep, width, height, columnCoefficients, columnSize);
}

}  // namespace gpu
