/*
 * Stores colour elements as packed samples in one byte vector and reads, writes, appends, filters
 * and converts them through a header of type, channel count and roles. The element count is
 * derived from the byte size and that header, so both must agree before an element is addressed.
 * Appending from another array and toRgb8 wrap the source as a one-row image and leave conversion
 * to convertTo, whereas rgb8 and setRgb8 scale single samples with readAs8 and writeFrom8.
 * channelValue and setChannelValue bypass scaling altogether. takeRoles checks role indices
 * against the channel count, so the count is set first.
 */
#include "image/colour/color_array.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/exceptions.h"
#include "image/kernels/kernel_dispatch.h"

using image_kernels::truncateTo;

namespace {

template <class T> T loadSample(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void storeSample(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Floating samples: v * 255 + 0.5, clamped to 0..255 and truncated; NaN reads as 0.
template <class F> uint32_t floatTo8(F scaled) {
    // Written as a negated comparison because NaN fails it and so lands here too. Negative values
    // must also stop here, since converting -1 or less to unsigned is undefined.
    if (!(scaled >= F(0)))
        return 0;
    if (scaled > F(255))
        return 255;
    return uint32_t(scaled);
}

// A sample scaled onto 0..255: signed types by a rounded shift of bits - 9, unsigned by bits - 8,
// saturating at 255; int8 doubles without rounding.
uint32_t readAs8(DataType type, const uint8_t* p) {
    switch (type) {
    case DT_INT8: {
        const int32_t v = loadSample<int8_t>(p);
        return v < 0 ? 0 : uint32_t(2 * v);
    }
    case DT_UINT8: return loadSample<uint8_t>(p);
    case DT_INT16: {
        const int32_t v = loadSample<int16_t>(p);
        // The added 64 is half of the 128-wide step, so 63 gives 127 >> 7 = 0 and 64 gives 1.
        // Above 32702 the result is fixed at 255, because from 32704 on the shift would yield 256.
        return v < 0 ? 0 : (v > 32702 ? 255 : uint32_t((v + 64) >> 7));
    }
    case DT_UINT16: {
        const uint32_t v = loadSample<uint16_t>(p);
        return v > 65406 ? 255 : (v + 128) >> 8;
    }
    case DT_FLOAT16: return floatTo8<float>(float(loadSample<half>(p)) * 255.0f + 0.5f);
    case DT_INT32: {
        const int64_t v = loadSample<int32_t>(p);
        return v < 0 ? 0 : (v > 2143289342 ? 255 : uint32_t((v + (int64_t(1) << 22)) >> 23));
    }
    case DT_UINT32: {
        const uint64_t v = loadSample<uint32_t>(p);
        return v > 4286578686u ? 255 : uint32_t((v + (uint64_t(1) << 23)) >> 24);
    }
    case DT_FLOAT32: return floatTo8<float>(loadSample<float>(p) * 255.0f + 0.5f);
    case DT_INT64: {
        const int64_t v = loadSample<int64_t>(p);
        // The sum is formed in the sample's own width, so the limit has to be tested before the
        // rounding term is added; INT64_MAX + 2^54 would overflow.
        constexpr int64_t limit = INT64_MAX - (int64_t(1) << 54) - 1;  // 2^63 - 2^54 - 2
        return v < 0 ? 0 : (v > limit ? 255 : uint32_t((v + (int64_t(1) << 54)) >> 55));
    }
    case DT_UINT64: {
        const uint64_t v = loadSample<uint64_t>(p);
        constexpr uint64_t limit = UINT64_MAX - (uint64_t(1) << 55) - 1;  // 2^64 - 2^55 - 2
        return v > limit ? 255 : uint32_t((v + (uint64_t(1) << 55)) >> 56);
    }
    case DT_FLOAT64: return floatTo8<double>(loadSample<double>(p) * 255.0 + 0.5);
    default: throwUnsupportedDataType(type);
    }
}

// The inverse shift of readAs8, so that every 8-bit value comes back unchanged (int8: odd values come
// back one higher, 255 as 254).
void writeFrom8(DataType type, uint8_t* p, uint32_t u) {
    switch (type) {
    // For 255 the halving gives 128, which does not fit int8, hence the cap at 127. An odd value
    // such as 7 is stored as 4 and reads back as 8.
    case DT_INT8: storeSample<int8_t>(p, int8_t(std::min<uint32_t>(127, (u + 1) >> 1))); break;
    case DT_UINT8: storeSample<uint8_t>(p, uint8_t(u)); break;
    case DT_INT16: storeSample<int16_t>(p, int16_t(u << 7)); break;
    case DT_UINT16: storeSample<uint16_t>(p, uint16_t(u << 8)); break;
    case DT_FLOAT16: storeSample<half>(p, half(float(double(u) / 255.0))); break;
    case DT_INT32: storeSample<int32_t>(p, int32_t(u << 23)); break;
    case DT_UINT32: storeSample<uint32_t>(p, uint32_t(u) << 24); break;
    case DT_FLOAT32: storeSample<float>(p, float(double(u) / 255.0)); break;
    case DT_INT64: storeSample<int64_t>(p, int64_t(u) << 55); break;
    case DT_UINT64: storeSample<uint64_t>(p, uint64_t(u) << 56); break;
    case DT_FLOAT64: storeSample<double>(p, double(u) / 255.0); break;
    default: throwUnsupportedDataType(type);
    }
}

}  // namespace

ColorArray::ColorArray() : type(DT_UINT8), channels(3), roles{0, 1, 2, -1, -1, -1, -1} {}

uint64_t ColorArray::elementSize() const {
    return DataTypeInfo(type).size;
}

uint64_t ColorArray::elementByteSize() const {
    return elementSize() * channels;
}

// Nothing stores the count, so changing type or channels without resizing bytes changes it as
// well: 24 bytes are 8 elements of uint8 RGB but 4 of uint16 RGB. Elements without bytes count as
// none, which also avoids a division by zero.
uint64_t ColorArray::count() const {
    const uint64_t e = elementByteSize();
    return e == 0 ? 0 : bytes.size() / e;
}

void ColorArray::set(uint64_t i, const void* element) {
    const uint64_t e = elementByteSize();
    if (e == 0)
        return;
    if (!element)
        throw std::runtime_error("Null color data");
    std::memcpy(at(i), element, e);
}

Variant ColorArray::element(uint64_t i) const {
    const uint64_t e = elementByteSize();
    if (e == 0)
        return Variant();
    Variant value(Variant::arrayTypeOf(type), channels);
    std::memcpy(value.data(), at(i), e);
    return value;
}

void ColorArray::setElement(uint64_t i, const Variant& value) {
    if (elementByteSize() == 0)
        return;
    // Conversion works on a copy, leaving the caller's value as it was, and the count is compared
    // only afterwards, on the samples that would be stored.
    Variant converted(value);
    if (!converted.convertInPlace(Variant::arrayTypeOf(type)) || !converted.isValid())
        throw std::runtime_error("Invalid color type");
    if (converted.count() != channels)
        throw std::runtime_error("Invalid channel count");
    set(i, converted.data());
}

void ColorArray::append(const void* elements, uint64_t n) {
    const uint64_t e = elementByteSize();
    if (n == 0 || e == 0)
        return;
    if (!elements)
        throw std::runtime_error("Null color data");
    // The elements must not lie inside bytes itself, because insert may not take a range from the
    // vector it grows.
    const uint8_t* p = static_cast<const uint8_t*>(elements);
    bytes.insert(bytes.end(), p, p + n * e);
}

void ColorArray::append(const ColorArray& source, uint64_t first, uint64_t n) {
    if (source.bytes.empty())
        return;
    if (&source == this) {
        // The view would point into the vector being grown.
        const ColorArray copy(source);
        append(copy, first, n);
        return;
    }
    // Only an array without elements may take over the source's header; existing bytes would
    // otherwise be read with the wrong type or channel count.
    if (bytes.empty())
        assignHeader(source);
    any_image view = source.toImage(first, n);
    // The target layout is handed over together with the type, so the converted row has this
    // array's element size and the copy below can use it for n elements.
    if (view.type != type || view.channels != channels)
        view = view.convertTo(layout(), type, true);
    if (view.empty())
        throw empty_image();
    const uint8_t* p = static_cast<const uint8_t*>(view.data);
    bytes.insert(bytes.end(), p, p + n * elementByteSize());
}

void ColorArray::append(const ColorArray& source) {
    append(source, 0, source.count());
}

void ColorArray::appendMasked(const ColorArray& source, const uint8_t* mask) {
    if (source.bytes.empty())
        return;
    if (&source == this) {
        const ColorArray copy(source);
        appendMasked(copy, mask);
        return;
    }
    // The header is taken over before the mask is looked at, so a mask that selects nothing still
    // changes an empty array's type, channels and roles.
    if (bytes.empty())
        assignHeader(source);
    any_image view = source.toImage();
    if (view.type != type || view.channels != channels)
        view = view.convertTo(layout(), type, true);
    if (view.empty())
        throw empty_image();
    uint64_t selected = 0;
    for (uint64_t i = 0; i < view.width; ++i)
        selected += mask[i] != 0;
    const uint64_t e = elementByteSize();
    bytes.reserve(bytes.size() + selected * e);
    const uint8_t* p = static_cast<const uint8_t*>(view.data);
    for (uint64_t i = 0; i < view.width; ++i)
        if (mask[i] != 0)
            bytes.insert(bytes.end(), p + i * e, p + (i + 1) * e);
}

void ColorArray::filter(const uint8_t* mask, bool keepNonzero) {
    if (bytes.empty())
        return;
    const uint64_t e = elementByteSize();
    const uint64_t n = count();
    // Survivors are packed toward the front in place. kept never exceeds i, so an element is
    // written only over one already examined: with mask 0, 1, 1 and keepNonzero, elements 1 and 2
    // move to 0 and 1 and two elements remain.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if ((mask[i] != 0) != keepNonzero)
            continue;
        if (kept != i)
            std::memmove(bytes.data() + kept * e, bytes.data() + i * e, e);
        ++kept;
    }
    bytes.resize(kept * e);
}

// Drops indices at or beyond channels, so channels must be set before the call. With three
// channels, an alpha index of 3 becomes -1; the cast makes -1 itself fail the test in the same
// way.
void ColorArray::takeRoles(const ChannelLayout& layout) {
    for (int r = 0; r < kChannelRoleCount; ++r)
        roles[r] = uint64_t(layout.roles[r]) < channels ? layout.roles[r] : -1;
}

void ColorArray::create(uint64_t n, const ChannelLayout& layout, DataType newType) {
    const uint64_t size = DataTypeInfo(newType).size;
    type = newType;
    channels = layout.count;
    takeRoles(layout);
    bytes.resize(n * size * channels, 0);
}

// Overrides stay at -1, since the array keeps none, so comparing the result with a layout that has
// overrides reports a difference.
ChannelLayout ColorArray::layout() const {
    ChannelLayout l;
    l.count = channels;
    for (int r = 0; r < kChannelRoleCount; ++r)
        l.roles[r] = roles[r];
    return l;
}

void ColorArray::setLayout(const ChannelLayout& layout) {
    if (layout.count != channels)
        throw std::runtime_error("Unexpected channel count");
    takeRoles(layout);
}

void ColorArray::assignHeader(const ColorArray& source) {
    type = source.type;
    channels = source.channels;
    for (int r = 0; r < kChannelRoleCount; ++r)
        roles[r] = source.roles[r];
}

void ColorArray::swap(ColorArray& other) noexcept {
    bytes.swap(other.bytes);
    std::swap(type, other.type);
    std::swap(channels, other.channels);
    for (int r = 0; r < kChannelRoleCount; ++r)
        std::swap(roles[r], other.roles[r]);
}

any_image ColorArray::toImage(uint64_t first, uint64_t n) const {
    any_image view;
    if (bytes.empty())
        return view;
    view.type = type;
    view.typed = false;
    view.elem_size = elementSize();
    view.width = n;
    view.height = 1;
    view.channels = channels;
    // The stride counts samples, not bytes, and covers the full array even for a partial range:
    // ten RGB elements give 30.
    view.stride = channels * count();
    view.data = const_cast<uint8_t*>(bytes.data()) + first * elementByteSize();
    for (int r = 0; r < kChannelRoleCount; ++r)
        view.roles[r] = roles[r];
    return view;
}

any_image ColorArray::toImage() const {
    return toImage(0, count());
}

void ColorArray::fromImage(const any_image& image) {
    if (image.width * image.height * image.channels * image.elem_size == 0) {
        bytes.clear();
        bytes.shrink_to_fit();
        return;
    }
    type = image.type;
    // Set before setLayout, which throws on a different count and bounds the roles by it.
    channels = image.channels;
    setLayout(image.layout());
    const uint8_t* p = static_cast<const uint8_t*>(image.data);
    bytes.assign(p, p + image.width * image.channels * image.elem_size);
}

ColorArray ColorArray::fromRgb8(const std::vector<vector3<unsigned char>>& colours) {
    ColorArray array;
    array.create(0, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
    array.bytes.reserve(colours.size() * 3);
    for (const vector3<unsigned char>& c : colours) {
        array.bytes.push_back(c.x);
        array.bytes.push_back(c.y);
        array.bytes.push_back(c.z);
    }
    return array;
}

std::vector<vector3<unsigned char>> ColorArray::toRgb8() const {
    std::vector<vector3<unsigned char>> out;
    if (bytes.empty())
        return out;
    const any_image rgb = toImage().convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, true);
    if (rgb.empty())
        return out;
    const uint8_t* p = static_cast<const uint8_t*>(rgb.data);
    out.reserve(rgb.width);
    for (uint64_t i = 0; i < rgb.width; ++i)
        out.emplace_back(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    return out;
}

bool ColorArray::hasRgb() const {
    for (int r = 0; r < 3; ++r)
        if (uint64_t(roles[r]) >= channels)
            return false;
    return true;
}

uint32_t ColorArray::rgb8(uint64_t i) const {
    if (!hasRgb())
        return 0;
    const uint64_t size = elementSize();
    if (size == 0)
        throwUnsupportedDataType(type);
    const uint8_t* e = at(i);
    // The role gives the channel, and multiplying by the sample size gives the byte offset: red in
    // a uint16 BGR element starts at byte 4. Red 255, green 128 and blue 0 pack to 255 + 32768 =
    // 33023.
    const uint32_t r = readAs8(type, e + uint64_t(roles[0]) * size);
    const uint32_t g = readAs8(type, e + uint64_t(roles[1]) * size);
    const uint32_t b = readAs8(type, e + uint64_t(roles[2]) * size);
    return r | (g << 8) | (b << 16);
}

void ColorArray::setRgb8(uint64_t i, const uint8_t rgb[3]) {
    if (!hasRgb())
        return;
    const uint64_t size = elementSize();
    if (size == 0)
        throwUnsupportedDataType(type);
    uint8_t* e = at(i);
    // Input order is fixed as red, green, blue, while the roles decide where each lands; other
    // channels such as alpha keep their values.
    for (int r = 0; r < 3; ++r)
        writeFrom8(type, e + uint64_t(roles[r]) * size, rgb[r]);
}

double ColorArray::channelValue(uint64_t i, uint64_t channel) const {
    const uint64_t size = elementSize();
    const uint8_t* p = bytes.data() + (i * channels + channel) * size;
    switch (type) {
    case DT_INT8: return loadSample<int8_t>(p);
    case DT_UINT8: return loadSample<uint8_t>(p);
    case DT_INT16: return loadSample<int16_t>(p);
    case DT_UINT16: return loadSample<uint16_t>(p);
    case DT_FLOAT16: return double(float(loadSample<half>(p)));
    case DT_INT32: return loadSample<int32_t>(p);
    case DT_UINT32: return loadSample<uint32_t>(p);
    case DT_FLOAT32: return loadSample<float>(p);
    // A double holds 53 significant bits, so 64-bit integers beyond 2^53 may be rounded.
    case DT_INT64: return double(loadSample<int64_t>(p));
    case DT_UINT64: return double(loadSample<uint64_t>(p));
    case DT_FLOAT64: return loadSample<double>(p);
    default: throwUnsupportedDataType(type);
    }
}

void ColorArray::setChannelValue(uint64_t i, uint64_t channel, double x) {
    const uint64_t size = elementSize();
    uint8_t* p = bytes.data() + (i * channels + channel) * size;
    // Integer rows keep the low bits of the truncated value, as a plain integer store would.
    const int64_t wide = truncateTo<int64_t>(x);
    switch (type) {
    // 300.7 becomes 300, whose low byte is 44; -1.0 stays -1 here and becomes 255 in a uint8
    // sample.
    case DT_INT8: storeSample<int8_t>(p, int8_t(uint8_t(wide))); break;
    case DT_UINT8: storeSample<uint8_t>(p, uint8_t(wide)); break;
    case DT_INT16: storeSample<int16_t>(p, int16_t(uint16_t(wide))); break;
    case DT_UINT16: storeSample<uint16_t>(p, uint16_t(wide)); break;
    case DT_FLOAT16: storeSample<half>(p, half(float(x))); break;
    case DT_INT32: storeSample<int32_t>(p, truncateTo<int32_t>(x)); break;
    case DT_UINT32: storeSample<uint32_t>(p, uint32_t(wide)); break;
    case DT_FLOAT32: storeSample<float>(p, float(x)); break;
    case DT_INT64: storeSample<int64_t>(p, wide); break;
    case DT_UINT64:
        // From 2^63 on the value no longer fits int64, so it is converted directly; below that the
        // signed value is used, which turns -1.0 into 2^64 - 1.
        storeSample<uint64_t>(p, x >= 9223372036854775808.0 ? truncateTo<uint64_t>(x) : uint64_t(wide));
        break;
    case DT_FLOAT64: storeSample<double>(p, x); break;
    default: throwUnsupportedDataType(type);
    }
}
