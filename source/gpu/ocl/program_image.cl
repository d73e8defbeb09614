// Image kernels of the GPU image operations: gray conversion, box downscale, pyramid sub- and upsampling
// and the separable filter. Sums run in single precision in the order written, without fused
// multiply-adds, so that the results equal a host reference bit for bit.
#pragma OPENCL FP_CONTRACT OFF

#define CONCAT2(a, b) a##b
#define CONCAT(a, b) CONCAT2(a, b)
#define CONCAT3(a, b, c) CONCAT(CONCAT(a, b), c)

// norm(v): integer samples divided by the largest value of their type, floats unchanged.
#define NORM_char(v) ((float)(v) / 127.0f)
#define NORM_uchar(v) ((float)(v) / 255.0f)
#define NORM_short(v) ((float)(v) / 32767.0f)
#define NORM_ushort(v) ((float)(v) / 65535.0f)
#define NORM_int(v) ((float)(v) / 2147483647.0f)
#define NORM_uint(v) ((float)(v) / 4294967295.0f)
#define NORM_float(v) ((float)(v))

#define GRAY_KERNELS(T)                                                                                      \
    __kernel void CONCAT3(convert_single2gray_, T, _float)(__global const T* src, int src_step,             \
                                                          __global float* dst, int dst_step, int width,     \
                                                          int height, int channels, int channel) {          \
        const int i = (int)get_global_id(0);                                                                 \
        const int j = (int)get_global_id(1);                                                                 \
        if (i >= width || j >= height) return;                                                               \
        const T v = src[j * src_step + channels * i + channel];                                              \
        dst[j * dst_step + i] = NORM_##T(v);                                                                 \
    }                                                                                                        \
    __kernel void CONCAT3(convert_rgb2gray_, T, _float)(__global const T* src, int src_step,                \
                                                       __global float* dst, int dst_step, int width,        \
                                                       int height, int channels, int red, int green,        \
                                                       int blue) {                                          \
        const int i = (int)get_global_id(0);                                                                 \
        const int j = (int)get_global_id(1);                                                                 \
        if (i >= width || j >= height) return;                                                               \
        const int base = j * src_step + channels * i;                                                        \
        const float r = (float)src[base + red];                                                              \
        const float g = (float)src[base + green];                                                            \
        const float b = (float)src[base + blue];                                                             \
        const float s = 0.299f * r + 0.587f * g + 0.114f * b;                                                \
        const T t = (T)s;                                                                                    \
        dst[j * dst_step + i] = NORM_##T(t);                                                                 \
    }

GRAY_KERNELS(char)
GRAY_KERNELS(short)
GRAY_KERNELS(int)
GRAY_KERNELS(uchar)
GRAY_KERNELS(ushort)
GRAY_KERNELS(uint)
GRAY_KERNELS(float)

