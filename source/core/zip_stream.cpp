/*
 * Gives the archive engine one interface over two kinds of byte stream. ZipStreamC owns a stdio
 * file, throws on system errors and caches its position in position_, where -1 means unknown.
 * ZipStreamCpp borrows a caller's istream or ostream and reports trouble through its return
 * values. Attaching one direction drops the other, so at most one of its two pointers is set.
 */
#include "core/zip_stream.h"

#include "core/exceptions.h"
#include "core/utf8_codec.h"

#include <cerrno>
#include <iostream>

ZipStream::~ZipStream() = default;

ZipStreamC::~ZipStreamC() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// The current file is closed first, even when the mode then turns out to be invalid. The position
// starts unknown and is asked for by the first tell().
bool ZipStreamC::open(const std::string& path, int mode) {
    close();
    const char* flags = nullptr;
    switch (mode) {
    case 0: flags = "rb"; break;
    case 1: flags = "wb"; break;
    case 2: flags = "ab"; break;
    default: return false;
    }
    std::FILE* file = std::fopen(utf8::toLocal(path).c_str(), flags);
    if (!file) throwFileError(mode == 1 ? "Can't create file" : "Can't open file", errno, path);
    file_ = file;
    path_ = path;
    position_ = -1;
    return true;
}

std::unique_ptr<ZipStreamC> ZipStreamC::create(const std::string& path, int mode) {
    auto stream = std::make_unique<ZipStreamC>();
    if (!stream->open(path, mode)) return nullptr;
    return stream;
}

// A count below size without a stream error is the end of the file and is returned as it is.
std::uint64_t ZipStreamC::read(void* buffer, std::uint64_t size) {
    if (!file_) return 0;
    const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file_);
    if (std::ferror(file_)) {
        // Saved before further library calls can change errno.
        const int error = errno;
        std::clearerr(file_);
        // After an error it is unclear how far the file moved, so the next tell() must ask the
        // library.
        position_ = -1;
        throwFileError("Can't read file", error, path_);
    }
    if (position_ >= 0) position_ += static_cast<std::int64_t>(got);
    return got;
}

std::uint64_t ZipStreamC::write(const void* data, std::uint64_t size) {
    if (!file_) return 0;
    const std::size_t put = std::fwrite(data, 1, static_cast<std::size_t>(size), file_);
    if (std::ferror(file_)) {
        const int error = errno;
        std::clearerr(file_);
        position_ = -1;
        throwFileError("Can't write file", error, path_);
    }
    if (position_ >= 0) position_ += static_cast<std::int64_t>(put);
    return put;
}

// After a seek to 100, the first tell() asks ftello and stores 100; a read of 30 bytes then makes
// it 130 without another call.
std::int64_t ZipStreamC::tell() {
    if (!file_) return -1;
    if (position_ >= 0) return position_;
    const off_t at = ftello(file_);
    if (at < 0) throwFileError("Can't get file pointer", errno, path_);
    position_ = static_cast<std::int64_t>(at);
    return position_;
}

bool ZipStreamC::seek(std::int64_t offset, int origin) {
    if (!file_) return false;
    // Forgotten before the move, so a failed seek cannot leave an old position behind.
    position_ = -1;
    int whence;
    switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return false;
    }
    if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) throwFileError("Can't set file pointer", errno, path_);
    return true;
}

void ZipStreamC::close() {
    if (!file_) return;
    std::FILE* file = file_;
    // fclose releases the file even when it fails, so the pointer is dropped first; otherwise the
    // destructor would close it again.
    file_ = nullptr;
    position_ = -1;
    // Buffered output is written out here, so a full disk may first show at this point.
    if (std::fclose(file) != 0) throwFileError("Can't close file", errno, path_);
}

std::unique_ptr<ZipStreamCpp> ZipStreamCpp::forInput(std::istream& input) {
    auto stream = std::make_unique<ZipStreamCpp>();
    stream->attachInput(input);
    return stream;
}

std::unique_ptr<ZipStreamCpp> ZipStreamCpp::forOutput(std::ostream& output) {
    auto stream = std::make_unique<ZipStreamCpp>();
    stream->attachOutput(output);
    return stream;
}

void ZipStreamCpp::attachInput(std::istream& input) {
    input_ = &input;
    output_ = nullptr;
}

void ZipStreamCpp::attachOutput(std::ostream& output) {
    output_ = &output;
    input_ = nullptr;
}

// A request for 100 bytes with 60 left sets failbit and gives 0, although the buffer may already
// hold the 60.
std::uint64_t ZipStreamCpp::read(void* buffer, std::uint64_t size) {
    if (!input_) return 0;
    input_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (input_->fail()) return 0;
    return size;
}

std::uint64_t ZipStreamCpp::write(const void* data, std::uint64_t size) {
    if (!output_) return 0;
    output_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (output_->fail()) return 0;
    return size;
}

// Positions are those of the caller's stream, not counted from where an embedded archive begins.
std::int64_t ZipStreamCpp::tell() {
    if (input_) return static_cast<std::int64_t>(input_->tellg());
    if (output_) return static_cast<std::int64_t>(output_->tellp());
    return -1;
}

bool ZipStreamCpp::seek(std::int64_t offset, int origin) {
    std::ios_base::seekdir direction;
    switch (origin) {
    case 0: direction = std::ios_base::beg; break;
    case 1: direction = std::ios_base::cur; break;
    case 2: direction = std::ios_base::end; break;
    default: return false;
    }
    if (input_) {
        // A read that ran into the end leaves eof and fail set; a seek is a fresh start unless the stream is
        // broken.
        if (!input_->bad()) input_->clear();
        input_->seekg(offset, direction);
        // With an input attached output_ is null, so a failed seek falls through to the final
        // false.
        if (!input_->fail()) return true;
    }
    if (output_) {
        output_->seekp(offset, direction);
        return !output_->fail();
    }
    return false;
}

// Lets go of the caller's stream without flushing or closing it.
void ZipStreamCpp::close() {
    input_ = nullptr;
    output_ = nullptr;
}
