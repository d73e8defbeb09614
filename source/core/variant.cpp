/*
 * Decides where a Variant keeps its elements and keeps tag, count and byte size in step with that
 * place. Numeric elements totalling at most 8 bytes sit in inline_, longer arrays and text in the
 * heap_ block, and a program value in custom_ behind its virtual interface. The array, custom and
 * reset paths first drop the old contents through release() and set the tag, count and size last,
 * so an exception in between leaves an invalid Variant. data() finds the place again from those
 * fields, and comparison builds on it.
 */
#include "core/variant.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace variant_detail {

uint32_t nextCustomTag() {
    static std::atomic<uint32_t> counter{65536};
    // Relaxed order is enough because only the uniqueness of the number matters; no other data is
    // published with it.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace variant_detail

namespace {

// Indexed by scalar tag; elementSize() takes 16 off an array tag first, so FloatArray (30) reads
// entry 14 and gives 4.
constexpr unsigned char kWidths[16] = {0, 1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 8, 2, 4, 8};

std::unique_ptr<unsigned char[]> allocateBlock(uint64_t size) {
    if (size > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(size)]);
}

}  // namespace

size_t Variant::elementSize(uint32_t type) {
    if (type >= 1 && type <= 15)
        return kWidths[type];
    if (type == String)
        return 1;
    if (type >= 17 && type <= 31)
        return kWidths[type - 16];
    return 0;
}

void Variant::checkCustomTag(uint32_t tag) {
    if (!isCustomTag(tag))
        throw std::runtime_error("Variant: incorrectly registered default type");
}

Variant::Variant(const Variant& other)
    : type_(other.type_), count_(other.count_), size_(other.size_) {
    std::memcpy(inline_, other.inline_, sizeof(inline_));
    try {
        // An empty text list has a block but size 0, so its copy gets none; data() is null for
        // both because the count is 0.
        if (other.custom_)
            custom_ = other.custom_->clone();
        else if (other.heap_ && size_ > 0) {
            heap_ = allocateBlock(size_);
            std::memcpy(heap_.get(), other.heap_.get(), size_);
        }
    } catch (...) {
        type_ = Invalid;
        count_ = 0;
        size_ = 0;
        throw;
    }
}

Variant& Variant::operator=(const Variant& other) {
    if (this == &other)
        return *this;
    // Build the copy first so that a failed allocation leaves no half-assigned value behind.
    Variant copy(other);
    // Nothing from here on can throw: the buffers only change owner.
    release();
    type_ = copy.type_;
    count_ = copy.count_;
    size_ = copy.size_;
    std::memcpy(inline_, copy.inline_, sizeof(inline_));
    heap_ = std::move(copy.heap_);
    custom_ = std::move(copy.custom_);
    copy.type_ = Invalid;
    copy.count_ = 0;
    copy.size_ = 0;
    return *this;
}

void Variant::release() {
    heap_.reset();
    custom_.reset();
    type_ = Invalid;
    count_ = 0;
    size_ = 0;
}

// Leaves heap_ and custom_ alone, so it suits only an object under construction, where both are
// still empty.
void Variant::setScalar(Type type, const void* value, size_t size) {
    std::memcpy(inline_, value, size);
    type_ = type;
    count_ = 1;
    size_ = size;
}

void Variant::setArray(Type type, const void* values, uint64_t count, size_t width) {
    release();
    // Dividing avoids the overflow it tests for: with width 8, a count of 2^61 exceeds the limit
    // of 2^61 - 1, while the product would wrap to 0.
    if (count > std::numeric_limits<uint64_t>::max() / width)
        throw std::bad_alloc();
    const uint64_t size = count * width;
    if (size > sizeof(inline_)) {
        heap_ = allocateBlock(size);
        std::memcpy(heap_.get(), values, size);
    } else if (size > 0) {
        std::memcpy(inline_, values, size);
    }
    type_ = type;
    count_ = count;
    size_ = size;
}

void Variant::setCustom(uint32_t tag, std::unique_ptr<CustomData> payload, uint64_t size) {
    release();
    custom_ = std::move(payload);
    type_ = Type(tag);
    count_ = 1;
    size_ = size;
}

// The count includes the zero byte: "abc" has count and size 4. Text goes to the heap even when it
// would fit inline.
Variant::Variant(const std::string& text) {
    heap_ = allocateBlock(text.size() + 1);
    std::memcpy(heap_.get(), text.data(), text.size());
    heap_[text.size()] = 0;
    type_ = String;
    count_ = text.size() + 1;
    size_ = text.size() + 1;
}

Variant::Variant(const char* text) : Variant(std::string(text ? text : "")) {}

// The count is the number of texts, not of bytes: {"a", "bc"} is stored as a, 0, b, c, 0 with
// count 2 and size 5.
Variant::Variant(const std::vector<std::string>& texts) {
    uint64_t size = 0;
    for (const std::string& text : texts)
        size += text.size() + 1;
    // The block exists even for an empty list, as the text kinds always keep one.
    heap_ = allocateBlock(size > 0 ? size : 1);
    unsigned char* out = heap_.get();
    for (const std::string& text : texts) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = 0;
    }
    type_ = StringList;
    count_ = texts.size();
    size_ = size;
}

void Variant::reset(Type type, uint64_t count) {
    release();
    if (type < 1 || type > 31)
        return;
    const size_t width = elementSize(type);
    if (count > std::numeric_limits<uint64_t>::max() / width)
        throw std::bad_alloc();
    const uint64_t size = count * width;
    if (size > 0 && (type == String || size > sizeof(inline_)))
        heap_ = allocateBlock(size);
    type_ = type;
    count_ = count;
    size_ = size;
}

const void* Variant::data() const {
    if (count_ == 0)
        return nullptr;
    if (isCustomTag(type_))
        return customData();
    if (heap_)
        return heap_.get();
    return size_ > 0 ? inline_ : nullptr;
}

void* Variant::data() {
    return const_cast<void*>(static_cast<const Variant*>(this)->data());
}

bool Variant::operator==(const Variant& other) const {
    if (type_ != other.type_ || count_ != other.count_ || size_ != other.size_)
        return false;
    if (isCustomTag(type_)) {
        if (!custom_ || !other.custom_)
            return !custom_ && !other.custom_;
        return custom_->equals(other.custom_->data());
    }
    if (size_ == 0)
        return true;
    const void* a = data();
    const void* b = other.data();
    if (!a || !b)
        return a == b;
    // Compares bits, not numbers: 0.0 and -0.0 differ, and a NaN equals one with the same bits.
    return std::memcmp(a, b, size_) == 0;
}

Variant::Type Variant::arrayTypeOf(DataType type) {
    switch (type) {
    case DT_INT8: return Int8Array;
    case DT_UINT8: return UInt8Array;
    case DT_INT16: return Int16Array;
    case DT_UINT16: return UInt16Array;
    case DT_FLOAT16: return HalfArray;
    case DT_INT32: return Int32Array;
    case DT_UINT32: return UInt32Array;
    case DT_FLOAT32: return FloatArray;
    case DT_INT64: return Int64Array;
    case DT_UINT64: return UInt64Array;
    case DT_FLOAT64: return DoubleArray;
    default: return Invalid;
    }
}
