#pragma once

// The self-describing value of the system: a type tag, an element count and the elements. It carries
// document properties, task parameters, the values of the document tree and the channels of one pixel.
// Besides the fixed numeric and text kinds it carries any program type as a custom payload whose tag is
// handed out at run time; such tags never leave the process (values travel in their text forms).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/data_type.h"

class Variant;

namespace variant_detail {

// The built-in tag of a C++ type, 0 for a program type (which gets a run-time tag).
template <class T> struct builtin_tag { static constexpr uint32_t value = 0; };
template <> struct builtin_tag<bool> { static constexpr uint32_t value = 1; };
template <> struct builtin_tag<char> { static constexpr uint32_t value = 2; };
template <> struct builtin_tag<signed char> { static constexpr uint32_t value = 3; };
template <> struct builtin_tag<unsigned char> { static constexpr uint32_t value = 4; };
template <> struct builtin_tag<short> { static constexpr uint32_t value = 5; };
template <> struct builtin_tag<unsigned short> { static constexpr uint32_t value = 6; };
template <> struct builtin_tag<int> { static constexpr uint32_t value = 7; };
template <> struct builtin_tag<unsigned int> { static constexpr uint32_t value = 8; };
template <> struct builtin_tag<long> { static constexpr uint32_t value = 9; };
template <> struct builtin_tag<unsigned long> { static constexpr uint32_t value = 10; };
template <> struct builtin_tag<long long> { static constexpr uint32_t value = 11; };
template <> struct builtin_tag<unsigned long long> { static constexpr uint32_t value = 12; };
template <> struct builtin_tag<half> { static constexpr uint32_t value = 13; };
template <> struct builtin_tag<float> { static constexpr uint32_t value = 14; };
template <> struct builtin_tag<double> { static constexpr uint32_t value = 15; };
template <> struct builtin_tag<std::string> { static constexpr uint32_t value = 16; };
template <> struct builtin_tag<std::vector<std::string>> { static constexpr uint32_t value = 32; };
// Vectors of the kinds char to double are arrays; a vector of bool is a program type like any other.
template <class T>
    requires(builtin_tag<T>::value >= 2 && builtin_tag<T>::value <= 15)
struct builtin_tag<std::vector<T>> {
    static constexpr uint32_t value = builtin_tag<T>::value + 16;
};

template <class T> inline constexpr bool is_scalar_kind = builtin_tag<T>::value >= 1 && builtin_tag<T>::value <= 15;
template <class T> inline constexpr bool is_program_type = builtin_tag<T>::value == 0;

// Draws the next run-time tag; the first one handed out is 65536.
uint32_t nextCustomTag();

// One tag per program type, assigned on first use; static initialisation makes the assignment thread-safe.
template <class T> uint32_t customTag() {
    static const uint32_t tag = nextCustomTag();
    return tag;
}

template <class T> struct vector_element;
template <class T> struct vector_element<std::vector<T>> { using type = T; };

}  // namespace variant_detail

class Variant {
public:
    // Type tags. The values are fixed: scalar kinds 1..15, text 16, arrays of the scalar kinds 17..31 (tag of
    // the kind + 16), text list 32, program types from 65535 on.
    enum Type : uint32_t {
        Invalid = 0,
        Bool = 1,
        Char = 2,
        Int8 = 3,
        UInt8 = 4,
        Int16 = 5,
        UInt16 = 6,
        Int32 = 7,
        UInt32 = 8,
        Int64 = 9,
        UInt64 = 10,
        LongLong = 11,
        ULongLong = 12,
        Half = 13,
        Float = 14,
        Double = 15,
        String = 16,
        BoolArray = 17,
        CharArray = 18,
        Int8Array = 19,
        UInt8Array = 20,
        Int16Array = 21,
        UInt16Array = 22,
        Int32Array = 23,
        UInt32Array = 24,
        Int64Array = 25,
        UInt64Array = 26,
        LongLongArray = 27,
        ULongLongArray = 28,
        HalfArray = 29,
        FloatArray = 30,
        DoubleArray = 31,
        StringList = 32,
        FirstCustom = 65535,
    };

