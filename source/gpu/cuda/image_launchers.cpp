/*
 * Launches the CUDA image kernels: conversion to gray, downscaling, down- and upsampling, and
 * separable linear filtering. Each launcher picks a kernel by module and index, works out how many
 * blocks cover the image and hands the arguments to launch, which starts the kernel and checks the
 * outcome. Filter lengths are template parameters of the kernels, so two tables map a run-time tap
 * count to the matching launcher. separableFilterCuda ties these together: a row pass into a
 * temporary buffer, then a column pass from it to the destination on the same stream.
 */
#include "gpu/cuda/image_launchers.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "gpu/cuda/image_kernels.h"
#include "gpu/shared_device_buffer.h"

namespace gpu {

namespace {

// In this module indices 0 to 6 are the RGB conversions and 7 to 13 the single-channel ones, each
// in typeIndex order.
constexpr int32_t kGrayModule = 63;
// Index layout in this module: 0 to 6 downscale by type, 7 to 38 column filters from 32 taps down
// to 1, 39 to 70 row filters likewise, 71 upsample, 72 downsample.
constexpr int32_t kFilterModule = 64;

// Lines of the launch sites that the failure messages name.
constexpr int kSingle2GrayLine = 122;
constexpr int kRgb2GrayLine = 165;
constexpr int kDownscaleLine = 432;
constexpr int kDownsampleLine = 28;
constexpr int kUpsampleLine = 59;
constexpr int kRowFilterLine = 175;
constexpr int kColumnFilterLine = 337;

// Registration order of the seven-type instances.
template <class T>
constexpr int32_t typeIndex();
// These numbers are offsets into the modules' entry tables. A changed value would select a kernel
// compiled for another pixel type, with no error from the index check.
template <> constexpr int32_t typeIndex<float>() { return 0; }
template <> constexpr int32_t typeIndex<uint32_t>() { return 1; }
template <> constexpr int32_t typeIndex<uint16_t>() { return 2; }
template <> constexpr int32_t typeIndex<uint8_t>() { return 3; }
template <> constexpr int32_t typeIndex<int32_t>() { return 4; }
template <> constexpr int32_t typeIndex<int16_t>() { return 5; }
template <> constexpr int32_t typeIndex<int8_t>() { return 6; }

// Rounds up so that a partly filled last block is still launched: 100 pixels in blocks of 32 give
// 131 / 32 = 4. The kernels skip or clamp the threads that fall outside the image. An extent of 0
// gives 0 blocks.
uint32_t blocks(uint64_t n, uint64_t size) { return uint32_t((n + size - 1) / size); }

// The shared launch convention: launch with no dynamic shared memory, then the last error and the stream.
// A refused launch is reported from its own status; the last error is read as well so that it does not
// linger for the next launch.
template <class... Args>
void launch(cuda::KernelId kernel, uint32_t gridX, uint32_t gridY, uint32_t blockX, uint32_t blockY,
            cuda::Stream stream, int line, Args... values) {
    // The slots point at this function's own copies of the arguments, which live until the launch
    // call has returned. The kernel reads each slot with its own parameter type, so callers must
    // pass exactly the widths it declares; hence the int32_t casts in some launchers and the
    // 64-bit sizes in others.
    void* arguments[] = {static_cast<void*>(&values)...};
    const uint32_t grid[3] = {gridX, gridY, 1};
    const uint32_t block[3] = {blockX, blockY, 1};
    const auto runtime = cuda::runtime();
    const int status = runtime->launchKernel(kernel, grid, block, 0, stream, arguments);
    if (status != cuda::kSuccess) {
        // Read before check reports the failure, as nothing after that point can be relied on to
        // run.
        runtime->getLastError();
        cuda::check(status, line, "Kernel failed: ");
    }
    cuda::checkKernelSync(stream, line);
}

// Protects the launcher tables, whose slot 0 is null and whose last slot is 32.
void requireTaps(int32_t count) {
    if (count < 1 || count > 32)
        throw std::invalid_argument("Filter size " + std::to_string(count) + " is outside 1 to 32");
}

}  // namespace

// Copies out one channel of interleaved pixels, normalised to floats. Pitches count elements, not
// bytes, as the kernel adds them to typed pointers.
template <class T>
void launchConvertSingle2Gray(const T* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                              uint64_t width, uint64_t height, int32_t channels, int32_t channel, cuda::Stream stream) {
    launch({kGrayModule, 7 + typeIndex<T>()}, blocks(width, kernels::kImageBlockX), blocks(height, kernels::kImageBlockY),
           kernels::kImageBlockX, kernels::kImageBlockY, stream, kSingle2GrayLine, source, sourcePitch, destination,
           destinationPitch, width, height, channels, channel);
}

// The kernel takes 32-bit sizes, so width and height must fit in int32_t. Red, green and blue are
// channel positions within a pixel, which lets the same kernel serve RGB and BGR orders.
template <class T>
void launchConvertRgb2Gray(const T* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                           uint64_t width, uint64_t height, int32_t channels, int32_t red, int32_t green, int32_t blue,
                           cuda::Stream stream) {
    launch({kGrayModule, typeIndex<T>()}, blocks(width, kernels::kImageBlockX), blocks(height, kernels::kImageBlockY),
           kernels::kImageBlockX, kernels::kImageBlockY, stream, kRgb2GrayLine, source, sourcePitch, destination,
           destinationPitch, int32_t(width), int32_t(height), channels, red, green, blue);
}

// Width and height are the destination's: output pixel (x, y) averages the factor x factor source
// block starting at (x * factor, y * factor), so the source must cover width * factor by height *
// factor pixels.
template <class T>
void launchImageDownscale(const T* source, int32_t sourcePitch, T* destination, int32_t destinationPitch,
                          uint64_t width, uint64_t height, int32_t channels, int32_t factor, cuda::Stream stream) {
    launch({kFilterModule, typeIndex<T>()}, blocks(width, kernels::kImageBlockX), blocks(height, kernels::kImageBlockY),
           kernels::kImageBlockX, kernels::kImageBlockY, stream, kDownscaleLine, source, sourcePitch, destination,
           destinationPitch, int32_t(width), int32_t(height), channels, factor);
}

// Unlike the downscale, this takes the source's size and derives the output's.
void launchDownsampleC1(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                        uint64_t width, uint64_t height, int32_t factor, cuda::Stream stream) {
    const uint64_t d = uint64_t(int64_t(factor));
    // Rounding up keeps the last partial step: a width of 101 with factor 2 gives 51 columns, and
    // the last one, 50, reads source column 100, still inside. The factor is the divisor and must
    // be at least 1.
    const uint64_t outWidth = (width + d - 1) / d;
    const uint64_t outHeight = (height + d - 1) / d;
    launch({kFilterModule, 72}, blocks(outWidth, kernels::kImageBlockX), blocks(outHeight, kernels::kImageBlockY),
           kernels::kImageBlockX, kernels::kImageBlockY, stream, kDownsampleLine, source, sourcePitch, destination,
           destinationPitch, outWidth, outHeight, factor);
}

// The grid covers the source, whose size is passed; each thread writes up to four destination
// pixels from (2x, 2y). For a source 100 wide the last column written is 198, since the final
// source column has no right neighbour to average with.
void launchUpsampleC1(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                      uint64_t width, uint64_t height, cuda::Stream stream) {
    launch({kFilterModule, 71}, blocks(width, kernels::kImageBlockX), blocks(height, kernels::kImageBlockY),
           kernels::kImageBlockX, kernels::kImageBlockY, stream, kUpsampleLine, source, sourcePitch, destination,
           destinationPitch, width, height);
}

template <int K>
void launchLinearRowFilter(const float* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                           int32_t width, int32_t height, float* taps, int32_t anchor, int32_t capability,
                           cuda::Stream stream) {
    const uint32_t blockY = capability >= 20 ? 8 : 4;
    // A thread produces four outputs 32 columns apart, so a block 32 threads wide covers 128
    // columns: width 300 needs 3 blocks. The index falls as K grows, from 70 for one tap to 39 for
    // 32. The kernel itself reads the taps, so they must be in memory the device can reach.
    launch({kFilterModule, 39 + 32 - K}, blocks(uint64_t(int64_t(width)), 128), blocks(uint64_t(int64_t(height)), blockY),
           32, blockY, stream, kRowFilterLine, source, sourcePitch, destination, destinationPitch, width, height, taps,
           anchor);
}

template <int K>
void launchLinearColumnFilter(const float* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                              int32_t width, int32_t height, float* taps, int32_t anchor, int32_t capability,
                              cuda::Stream stream) {
    const bool modern = capability >= 20;
    // The column counterpart: from capability 20 on, a block of 16 x 16 threads covers 64 rows,
    // four outputs per thread 16 rows apart, so height 200 needs 4 blocks. Indices run from 38 for
    // one tap down to 7 for 32.
    launch({kFilterModule, 7 + 32 - K}, blocks(uint64_t(int64_t(width)), 16),
           blocks(uint64_t(int64_t(height)), modern ? 64 : 16), 16, modern ? 16 : 8, stream, kColumnFilterLine, source,
           sourcePitch, destination, destinationPitch, width, height, taps, anchor);
}

// The position in the table is the tap count, so the null first slot keeps the others aligned and
// the order may not change.
const LinearFilterLauncher linearRowFilterLaunchers[33] = {
    nullptr,
    &launchLinearRowFilter<1>, &launchLinearRowFilter<2>, &launchLinearRowFilter<3>, &launchLinearRowFilter<4>,
    &launchLinearRowFilter<5>, &launchLinearRowFilter<6>, &launchLinearRowFilter<7>, &launchLinearRowFilter<8>,
    &launchLinearRowFilter<9>, &launchLinearRowFilter<10>, &launchLinearRowFilter<11>, &launchLinearRowFilter<12>,
    &launchLinearRowFilter<13>, &launchLinearRowFilter<14>, &launchLinearRowFilter<15>, &launchLinearRowFilter<16>,
    &launchLinearRowFilter<17>, &launchLinearRowFilter<18>, &launchLinearRowFilter<19>, &launchLinearRowFilter<20>,
    &launchLinearRowFilter<21>, &launchLinearRowFilter<22>, &launchLinearRowFilter<23>, &launchLinearRowFilter<24>,
    &launchLinearRowFilter<25>, &launchLinearRowFilter<26>, &launchLinearRowFilter<27>, &launchLinearRowFilter<28>,
    &launchLinearRowFilter<29>, &launchLinearRowFilter<30>, &launchLinearRowFilter<31>, &launchLinearRowFilter<32>};
const LinearFilterLauncher linearColumnFilterLaunchers[33] = {
    nullptr,
    &launchLinearColumnFilter<1>, &launchLinearColumnFilter<2>, &launchLinearColumnFilter<3>,
    &launchLinearColumnFilter<4>, &launchLinearColumnFilter<5>, &launchLinearColumnFilter<6>,
    &launchLinearColumnFilter<7>, &launchLinearColumnFilter<8>, &launchLinearColumnFilter<9>,
    &launchLinearColumnFilter<10>, &launchLinearColumnFilter<11>, &launchLinearColumnFilter<12>,
    &launchLinearColumnFilter<13>, &launchLinearColumnFilter<14>, &launchLinearColumnFilter<15>,
    &launchLinearColumnFilter<16>, &launchLinearColumnFilter<17>, &launchLinearColumnFilter<18>,
    &launchLinearColumnFilter<19>, &launchLinearColumnFilter<20>, &launchLinearColumnFilter<21>,
    &launchLinearColumnFilter<22>, &launchLinearColumnFilter<23>, &launchLinearColumnFilter<24>,
    &launchLinearColumnFilter<25>, &launchLinearColumnFilter<26>, &launchLinearColumnFilter<27>,
    &launchLinearColumnFilter<28>, &launchLinearColumnFilter<29>, &launchLinearColumnFilter<30>,
    &launchLinearColumnFilter<31>, &launchLinearColumnFilter<32>};

// Pitches are in floats, not bytes, and both tap arrays are device addresses. The temporary
// belongs to the caller and can be reused between calls.
void separableFilterCuda(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                         uint64_t width, uint64_t height, float* rowTaps, int32_t rowTapCount, float* columnTaps,
                         int32_t columnTapCount, shared_device_buffer& temporary, cuda::Stream stream) {
    // Both counts are checked before the buffer is sized or a pass is launched, so a bad column
    // count does not leave a lone row pass behind.
    requireTaps(rowTapCount);
    requireTaps(columnTapCount);
    // Four bytes per float with no row padding: 1920 x 1080 needs 8,294,400 bytes. The pointer is
    // fetched further down, once the size is settled.
    temporary.ensure(width * height * 4, 1.1f);
    const auto runtime = cuda::runtime();
    int device = 0;
    CUDA_CHECK("cudaGetDevice(&device)", 393, runtime->getDevice(&device));
    cuda::DeviceProperties prop;
    CUDA_CHECK("cudaGetDeviceProperties(&prop, device)", 396, runtime->getDeviceProperties(&prop, device));
    // Major and minor in one number, so 3.5 becomes 35 and the launchers' threshold of 20 means
    // 2.0.
    const int32_t capability = 10 * prop.major + prop.minor;
    float* buffer = static_cast<float*>(temporary.cuptr());
    const int32_t w = int32_t(width);
    const int32_t h = int32_t(height);
    // The buffer's pitch is the image width. The anchor is the tap that falls on the output pixel:
    // 5 taps give 2, so columns x - 2 to x + 2 are summed, while 4 taps give 1 and reach from x -
    // 1 to x + 2.
    linearRowFilterLaunchers[rowTapCount](source, int32_t(sourcePitch), buffer, w, w, h, rowTaps,
                                          (rowTapCount - 1) / 2, capability, stream);
    // Work on one stream runs in order, so this pass sees the finished rows without a wait in
    // between. Its input is the buffer alone, with the width as its pitch to match what the row
    // pass wrote.
    linearColumnFilterLaunchers[columnTapCount](buffer, w, destination, int32_t(destinationPitch), w, h, columnTaps,
                                                (columnTapCount - 1) / 2, capability, stream);
}

// The templates are defined in this source file, so other files can link only to the types
// instantiated here. A further type also needs its typeIndex and registered kernels in both
// modules.
#define CORVANTIS_GRAY_TYPES(X) X(int8_t) X(int16_t) X(int32_t) X(uint8_t) X(uint16_t) X(uint32_t) X(float)
#define CORVANTIS_INSTANTIATE(T)                                                                                     \
    template void launchConvertSingle2Gray<T>(const T*, int64_t, float*, int64_t, uint64_t, uint64_t, int32_t,      \
                                              int32_t, cuda::Stream);                                              \
    template void launchConvertRgb2Gray<T>(const T*, int32_t, float*, int32_t, uint64_t, uint64_t, int32_t, int32_t, \
                                           int32_t, int32_t, cuda::Stream);                                        \
    template void launchImageDownscale<T>(const T*, int32_t, T*, int32_t, uint64_t, uint64_t, int32_t, int32_t,      \
                                          cuda::Stream);
CORVANTIS_GRAY_TYPES(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE
#undef CORVANTIS_GRAY_TYPES

}  // namespace gpu
