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
        __global const T* s = src + src_offset;                                                              \
        __global T* d = dst + dst_offset;                                                                    \
        /* Whole groups inside the image take a path without per-item conditions, which a CPU device */     \
        /* vectorises across items. Its stores stay between the loads (source and destination may */         \
        /* overlap), which keeps the two columns of one item from being paired into short vectors. */        \
        const int lastI = (int)(get_group_id(0) * get_local_size(0) + get_global_offset(0) + get_local_size(0)); \
        const int lastJ = (int)(get_group_id(1) * get_local_size(1) + get_global_offset(1) + get_local_size(1)); \
        if (lastI < width && lastJ < height) {                                                               \
            __global const T* s0 = s + j * src_step + i;                                                     \
            __global const T* s1 = s0 + src_step;                                                            \
            __global T* d0 = d + 2 * j * dst_step + 2 * i;                                                   \
            __global T* d1 = d0 + dst_step;                                                                  \
            const T a = s0[0], b = s1[0];                                                                    \
            d0[0] = a;                                                                                       \
            d1[0] = (T)((a + b) / (T)2);                                                                     \
            const T r = s0[1], c = s1[1];                                                                    \
            d0[1] = (T)((a + r) / (T)2);                                                                     \
            d1[1] = (T)((a + r + b + c) / (T)4);                                                             \
            return;                                                                                          \
        }                                                                                                    \
        if (i >= width || j >= height) return;                                                               \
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
// reads neither global memory nor clamped indices. Group positions come from group ids and global offsets,
// so a launch cut into pieces with global offsets computes the same outputs.
//
// Written for CPU devices too, which run a group as loops over its items and vectorise across them:
// - groups away from the edges load their block without clamping, as contiguous runs (the local column is
//   64-bit so that neighbouring items are seen to read neighbouring samples);
// - the coefficients are copied without a loop of their own, which would keep the items' loop scalar;
// - no item value computed before the barrier is used after it (the positions are taken again from the
//   local ids), so nothing has to be kept per item across the barrier;
// - the four outputs of an item are summed side by side, each from t = 0 upward, which keeps the taps of
//   one output from being paired into short vectors that stop the vectorisation across items.
#define FILTER_KERNELS(N)                                                                                    \
    __kernel __attribute__((reqd_work_group_size(32, 8, 1))) void CONCAT(linearRowFilter_float_, N)(         \
        __global const float* restrict src, int src_offset, int src_step, __global float* restrict dst,      \
        int dst_offset, int dst_step, int width, int height, __global const float* restrict coeffs,          \
        int anchor) {                                                                                        \
        __local float tile[8][192];                                                                          \
        __local float k[N];                                                                                  \
        const int group = ((int)get_group_id(0) * 32 + (int)get_global_offset(0)) / 32;                     \
        const int firstRow = (int)get_group_id(1) * 8 + (int)get_global_offset(1);                           \
        {                                                                                                    \
            const size_t lx = get_global_id(0) - (size_t)(group * 32);                                       \
            const int gy = (int)get_global_id(1);                                                            \
            const int xs = group * 128 + (int)lx;                                                            \
            const int last = width - 1;                                                                      \
            __global const float* row = src + src_offset + min(gy, height - 1) * src_step;                   \
            __local float* line = tile[gy - firstRow];                                                       \
            if (group > 0 && group + 2 < (width + 127) / 128) {                                              \
                __global const float* p = row + (group * 128 - 32) + lx;                                     \
                _Pragma("unroll") for (int m = 0; m < 6; ++m) line[32 * m + lx] = p[32 * m];                 \
            } else {                                                                                         \
                _Pragma("unroll") for (int m = 0; m < 6; ++m)                                                \
                    line[32 * m + lx] = row[clamp(xs - 32 + 32 * m, 0, last)];                               \
            }                                                                                                \
            if (gy == firstRow && (int)lx < N) k[lx] = coeffs[lx];                                           \
        }                                                                                                    \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                        \
        const int lx = (int)get_local_id(0);                                                                 \
        const int xs = group * 128 + lx;                                                                     \
        __local const float* p = tile[get_local_id(1)] + 32 + lx - anchor;                                   \
        float w[N];                                                                                          \
        _Pragma("unroll") for (int t = 0; t < N; ++t) w[t] = k[t];                                           \
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;                                                    \
        _Pragma("unroll") for (int t = 0; t < N; ++t) {                                                      \
            const float c = w[t];                                                                            \
            s0 += p[t] * c;                                                                                  \
            s1 += p[32 + t] * c;                                                                             \
            s2 += p[64 + t] * c;                                                                             \
            s3 += p[96 + t] * c;                                                                             \
        }                                                                                                    \
        __global float* out = dst + dst_offset + min(firstRow + (int)get_local_id(1), height - 1) * dst_step; \
        if (group * 128 + 128 <= width) {                                                                    \
            out[xs] = s0;                                                                                    \
            out[xs + 32] = s1;                                                                               \
            out[xs + 64] = s2;                                                                               \
            out[xs + 96] = s3;                                                                               \
        } else {                                                                                             \
            if (xs < width) out[xs] = s0;                                                                    \
            if (xs + 32 < width) out[xs + 32] = s1;                                                          \
            if (xs + 64 < width) out[xs + 64] = s2;                                                          \
            if (xs + 96 < width) out[xs + 96] = s3;                                                          \
        }                                                                                                    \
    }                                                                                                        \
    __kernel __attribute__((reqd_work_group_size(16, 16, 1))) void CONCAT(linearColumnFilter_float_, N)(     \
        __global const float* restrict src, int src_offset, int src_step, __global float* restrict dst,      \
        int dst_offset, int dst_step, int width, int height, __global const float* restrict coeffs,          \
        int anchor) {                                                                                        \
        /* One 16-row margin on each side covers up to 16 taps, two cover up to 32. */                       \
        enum { H = (N) > 16 ? 2 : 1 };                                                                       \
        __local float tile[64 + 32 * H][16];                                                                 \
        __local float k[N];                                                                                  \
        const int groupX = ((int)get_group_id(0) * 16 + (int)get_global_offset(0)) / 16;                    \
        const int groupY = ((int)get_group_id(1) * 16 + (int)get_global_offset(1)) / 16;                    \
        {                                                                                                    \
            const size_t lx = get_global_id(0) - (size_t)(groupX * 16);                                      \
            const int ly = (int)get_global_id(1) - groupY * 16;                                              \
            const int top = groupY * 64 + ly - 16 * H;                                                       \
            const int last = height - 1;                                                                     \
            if (groupX * 16 + 16 <= width) {                                                                 \
                __global const float* column = src + src_offset + groupX * 16 + lx;                          \
                if (groupY > 0 && groupY + 2 < (height + 63) / 64) {                                         \
                    __global const float* p = column + top * src_step;                                       \
                    _Pragma("unroll") for (int m = 0; m < 4 + 2 * H; ++m)                                    \
                        tile[16 * m + ly][lx] = p[16 * m * src_step];                                        \
                } else {                                                                                     \
                    _Pragma("unroll") for (int m = 0; m < 4 + 2 * H; ++m)                                    \
                        tile[16 * m + ly][lx] = column[clamp(top + 16 * m, 0, last) * src_step];             \
                }                                                                                            \
            } else {                                                                                         \
                __global const float* column = src + src_offset + min(groupX * 16 + (int)lx, width - 1);     \
                _Pragma("unroll") for (int m = 0; m < 4 + 2 * H; ++m)                                        \
                    tile[16 * m + ly][lx] = column[clamp(top + 16 * m, 0, last) * src_step];                 \
            }                                                                                                \
            if (ly == 0) {                                                                                   \
                if ((int)lx < N) k[lx] = coeffs[lx];                                                         \
                if ((int)lx + 16 < N) k[lx + 16] = coeffs[lx + 16];                                          \
            }                                                                                                \
        }                                                                                                    \
        barrier(CLK_LOCAL_MEM_FENCE);                                                                        \
        const int lx = (int)get_local_id(0);                                                                 \
        const int ly = (int)get_local_id(1);                                                                 \
        const int ys = groupY * 64 + ly;                                                                     \
        const int b = 16 * H + ly - anchor;                                                                  \
        float w[N];                                                                                          \
        _Pragma("unroll") for (int t = 0; t < N; ++t) w[t] = k[t];                                           \
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;                                                    \
        _Pragma("unroll") for (int t = 0; t < N; ++t) {                                                      \
            const float c = w[t];                                                                            \
            s0 += tile[b + t][lx] * c;                                                                       \
            s1 += tile[b + 16 + t][lx] * c;                                                                  \
            s2 += tile[b + 32 + t][lx] * c;                                                                  \
            s3 += tile[b + 48 + t][lx] * c;                                                                  \
        }                                                                                                    \
        if (groupX * 16 + 16 <= width && ys - ly + 64 <= height) {                                           \
            __global float* out = dst + dst_offset + groupX * 16 + lx;                                       \
            out[ys * dst_step] = s0;                                                                         \
            out[(ys + 16) * dst_step] = s1;                                                                  \
            out[(ys + 32) * dst_step] = s2;                                                                  \
            out[(ys + 48) * dst_step] = s3;                                                                  \
        } else {                                                                                             \
            __global float* out = dst + dst_offset + min(groupX * 16 + lx, width - 1);                       \
            if (ys < height) out[ys * dst_step] = s0;                                                        \
            if (ys + 16 < height) out[(ys + 16) * dst_step] = s1;                                            \
            if (ys + 32 < height) out[(ys + 32) * dst_step] = s2;                                            \
            if (ys + 48 < height) out[(ys + 48) * dst_step] = s3;                                            \
        }                                                                                                    \
    }

FILTER_KERNELS(1) FILTER_KERNELS(2) FILTER_KERNELS(3) FILTER_KERNELS(4) FILTER_KERNELS(5) FILTER_KERNELS(6)
FILTER_KERNELS(7) FILTER_KERNELS(8) FILTER_KERNELS(9) FILTER_KERNELS(10) FILTER_KERNELS(11) FILTER_KERNELS(12)
FILTER_KERNELS(13) FILTER_KERNELS(14) FILTER_KERNELS(15) FILTER_KERNELS(16) FILTER_KERNELS(17) FILTER_KERNELS(18)
FILTER_KERNELS(19) FILTER_KERNELS(20) FILTER_KERNELS(21) FILTER_KERNELS(22) FILTER_KERNELS(23) FILTER_KERNELS(24)
FILTER_KERNELS(25) FILTER_KERNELS(26) FILTER_KERNELS(27) FILTER_KERNELS(28) FILTER_KERNELS(29) FILTER_KERNELS(30)
FILTER_KERNELS(31) FILTER_KERNELS(32)
