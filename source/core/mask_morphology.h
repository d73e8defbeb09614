#pragma once

// Dilation, erosion, opening and closing of a thresholded one-channel image in place, with a symmetric
// structuring element given as a profile of half-widths: h[d] is the half-width plus one of the element's
// row at vertical offset d, the last entry 0. Each operation is two linear passes (down the columns, then
// along the rows) that carry distances in the image itself, so the cost does not depend on the element.

#include <cstdint>
#include <vector>

// Border modes: 1 the outside is clear, 2 the outside is set, any other value the outside never changes
// the result.
template <class T> class mask_morphology {
public:
    mask_morphology();

    void dilate(T* data, uint64_t stride, uint64_t width, uint64_t height, const std::vector<uint64_t>& kernel,
                int border) const;
    void erode(T* data, uint64_t stride, uint64_t width, uint64_t height, const std::vector<uint64_t>& kernel,
               int border) const;
    void close(T* data, uint64_t stride, uint64_t width, uint64_t height, const std::vector<uint64_t>& kernel,
               int border) const;
    void open(T* data, uint64_t stride, uint64_t width, uint64_t height, const std::vector<uint64_t>& kernel,
              int border) const;

    T getThreshold() const { return threshold; }
    void setThreshold(T v) { threshold = v; }
    T getForeground() const { return foreground; }
    void setForeground(T v) { foreground = v; }
    T getBackground() const { return background; }
    void setBackground(T v) { background = v; }

    T threshold;
    T foreground;
    T background;
    // The largest distance the pixel type holds exactly: the passes store distances in the image.
    uint64_t max_kernel_size;

private:
    void checkKernel(const std::vector<uint64_t>& kernel) const;
    void run(T* data, uint64_t stride, uint64_t width, uint64_t height, const std::vector<uint64_t>& kernel,
             int border, bool inverted) const;
};

extern template class mask_morphology<uint8_t>;
extern template class mask_morphology<float>;

// The full width x height rectangle; both odd, else "Unsupported kernel size".
void makeRectKernel(std::vector<uint64_t>& kernel, uint64_t width, uint64_t height);
// All offsets with dx^2 + dy^2 <= r2.
void makeDiscKernel(std::vector<uint64_t>& kernel, uint64_t r2);

// Square-window filters of 8-bit masks with 0 as background, in time independent of the window. `work`
// holds `width` integers; null allocates them here. Pixels outside the mask never count, so erosion does
// not eat in from the border and dilation does not grow from it.
// Zeroes every pixel with a 0 within the k x k window; k odd, else "Invalid erosion kernel size: k".
void erodeMask(uint8_t* mask, uint64_t stride, uint64_t width, uint64_t height, uint64_t k, int32_t* work);
// Sets to 255 every pixel with a nonzero pixel within the window; "Invalid dilation kernel size: k".
void dilateMask(uint8_t* mask, uint64_t stride, uint64_t width, uint64_t height, uint64_t k, int32_t* work);
// a[i] = (a[i] + b[i] + 1) >> 1 over width x height packed bytes.
void averageBuffers(uint8_t* a, const uint8_t* b, uint64_t width, uint64_t height);
