#pragma once

// Comparison of GPU results with their CPU reference. A failed check writes its lines to the error stream
// and returns; nothing throws. Engines run the comparison only when their context's goldChecksEnabled()
// says so, which it does not in production.
//
// Images are taken as single-channel width x height grids of the caller's element type T: element (r, j)
// lies at data + r x stride x element size + j x sizeof(T).

#include <cstdint>
#include <vector>

#include "image/any_image.h"

namespace gpu {

class shared_device_buffer;

// "GOLD check filed at line <line>".
void goldCheckFailed(int line);
void goldCheck(bool condition, int line);
// Passes when value < limit (a NaN fails); otherwise "Failed check: <value> < <limit>" and the line above.
// Instances: uint8 (shown as characters), uint16, uint32, float, double.
template <class T>
void goldCheckLess(T value, T limit, int line);

// |a - b| of two finite values; the other value's magnitude when one is infinite or NaN; 0 when both are.
float absDifference(float a, float b);
double absDifference(double a, double b);

// Mean over first's width x height of the element differences, summed in single precision over the threads'
// rows; second must be at least as large. An empty first image gives NaN.
template <class T>
float meanAbsDifference(const any_image& first, const any_image& second);

// Copies source's width x height elements into destination, which must be at least as large.
template <class T>
void copyPixels(const any_image& source, any_image& destination);

// A host copy of a device buffer's whole elements, to compare with expected values.
template <class T>
class host_buffer_copy {
public:
    host_buffer_copy() = default;
    explicit host_buffer_copy(const shared_device_buffer& buffer) { *this = buffer; }
    host_buffer_copy& operator=(const shared_device_buffer& buffer);

    // Every element equals values[i]; true for an empty copy.
    bool equals(const T* values) const;
    bool differs(const T* values) const { return !equals(values); }
    const T* data() const { return values_.empty() ? nullptr : values_.data(); }
    uint64_t size() const { return values_.size(); }

private:
    std::vector<T> values_;
};

}  // namespace gpu
