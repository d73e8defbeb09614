/*
 * Compares computed pixel grids and buffers with reference values and reports failed checks on the
 * error stream. Grid functions reach every element through one addressing helper and measure
 * differences through one rule for integers and one for floating point. The template bodies live
 * here, so other sources can use only the element types instantiated below.
 */
#include "gpu/gold_checks.h"

#include <cmath>
#include <iostream>
#include <type_traits>

#include "gpu/shared_device_buffer.h"

namespace gpu {

namespace {

// The stride counts elements of the image's own element size, while the column steps by sizeof(T).
// With stride 640 and element size 4, row 2 starts at byte 5120. Nothing is checked against the
// image bounds.
template <class T>
const T& elementAt(const any_image& image, uint64_t row, uint64_t column) {
    const auto* bytes = static_cast<const uint8_t*>(image.data) + row * image.stride * image.elem_size;
    return reinterpret_cast<const T*>(bytes)[column];
}

template <class T>
T& elementAt(any_image& image, uint64_t row, uint64_t column) {
    auto* bytes = static_cast<uint8_t*>(image.data) + row * image.stride * image.elem_size;
    return reinterpret_cast<T*>(bytes)[column];
}

// Negative integers work too, because the unsigned subtraction wraps back to the true distance:
// for -100 and 100 it yields 200. Only the final conversion to float may round.
template <class T>
float elementDifference(T a, T b) {
    if constexpr (std::is_same_v<T, float>) {
        return absDifference(a, b);
    } else if constexpr (std::is_same_v<T, double>) {
        return float(absDifference(a, b));
    } else {
        // The larger minus the smaller, in a type that holds the difference exactly.
        return a > b ? float(uint64_t(a) - uint64_t(b)) : float(uint64_t(b) - uint64_t(a));
    }
}

template <class T>
void printCheckValue(T value) {
    if constexpr (std::is_same_v<T, uint8_t>)
        std::cerr << char(value);
    else if constexpr (std::is_same_v<T, float>)
        std::cerr << double(value);
    else
        std::cerr << value;
}

// A plain fabs(a - b) would return NaN for a NaN operand, and a single such element would spoil a
// whole mean. Two non-finite values count as equal, even infinities of opposite sign.
template <class F>
F absDifferenceOf(F a, F b) {
    const bool aFinite = std::isfinite(a);
    const bool bFinite = std::isfinite(b);
    if (aFinite && bFinite) return std::fabs(a - b);
    if (aFinite) return std::fabs(a);
    if (bFinite) return std::fabs(b);
    return 0;
}

}  // namespace

void goldCheckFailed(int line) { std::cerr << "GOLD check filed at line " << line << std::endl; }

void goldCheck(bool condition, int line) {
    if (!condition) goldCheckFailed(line);
}

template <class T>
void goldCheckLess(T value, T limit, int line) {
    // The limit itself fails: 5 against limit 5 is reported.
    if (value < limit) return;
    std::cerr << "Failed check: ";
    printCheckValue(value);
    std::cerr << " < ";
    printCheckValue(limit);
    std::cerr << std::endl;
    goldCheckFailed(line);
}

template void goldCheckLess<uint8_t>(uint8_t, uint8_t, int);
template void goldCheckLess<uint16_t>(uint16_t, uint16_t, int);
template void goldCheckLess<uint32_t>(uint32_t, uint32_t, int);
template void goldCheckLess<float>(float, float, int);
template void goldCheckLess<double>(double, double, int);

float absDifference(float a, float b) { return absDifferenceOf(a, b); }

double absDifference(double a, double b) { return absDifferenceOf(a, b); }

// Each row is summed by itself and then added to the thread's private total, which OpenMP combines
// at the end. The order of those additions may vary, so the last digits can too. For a 2 x 2 grid
// with differences 1, 0, 0 and 3 the result is 4 / 4 = 1.
template <class T>
float meanAbsDifference(const any_image& first, const any_image& second) {
    const int64_t rows = int64_t(first.height);
    const uint64_t columns = first.width;
    float total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (int64_t row = 0; row < rows; ++row) {
        float sum = 0;
        for (uint64_t column = 0; column < columns; ++column)
            sum += elementDifference(elementAt<T>(first, uint64_t(row), column),
                                     elementAt<T>(second, uint64_t(row), column));
        total += sum;
    }
    return total / float(first.width * first.height);
}

template float meanAbsDifference<int8_t>(const any_image&, const any_image&);
template float meanAbsDifference<int16_t>(const any_image&, const any_image&);
template float meanAbsDifference<int32_t>(const any_image&, const any_image&);
template float meanAbsDifference<int64_t>(const any_image&, const any_image&);
template float meanAbsDifference<uint8_t>(const any_image&, const any_image&);
template float meanAbsDifference<uint16_t>(const any_image&, const any_image&);
template float meanAbsDifference<uint32_t>(const any_image&, const any_image&);
template float meanAbsDifference<uint64_t>(const any_image&, const any_image&);
template float meanAbsDifference<float>(const any_image&, const any_image&);
template float meanAbsDifference<double>(const any_image&, const any_image&);

// Each image is addressed with its own stride, so the two may be padded differently; padding is
// not copied. Rows are written by different threads, so destination rows must not overlap.
template <class T>
void copyPixels(const any_image& source, any_image& destination) {
    const int64_t rows = int64_t(source.height);
#pragma omp parallel for schedule(static)
    for (int64_t row = 0; row < rows; ++row)
        for (uint64_t column = 0; column < source.width; ++column)
            elementAt<T>(destination, uint64_t(row), column) = elementAt<T>(source, uint64_t(row), column);
}

template void copyPixels<uint8_t>(const any_image&, any_image&);
template void copyPixels<uint16_t>(const any_image&, any_image&);
template void copyPixels<uint32_t>(const any_image&, any_image&);
template void copyPixels<float>(const any_image&, any_image&);
template void copyPixels<double>(const any_image&, any_image&);

template <class T>
host_buffer_copy<T>& host_buffer_copy<T>::operator=(const shared_device_buffer& buffer) {
    // Bytes that do not fill a whole element are dropped: 10 bytes read as float give 2 elements
    // and a read of 8 bytes. The vector is sized before the read writes into it, and a count of
    // zero skips the read.
    const uint64_t count = buffer.size() / sizeof(T);
    values_.assign(count, T());
    if (count > 0) buffer.read(values_.data(), count * sizeof(T), 0);
    return *this;
}

template <class T>
bool host_buffer_copy<T>::equals(const T* values) const {
    for (size_t i = 0; i < values_.size(); ++i)
        if (!(values_[i] == values[i])) return false;
    return true;
}

template class host_buffer_copy<int8_t>;
template class host_buffer_copy<uint8_t>;
template class host_buffer_copy<int16_t>;
template class host_buffer_copy<uint16_t>;
template class host_buffer_copy<int32_t>;
template class host_buffer_copy<uint32_t>;
template class host_buffer_copy<float>;
template class host_buffer_copy<double>;

}  // namespace gpu