#define RESAMPLE_KERNELS(T)                                                                                  \
    __kernel void CONCAT(downsample_c1_, T)(__global const T* src, int src_offset, int src_step,            \
                                            __global T* dst, int dst_offset, int dst_step, int out_width,   \
                                            int out_height, int factor) {                                   \
        const int i = (int)get_global_id(0);                                                                 \
        const int j = (int)get_global_id(1);                                                                 \
        if (i >= out_width || j >= out_height) return;                                                       \
        dst[dst_offset + j * dst_step + i] = src[src_offset + j * factor * src_step + i * factor];           \
    }                                                                                                        \
    __kernel void CONCAT(upsample_c1_, T)(__global const T* src, int src_offset, int src_step,              \
                                          __global T* dst, int dst_offset, int dst_step, int width,         \
                                          int height) {                                                     \
        const int i = (int)get_global_id(0);                                                                 \
        const int j = (int)get_global_id(1);                                                                 \
        if (i >= width || j >= height) return;                                                               \
        __global const T* s = src + src_offset;                                                              \
        __global T* d = dst + dst_offset;                                                                    \
        const T a = s[j * src_step + i];                                                                     \
        d[2 * j * dst_step + 2 * i] = a;                                                                     \
        const bool down = j + 1 < height;                                                                    \
        const bool right = i + 1 < width;                                                                    \
        if (down) d[(2 * j + 1) * dst_step + 2 * i] = (T)((a + s[(j + 1) * src_step + i]) / (T)2);           \
        if (right) d[2 * j * dst_step + 2 * i + 1] = (T)((a + s[j * src_step + i + 1]) / (T)2);              \
        if (down && right)                                                                                   \
            d[(2 * j + 1) * dst_step + 2 * i + 1] = (T)((a + s[j * src_step + i + 1] + s[(j + 1) * src_step + i] + \
                                                         s[(j + 1) * src_step + i + 1]) / (T)4);             \
    }                                                                                                        \
    __kernel void CONCAT(downscale_, T)(__global const T* src, int src_offset, int src_step,                \
                                        __global T* dst, int dst_offset, int dst_step, int width,           \
                                        int height, int channels, int factor) {                             \
        const int i = (int)get_global_id(0);                                                                 \
        const int j = (int)get_global_id(1);                                                                 \
        if (i >= width || j >= height) return;                                                               \
        for (int c = 0; c < channels; ++c) {                                                                 \
            float sum = 0.0f;                                                                                \
            for (int di = 0; di < factor; ++di)                                                              \
                for (int dj = 0; dj < factor; ++dj)                                                          \
                    sum += (float)src[src_offset + (j * factor + dj) * src_step + (i * factor + di) * channels + c]; \
            const float mean = sum / (float)(factor * factor);                                               \
            dst[dst_offset + j * dst_step + i * channels + c] = (T)mean;                                     \
        }                                                                                                    \
    }

RESAMPLE_KERNELS(char)
RESAMPLE_KERNELS(short)
RESAMPLE_KERNELS(int)
RESAMPLE_KERNELS(uchar)
RESAMPLE_KERNELS(ushort)
RESAMPLE_KERNELS(uint)
RESAMPLE_KERNELS(float)

