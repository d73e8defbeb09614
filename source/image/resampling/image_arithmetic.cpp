/*
 * Runs one sample operation over whole images. A public function picks an operation struct;
 * dispatchBinary or dispatchScalar turns the run-time element type into a template type and sets
 * up typed images for operands and result; shapeResult then sizes the result and rowLoop walks its
 * rows. A sample goes through double and saturate or, for bitwise operations, through its raw bits
 * in combineBits. Operands that do not match end in an empty destination, so callers have to look
 * at the result to notice.
 */
#include "image/resampling/image_arithmetic.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "image/kernels/kernel_dispatch.h"

namespace {

using image_kernels::toDouble;

// Saturating conversion of a double result; the lower bound is tested first.
template <class T> inline T saturate(double x) {
    if constexpr (std::is_same_v<T, half>) {
        // 0xFBFF and 0x7BFF are the bit patterns of -65504 and 65504, the largest finite half
        // values, so infinities end here. A NaN fails both tests and goes through the conversion
        // below.
        if (x <= -65504.0) return half(half::FromBits, 0xFBFF);
        if (x >= 65504.0) return half(half::FromBits, 0x7BFF);
        return half(float(x));
    } else if constexpr (std::is_same_v<T, float>) {
        if (x <= -double(FLT_MAX)) return -FLT_MAX;
        if (x >= double(FLT_MAX)) return FLT_MAX;
        return float(x);
    } else if constexpr (std::is_same_v<T, double>) {
        if (x <= -DBL_MAX) return -DBL_MAX;
        if (x >= DBL_MAX) return DBL_MAX;
        return x;
    } else {
        // For 64-bit types the bounds are the powers of two 2^63 and 2^64, which double holds exactly.
        constexpr double lo = double(std::numeric_limits<T>::lowest());
        constexpr double hi = std::is_same_v<T, uint64_t>  ? 18446744073709551616.0
                              : std::is_same_v<T, int64_t> ? 9223372036854775808.0
                                                           : double(std::numeric_limits<T>::max());
        if (x <= lo) return std::numeric_limits<T>::lowest();
        if (x >= hi) return std::numeric_limits<T>::max();
        // A NaN fails both comparisons above, and casting it to an integer would be undefined, so
        // it needs a test of its own.
        if (std::isnan(x)) return T(0);
        // The range tests make this cast defined. It drops the fraction: 7 / 2 in uint8 stores 3
        // and -7 / 2 in int8 stores -3, while 200 + 100 in uint8 has already returned 255.
        return T(x);
    }
}

// Maps an element type to the unsigned integer of the same size, in which its bits are combined.
// An element type without an entry here does not compile in the bitwise operations.
template <class T> struct BitsOf;
template <> struct BitsOf<int8_t> { using type = uint8_t; };
template <> struct BitsOf<uint8_t> { using type = uint8_t; };
template <> struct BitsOf<int16_t> { using type = uint16_t; };
template <> struct BitsOf<uint16_t> { using type = uint16_t; };
template <> struct BitsOf<half> { using type = uint16_t; };
template <> struct BitsOf<int32_t> { using type = uint32_t; };
template <> struct BitsOf<uint32_t> { using type = uint32_t; };
template <> struct BitsOf<float> { using type = uint32_t; };
template <> struct BitsOf<int64_t> { using type = uint64_t; };
template <> struct BitsOf<uint64_t> { using type = uint64_t; };
template <> struct BitsOf<double> { using type = uint64_t; };

// Floating samples have no bitwise operators, and reading them through an integer pointer would
// break the aliasing rules, so the bits are copied out and back. The sign bit takes part too: a
// float XOR itself gives the bits of +0.
template <class T, class F> inline T combineBits(T a, T b, F f) {
    using U = typename BitsOf<T>::type;
    U ua, ub;
    std::memcpy(&ua, &a, sizeof(U));
    std::memcpy(&ub, &b, sizeof(U));
    const U r = U(f(ua, ub));
    T out;
    std::memcpy(static_cast<void*>(&out), &r, sizeof(U));
    return out;
}

// `bitwise` tells applyOp at compile time which path to take: false hands the operands over as
// doubles, true as unsigned integers of the sample's size.
struct AddOp {
    static constexpr bool bitwise = false;
    double operator()(double a, double b) const { return a + b; }
};
struct SubtractOp {
    static constexpr bool bitwise = false;
    double operator()(double a, double b) const { return a - b; }
};
struct MultiplyOp {
    static constexpr bool bitwise = false;
    double operator()(double a, double b) const { return a * b; }
};
// A zero divisor needs no branch: 5 / 0 gives infinity, which saturate turns into the type's
// maximum (255 in uint8), and 0 / 0 gives NaN.
struct DivideOp {
    static constexpr bool bitwise = false;
    double operator()(double a, double b) const { return a / b; }
};
// Templated because combineBits passes anything from uint8_t to uint64_t; the cast back to U is
// there since small types are promoted to int by the operator.
struct AndOp {
    static constexpr bool bitwise = true;
    template <class U> U operator()(U a, U b) const { return U(a & b); }
};
struct OrOp {
    static constexpr bool bitwise = true;
    template <class U> U operator()(U a, U b) const { return U(a | b); }
};
struct XorOp {
    static constexpr bool bitwise = true;
    template <class U> U operator()(U a, U b) const { return U(a ^ b); }
};

template <class Op, class T> inline T applyOp(Op op, T a, T b) {
    if constexpr (Op::bitwise)
        return combineBits(a, b, op);
    else
        return saturate<T>(op(toDouble(a), toDouble(b)));
}

// The number stays a double up to the operation: 10 * 0.25 in uint8 computes 2.5 and stores 2,
// where a factor cut to uint8 first would give 0.
template <class Op, class T> inline T applyNumber(Op op, T a, double v) {
    return saturate<T>(op(toDouble(a), v));
}

// Gives the result the first operand's shape, roles and origin; keeps the result's storage when its shape
// already matches.
template <class T> void shapeResult(typed_image<T>& r, const typed_image<T>& a) {
    r.create(a.width, a.height, a.channels, data_type_of_v<T>);
    r.setLayout(a.layout());
    r.origin_x = a.origin_x;
    r.origin_y = a.origin_y;
}

// Applies op sample by sample; `second(y)` gives the second operand of row y (a row pointer or the number).
template <class T, class Op, class Second>
void rowLoop(typed_image<T>& r, const typed_image<T>& a, Op op, Second second) {
    const int64_t height = int64_t(a.height);
    // Counts samples, not pixels, since the operations treat all channels alike. Whatever lies
    // between the end of a row and the next one is not touched.
    const uint64_t n = a.width * a.channels;
#pragma omp parallel for schedule(static) num_threads(image_kernels::teamSize(a.height * n))
    for (int64_t y = 0; y < height; ++y) {
        const T* pa = a.row(uint64_t(y));
        T* pr = r.row(uint64_t(y));
        auto b = second(uint64_t(y));
        // Sample j of the operands is read before position j of the result is written, which is
        // what lets the result share storage with an operand.
        for (uint64_t j = 0; j < n; ++j) {
            if constexpr (std::is_pointer_v<decltype(b)>)
                pr[j] = applyOp(op, pa[j], b[j]);
            else
                pr[j] = applyNumber(op, pa[j], b);
        }
    }
}

template <class T, class Op>
void binaryImageOp(typed_image<T>& r, const typed_image<T>& a, const typed_image<T>& b, Op op) {
    if (a.empty() || b.empty()) {
        r = typed_image<T>();
        return;
    }
    // rowLoop reads the second operand with the width, height and channel count of the first, so a
    // difference has to stop here. Strides may differ, because each row is looked up in its own
    // image.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        r = typed_image<T>();
        return;
    }
    shapeResult(r, a);
    rowLoop(r, a, op, [&](uint64_t y) { return static_cast<const T*>(b.row(y)); });
}