    // The holder of one program value.
    class CustomData {
    public:
        virtual ~CustomData() = default;
        virtual std::unique_ptr<CustomData> clone() const = 0;
        // `other` points to a value of the same program type (or is null).
        virtual bool equals(const void* other) const = 0;
        virtual const void* data() const = 0;
    };

    template <class T> class CustomDataTyped final : public CustomData {
    public:
        explicit CustomDataTyped(std::unique_ptr<T> value) : value_(std::move(value)) {}
        std::unique_ptr<CustomData> clone() const override {
            return std::make_unique<CustomDataTyped>(value_ ? std::make_unique<T>(*value_) : std::make_unique<T>());
        }
        bool equals(const void* other) const override {
            if (value_ && other)
                return *value_ == *static_cast<const T*>(other);
            return !value_ && !other;
        }
        const void* data() const override { return value_.get(); }

    private:
        std::unique_ptr<T> value_;
    };

    Variant() = default;
    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    // Deliberately no move operations: a moved Variant is copied, and the source keeps its value.
    ~Variant() { release(); }

    // One value of a scalar kind.
    Variant(bool value) { setScalar(Bool, &value, 1); }
    Variant(char value) { setScalar(Char, &value, 1); }
    Variant(signed char value) { setScalar(Int8, &value, 1); }
    Variant(unsigned char value) { setScalar(UInt8, &value, 1); }
    Variant(short value) { setScalar(Int16, &value, 2); }
    Variant(unsigned short value) { setScalar(UInt16, &value, 2); }
    Variant(int value) { setScalar(Int32, &value, 4); }
    Variant(unsigned int value) { setScalar(UInt32, &value, 4); }
    Variant(long value) { setScalar(Int64, &value, 8); }
    Variant(unsigned long value) { setScalar(UInt64, &value, 8); }
    Variant(long long value) { setScalar(LongLong, &value, 8); }
    Variant(unsigned long long value) { setScalar(ULongLong, &value, 8); }
    Variant(half value) { setScalar(Half, &value, 2); }
    Variant(float value) { setScalar(Float, &value, 4); }
    Variant(double value) { setScalar(Double, &value, 8); }

    // An array of a scalar kind (tag of the kind + 16).
    template <class T>
        requires variant_detail::is_scalar_kind<T>
    Variant(const T* values, size_t count) {
        setArray(Type(variant_detail::builtin_tag<T>::value + 16), values, count, sizeof(T));
    }
    template <class T>
        requires(variant_detail::is_scalar_kind<T> && !std::is_same_v<T, bool>)
    Variant(const std::vector<T>& values) : Variant(values.data(), values.size()) {}

    // Text, kept with its terminating zero byte.
    Variant(const std::string& text);
    Variant(const char* text);
    Variant(const std::vector<std::string>& texts);

    // An invalid Variant, then reset(type, count).
    Variant(Type type, uint64_t count) { reset(type, count); }

    static Variant fromInt(int32_t value) { return Variant(value); }
    static Variant fromDouble(double value) { return Variant(value); }

    // The tag of T: the fixed tags of the built-in kinds, a run-time tag for a program type.
    template <class T> static uint32_t typeTag() {
        if constexpr (variant_detail::is_program_type<T>)
            return variant_detail::customTag<T>();
        else
            return variant_detail::builtin_tag<T>::value;
    }

    template <class T> static Variant fromValue(const T& value);

    // Conversions between kinds. What cannot be converted gives an invalid Variant, never an error.
    static Variant convert(const Variant& source, Type target);
    // True when the value already has the tag or was converted to a valid value of it.
    bool convertInPlace(Type target);

    // The first element as T (built-in scalar kinds), all elements (vectors of the kinds char to double), the
    // text or the text list; or, for a program type, the held value when the tag is T's, else T's default.
    template <class T> T value() const;
    template <class T> std::vector<T> toVector() const;