// Rows: groups of 32 x 8 items cover 128 columns x 8 rows, each item four columns 32 apart. Columns: groups
// of 16 x 16 items cover 16 columns x 64 rows, each item four rows 16 apart. Each group first copies its
// block with whole 32-column (16-row) margins into local memory, edge samples replicated, so the tap loop
// reads neither global memory nor clamped indices. Group positions come from global ids, so a launch cut
// into pieces with global offsets computes the same outputs.
#define FILTER_KERNELS(N)                                                                                    \
    __kernel __attribute__((reqd_work_group_size(32, 8, 1))) void CONCAT(linearRowFilter_float_, N)(         \
        __global const float* restrict src, int src_offset, int src_step, __global float* restrict dst,      \
        int dst_offset, int dst_step, int width, int height, __global const float* restrict coeffs,          \
        int anchor) {                                                                                        \
        __local float tile[8][192];                                                                          \
        __local float k[N];                                                                                  \
        {                                                                                                    \
            const int lx = (int)get_local_id(0);                                                             \
            const int xs = ((int)get_global_id(0) / 32) * 128 + lx;                                          \
            const int last = width - 1;                                                                      \
            __global const float* row = src + src_offset + min((int)get_global_id(1), height - 1) * src_step;\
            __local float* line = tile[get_local_id(1)];                                                     \
            line[lx] = row[clamp(xs - 32, 0, last)];                                                         \
            line[32 + lx] = row[min(xs, last)];                                                              \
            line[64 + lx] = row[min(xs + 32, last)];                                                         \
            line[96 + lx] = row[min(xs + 64, last)];                                                         \
            line[128 + lx] = row[min(xs + 96, last)];                                                        \
            line[160 + lx] = row[min(xs + 128, last)];                                                       \
            if (get_local_id(1) == 0)                                                                        \
                for (int t = lx; t < N; t += 32) k[t] = coeffs[t];                                           \
        }                                                                                                    \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                        \
        /* Positions are taken again after the barrier so that nothing lives across it. */                   \
        const int lx = (int)get_local_id(0);                                                                 \
        const int xs = ((int)get_global_id(0) / 32) * 128 + lx;                                              \
        __local const float* line = tile[get_local_id(1)];                                                   \
        float w[N];                                                                                          \
        _Pragma("unroll") for (int t = 0; t < N; ++t) w[t] = k[t];                                           \
        __global float* out = dst + dst_offset + min((int)get_global_id(1), height - 1) * dst_step;          \
        _Pragma("unroll") for (int m = 0; m < 4; ++m) {                                                      \
            const int x = xs + 32 * m;                                                                       \
            if (x < width) {                                                                                 \
                __local const float* p = line + 32 + 32 * m + lx - anchor;                                   \
                float sum = 0.0f;                                                                            \
                _Pragma("unroll") for (int t = 0; t < N; ++t) sum += p[t] * w[t];                            \
                out[x] = sum;                                                                                \
            }                                                                                                \
        }                                                                                                    \
    }                                                                                                        \
    __kernel __attribute__((reqd_work_group_size(16, 16, 1))) void CONCAT(linearColumnFilter_float_, N)(     \
        __global const float* restrict src, int src_offset, int src_step, __global float* restrict dst,      \
        int dst_offset, int dst_step, int width, int height, __global const float* restrict coeffs,          \
        int anchor) {                                                                                        \
        /* Two 16-row margins for every size, though one covers up to 16 taps: the single-margin form */    \
        /* compiles to code two to three times slower on CPU devices, and the extra rows change nothing. */  \
        enum { H = 2 };                                                                                      \
        __local float tile[64 + 32 * H][16];                                                                 \
        __local float k[N];                                                                                  \
        {                                                                                                    \
            const int lx = (int)get_local_id(0);                                                             \
            const int ly = (int)get_local_id(1);                                                             \
            const int ys = ((int)get_global_id(1) / 16) * 64 + ly;                                           \
            const int last = height - 1;                                                                     \
            __global const float* column = src + src_offset + min((int)get_global_id(0), width - 1);         \
            _Pragma("unroll") for (int m = 0; m < H; ++m)                                                    \
                tile[16 * m + ly][lx] = column[clamp(ys - 16 * (H - m), 0, last) * src_step];                \
            _Pragma("unroll") for (int m = 0; m < 4 + H; ++m)                                                \
                tile[16 * H + 16 * m + ly][lx] = column[min(ys + 16 * m, last) * src_step];                  \
            if (ly == 0)                                                                                     \
                for (int t = lx; t < N; t += 16) k[t] = coeffs[t];                                           \
        }                                                                                                    \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                        \
        const int lx = (int)get_local_id(0);                                                                 \
        const int ly = (int)get_local_id(1);                                                                 \
        const int x = min((int)get_global_id(0), width - 1);                                                 \
        const int ys = ((int)get_global_id(1) / 16) * 64 + ly;                                               \
        float w[N];                                                                                          \
        _Pragma("unroll") for (int t = 0; t < N; ++t) w[t] = k[t];                                           \
        _Pragma("unroll") for (int m = 0; m < 4; ++m) {                                                      \
            const int y = ys + 16 * m;                                                                       \
            if (y < height) {                                                                                \
                const int base = 16 * H + 16 * m + ly - anchor;                                              \
                float sum = 0.0f;                                                                            \
                _Pragma("unroll") for (int t = 0; t < N; ++t) sum += tile[base + t][lx] * w[t];              \
                dst[dst_offset + y * dst_step + x] = sum;                                                    \
            }                                                                                                \
        }                                                                                                    \
    }

FILTER_KERNELS(1) FILTER_KERNELS(2) FILTER_KERNELS(3) FILTER_KERNELS(4) FILTER_KERNELS(5) FILTER_KERNELS(6)
FILTER_KERNELS(7) FILTER_KERNELS(8) FILTER_KERNELS(9) FILTER_KERNELS(10) FILTER_KERNELS(11) FILTER_KERNELS(12)
FILTER_KERNELS(13) FILTER_KERNELS(14) FILTER_KERNELS(15) FILTER_KERNELS(16) FILTER_KERNELS(17) FILTER_KERNELS(18)
FILTER_KERNELS(19) FILTER_KERNELS(20) FILTER_KERNELS(21) FILTER_KERNELS(22) FILTER_KERNELS(23) FILTER_KERNELS(24)
FILTER_KERNELS(25) FILTER_KERNELS(26) FILTER_KERNELS(27) FILTER_KERNELS(28) FILTER_KERNELS(29) FILTER_KERNELS(30)
FILTER_KERNELS(31) FILTER_KERNELS(32)