template <class T, class Op> void scalarImageOp(typed_image<T>& r, const typed_image<T>& a, double v, Op op) {
    if (a.empty()) {
        r = typed_image<T>();
        return;
    }
    shapeResult(r, a);
    rowLoop(r, a, op, [v](uint64_t) { return v; });
}

// The working result: a view of the destination when that already has the element type, so that a
// matching destination is written in place; otherwise a fresh image.
template <class T> typed_image<T> workingResult(const any_image& destination) {
    if (destination.type == data_type_of_v<T>) return typed_image<T>(destination);
    return typed_image<T>();
}

template <class Op> void dispatchBinary(any_image& destination, const any_image& a, const any_image& b, Op op) {
    // The types have to agree because b is taken below as an image of a's element type.
    if (a.empty() || b.empty() || a.type != b.type) {
        destination = any_image();
        return;
    }
    image_kernels::dispatchAllTypes(a.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const typed_image<T> ta(a), tb(b);
        typed_image<T> r = workingResult<T>(destination);
        binaryImageOp(r, ta, tb, op);
        // Assigned back in every case, because r is a separate image when the destination had
        // another type, and is replaced by an empty one when the shapes differ.
        destination = r;
    });
}

// Needs no type comparison, unlike dispatchBinary: there is one image, and the number is used as a
// double whatever the element type.
template <class Op> void dispatchScalar(any_image& destination, const any_image& a, double v, Op op) {
    if (a.empty()) {
        destination = any_image();
        return;
    }
    image_kernels::dispatchAllTypes(a.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const typed_image<T> ta(a);
        typed_image<T> r = workingResult<T>(destination);
        scalarImageOp(r, ta, v, op);
        destination = r;
    });
}

}  // namespace