    bool toBool() const { return value<bool>(); }
    int32_t toInt32() const { return value<int32_t>(); }
    uint32_t toUInt32() const { return value<uint32_t>(); }
    int64_t toInt64() const { return value<int64_t>(); }
    uint64_t toUInt64() const { return value<uint64_t>(); }
    float toFloat() const { return value<float>(); }
    double toDouble() const { return value<double>(); }
    std::string toString() const;
    std::vector<double> toDoubleArray() const { return toVector<double>(); }
    std::vector<std::string> toStringList() const;

    Type type() const { return type_; }
    uint64_t count() const { return count_; }
    uint64_t byteSize() const { return size_; }
    bool isValid() const { return type_ != Invalid; }
    bool isType(uint32_t type) const { return type_ == type; }
    bool isCustom() const { return isCustomTag(type_); }
    // Null when the count is 0. Elements are read at the element width of the tag.
    const void* data() const;
    void* data();
    // Whether the elements are held in the Variant itself rather than in a heap block.
    bool isInline() const { return size_ > 0 && !heap_ && !custom_; }

    // Drops the contents; for tags 1..31 then provides room for `count` elements (not initialised; a text
    // needs room for its terminating zero byte). Any other tag leaves the Variant invalid.
    void reset(Type type, uint64_t count);

    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

    // The array tag for the channel values of one pixel of this element type; 0 for none.
    static Type arrayTypeOf(DataType type);

    // Width of one element in bytes for tags 1..31, else 0.
    static size_t elementSize(uint32_t type);
    static bool isCustomTag(uint32_t type) { return type >= FirstCustom; }
    static bool isArrayTag(uint32_t type) { return type >= BoolArray && type <= DoubleArray; }

private:
    void release();
    void setScalar(Type type, const void* value, size_t size);
    void setArray(Type type, const void* values, uint64_t count, size_t width);
    void setCustom(uint32_t tag, std::unique_ptr<CustomData> payload, uint64_t size);
    const void* customData() const { return custom_ ? custom_->data() : nullptr; }
    static void checkCustomTag(uint32_t tag);

    Type type_ = Invalid;
    uint64_t count_ = 0;
    std::unique_ptr<unsigned char[]> heap_;
    std::unique_ptr<CustomData> custom_;
    uint64_t size_ = 0;
    alignas(8) unsigned char inline_[8] = {};
};

// True exactly for "yes", "true" and "1".
bool isTrueString(const std::string& text);

// ---- templates ----

template <class T> Variant Variant::fromValue(const T& value) {
    if constexpr (variant_detail::is_program_type<T>) {
        const uint32_t tag = typeTag<T>();
        checkCustomTag(tag);
        Variant result;
        result.setCustom(tag, std::make_unique<CustomDataTyped<T>>(std::make_unique<T>(value)), sizeof(T));
        return result;
    } else {
        return Variant(value);
    }
}

template <class T> T Variant::value() const {
    constexpr uint32_t tag = variant_detail::builtin_tag<T>::value;
    if constexpr (variant_detail::is_program_type<T>) {
        const uint32_t ownTag = typeTag<T>();
        checkCustomTag(ownTag);
        if (custom_ && type_ == ownTag && custom_->data())
            return *static_cast<const T*>(custom_->data());
        return T();
    } else if constexpr (tag == String) {
        return toString();
    } else if constexpr (tag == StringList) {
        return toStringList();
    } else if constexpr (tag > String) {
        return toVector<typename variant_detail::vector_element<T>::type>();
    } else {
        if (type_ != tag && type_ != Invalid)
            return convert(*this, Type(tag)).template value<T>();
        T result{};
        if (type_ == tag && count_ > 0)
            std::memcpy(&result, data(), sizeof(T));
        return result;
    }
}

template <class T> std::vector<T> Variant::toVector() const {
    static_assert(variant_detail::is_scalar_kind<T> && !std::is_same_v<T, bool>,
                  "toVector is for the scalar kinds char to double");
    constexpr uint32_t tag = variant_detail::builtin_tag<T>::value + 16;
    if (type_ == Invalid)
        return {};
    if (type_ != tag)
        return convert(*this, Type(tag)).template toVector<T>();
    std::vector<T> result(count_);
    if (count_ > 0)
        std::memcpy(result.data(), data(), count_ * sizeof(T));
    return result;
}
