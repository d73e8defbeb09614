/*
 * Presents a caller's block as a stream buffer whose get and put areas are windows onto that
 * block. Reading and writing inside a window bypass the virtual methods; underflow and overflow
 * run at its end and open the next one. The put pointer therefore runs ahead of length_, and
 * raiseLength brings the stored length up to date before it is used for seeking.
 */
#include "image/fixed_buffer.h"

#include <algorithm>
#include <climits>

namespace {

// The stream-buffer interface moves positions by int; a window never reaches further than that from the
// current position, and the next window opens when the end is reached, so larger blocks work in full.
constexpr uint64_t kWindow = 2147483647;

}  // namespace

fixed_buffer::~fixed_buffer() {
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
}

void fixed_buffer::open(char* data, uint64_t size, uint64_t length, uint32_t mode) {
    data_ = data;
    size_ = data ? size : 0;
    length_ = std::min(length, size_);
    mode_ = mode;
    // Without bytes there is no get area, and a null eback() makes every read report the end.
    if (size_ == 0)
        mode_ &= ~uint32_t(Readable);
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    if (mode_ & Readable)
        placeGet(0);
    if (data_ && (mode_ & Writable))
        placePut((mode_ & Append) ? length_ : 0);
}

uint64_t fixed_buffer::length() const {
    // Characters put straight into the window have not reached length_ yet, so the write position
    // counts as well.
    if (pbase())
        return std::max(length_, uint64_t(pptr() - data_));
    return length_;
}

void fixed_buffer::raiseLength() {
    if (pbase())
        length_ = std::max(length_, uint64_t(pptr() - data_));
}

// The area begins at the block's start rather than at the position, so put-back and position
// arithmetic work across windows.
void fixed_buffer::placeGet(uint64_t position) {
    const uint64_t end = std::min(size_, position + kWindow);
    setg(data_, data_ + position, data_ + end);
}

void fixed_buffer::placePut(uint64_t position) {
    setp(data_, data_ + std::min(size_, position + kWindow));
    // setp puts the write position back at the start, and pbump takes only an int, so far
    // positions are reached in several steps.
    while (position > 0) {
        const int step = int(std::min<uint64_t>(position, INT_MAX));
        pbump(step);
        position -= uint64_t(step);
    }
}

fixed_buffer::int_type fixed_buffer::underflow() {
    if (!eback())
        return traits_type::eof();
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const uint64_t position = uint64_t(gptr() - data_);
    // In a block of 3000000000 bytes the first window ends at 2147483647, and the next one reaches
    // to the end of the block.
    if (position < size_) {
        placeGet(position);
        return traits_type::to_int_type(*gptr());
    }
    if ((mode_ & StopAtSize) || !pbase())
        return traits_type::eof();
    raiseLength();
    // Writes never pass size, so the content cannot reach beyond what the read window already covered.
    const uint64_t readable = std::min(length_, size_);
    if (position < readable) {
        setg(data_, gptr(), data_ + std::min(readable, position + kWindow));
        return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
}

fixed_buffer::int_type fixed_buffer::pbackfail(int_type c) {
    if (!eback() || gptr() == eback())
        return traits_type::eof();
    // An end-of-file argument means stepping back without changing the byte. In read-only mode a
    // byte equal to the stored one is accepted as well, since nothing has to be written.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        if (gptr()[-1] != byte) {
            if (mode_ & ReadOnly)
                return traits_type::eof();
            gptr()[-1] = byte;
        }
    }
    setg(eback(), gptr() - 1, egptr());
    return traits_type::not_eof(c);
}

fixed_buffer::int_type fixed_buffer::overflow(int_type c) {
    if (!pbase())
        return traits_type::eof();
    if ((mode_ & Append) && uint64_t(pptr() - data_) < length_)
        placePut(length_);
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const uint64_t position = uint64_t(pptr() - data_);
    // The block cannot grow, so writing past its size fails.
    if (position >= size_)
        return traits_type::eof();
    if (pptr() == epptr())
        placePut(position);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

fixed_buffer::pos_type fixed_buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                             std::ios_base::openmode which) {
    const pos_type failed = pos_type(off_type(-1));
    // Must come before the put pointer moves: after a backward seek, the furthest written position
    // could no longer be told from it.
    raiseLength();
    const bool in = which & std::ios_base::in;
    const bool out = which & std::ios_base::out;
    // The two positions may differ, so a relative move of both has no single base.
    if (in && out && direction == std::ios_base::cur)
        return failed;
    const bool ready = (in && eback()) || (out && pbase());
    if (!ready)
        return offset == 0 ? pos_type(0) : failed;
    int64_t base = 0;
    if (direction == std::ios_base::cur)
        base = in ? gptr() - data_ : pptr() - data_;
    else if (direction == std::ios_base::end)
        base = int64_t(length_);
    if ((offset > 0 && base > INT64_MAX - offset))
        return failed;
    const int64_t target = base + offset;
    // The content end itself is a valid target. With length 100, an offset of -20 from the end
    // gives 80, and +1 fails.
    if (target < 0 || uint64_t(target) > length_)
        return failed;
    if (in && eback())
        placeGet(uint64_t(target));
    if (out && pbase())
        placePut(uint64_t(target));
    return pos_type(off_type(target));
}

fixed_buffer::pos_type fixed_buffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

// The base class is built before buffer_ exists, so it starts with a null buffer. The later rdbuf
// call attaches the real one and clears the error state which the null buffer caused.
ifixedstream::ifixedstream(const void* bytes, uint64_t size) : std::istream(nullptr) {
    // The read-only mode keeps the block unchanged: nothing here writes through the pointer.
    buffer_.open(static_cast<char*>(const_cast<void*>(bytes)), size, size,
                 size ? fixed_buffer::Readable | fixed_buffer::ReadOnly : fixed_buffer::ReadOnly);
    rdbuf(&buffer_);
}

fixedstream::fixedstream(void* bytes, uint64_t size) : std::iostream(nullptr) {
    // The whole block counts as content, so every position in it can be sought before anything is
    // written.
    buffer_.open(static_cast<char*>(bytes), size, size, fixed_buffer::Readable | fixed_buffer::Writable);
    rdbuf(&buffer_);
}