void imageAdd(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, AddOp{}); }
void imageSubtract(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, SubtractOp{}); }
void imageMultiply(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, MultiplyOp{}); }
void imageDivide(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, DivideOp{}); }
void imageBitwiseAnd(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, AndOp{}); }
void imageBitwiseOr(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, OrOp{}); }
void imageBitwiseXor(any_image& d, const any_image& a, const any_image& b) { dispatchBinary(d, a, b, XorOp{}); }

// Only the arithmetic operations have a form with a number, since applyNumber works in double and
// has no path for raw bits.
void imageAdd(any_image& d, const any_image& a, double v) { dispatchScalar(d, a, v, AddOp{}); }
void imageSubtract(any_image& d, const any_image& a, double v) { dispatchScalar(d, a, v, SubtractOp{}); }
void imageMultiply(any_image& d, const any_image& a, double v) { dispatchScalar(d, a, v, MultiplyOp{}); }
void imageDivide(any_image& d, const any_image& a, double v) { dispatchScalar(d, a, v, DivideOp{}); }

// The three arguments select the destination overload of the same name, so the value form treats
// empty and mismatched operands in the same way.
#define CORVANTIS_VALUE_FORM(name, Second)                 \
    any_image name(const any_image& a, Second b) {          \
        any_image result;                                    \
        name(result, a, b);                                  \
        return result;                                       \
    }

CORVANTIS_VALUE_FORM(imageAdd, const any_image&)
CORVANTIS_VALUE_FORM(imageSubtract, const any_image&)
CORVANTIS_VALUE_FORM(imageMultiply, const any_image&)
CORVANTIS_VALUE_FORM(imageDivide, const any_image&)
CORVANTIS_VALUE_FORM(imageBitwiseAnd, const any_image&)
CORVANTIS_VALUE_FORM(imageBitwiseOr, const any_image&)
CORVANTIS_VALUE_FORM(imageBitwiseXor, const any_image&)
CORVANTIS_VALUE_FORM(imageAdd, double)
CORVANTIS_VALUE_FORM(imageSubtract, double)
CORVANTIS_VALUE_FORM(imageMultiply, double)
CORVANTIS_VALUE_FORM(imageDivide, double)

#undef CORVANTIS_VALUE_FORM
