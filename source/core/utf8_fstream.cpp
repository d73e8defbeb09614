/*
 * Provides file streams whose buffer reports failures as exceptions with the path and system
 * error, and helpers that read or write whole files on top of them. Each stream owns its buffer;
 * open() prepares a new one, with retries, and swaps it in before the old one is destroyed. A
 * buffer that created or truncated a regular file deletes that file on destruction unless
 * closeFile() succeeded, so writers have to close explicitly to keep their output. An input stream
 * may instead hold downloaded content in a string buffer, which is why some functions test the
 * buffer's type.
 */
#include "core/utf8_fstream.h"

#include "core/download_manager.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/utf8_codec.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

namespace utf8 {

namespace {

constexpr const char* kReadFailure = "Can't read file";
constexpr const char* kWriteFailure = "Can't write file";

bool writesNewContent(std::ios_base::openmode mode) {
    const bool out = (mode & std::ios_base::out) != 0;
    const bool app = (mode & std::ios_base::app) != 0;
    const bool in = (mode & std::ios_base::in) != 0;
    const bool trunc = (mode & std::ios_base::trunc) != 0;
    // True for modes that start with an empty file: out, out|trunc and in|out|trunc. With in|out
    // or app the earlier content survives, so such a file must not be deleted when the stream is
    // dropped without a close.
    return out && !app && (!in || trunc);
}

}  // namespace

filebuf::filebuf() = default;

filebuf::~filebuf() {
    const bool remove = removeUnlessClosed_;
    try {
        if (is_open()) {
            // Cleared so that an older, unrelated error is not reported as the reason for a failed
            // close.
            errno = 0;
            const bool closed = std::filebuf::close() != nullptr;
            const int error = errno;
            if (hasHandle_) {
                hasHandle_ = false;
                // Thrown only to reach the handler below, which prints it; a destructor must not
                // let it out.
                if (!closed) throwFileError("Can't close file", error, path_);
            }
        }
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
        printError("Unknown failure while closing " + path_);
    }
    hasHandle_ = false;
    // Only a successful explicit close keeps a file this buffer created or truncated.
    if (remove && !path_.empty()) filesystem::removeFile(path_);
}

bool filebuf::openPath(const std::string& path, std::ios_base::openmode mode) {
    path_ = path;
    errno = 0;
    // On failure errno is left for openAttempts() to report, and the removal flag is not set, so a
    // file that could not be opened is not deleted.
    if (!std::filebuf::open(toLocal(path).c_str(), mode)) return false;
    hasHandle_ = true;
    // Only regular files are ever removed: writing to a device or a pipe ("/dev/null", a FIFO) and not
    // closing it must not unlink the device node.
    struct stat status {};
    // The test runs after the open, when a newly created file already exists. If stat fails, the
    // file is left in place.
    removeUnlessClosed_ = writesNewContent(mode) && ::stat(toLocal(path).c_str(), &status) == 0 &&
                          S_ISREG(status.st_mode);
    return true;
}

// Does nothing on a buffer that is already closed. The removal flag is cleared as the last step,
// so a close that fails throws with the flag still set and the destructor then deletes the
// incomplete file.
void filebuf::closeFile() {
    if (!is_open() && !hasHandle_) return;
    bool closed = false;
    errno = 0;
    try {
        closed = std::filebuf::close() != nullptr;
    } catch (...) {
        hasHandle_ = false;
        throw;
    }
    const int error = errno;
    if (hasHandle_) {
        hasHandle_ = false;
        if (!closed) throwFileError("Can't close file", error, path_);
    }
    removeUnlessClosed_ = false;
}

void filebuf::fail(const char* message) const {
    // Copied first, because building the message could change errno.
    const int error = errno;
    throwFileError(message, error, path_);
}

// The standard buffer reports some failures as exceptions of its own; they become file_io_error with the
// path, the operation and the system error.
#define CORVANTIS_CONVERT_FAILURES(message, call)    \
    try {                                            \
        return call;                                 \
    } catch (const std::ios_base::failure&) {        \
        fail(message);                               \
    } catch (const std::system_error&) {             \
        fail(message);                               \
    }

filebuf::pos_type filebuf::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) {
    const bool output = (mode & std::ios_base::out) != 0;
    // The macro returns from the function it stands in; wrapping it in a lambda brings the result
    // back here so it can be checked.
    const pos_type result = [&]() -> pos_type {
        CORVANTIS_CONVERT_FAILURES(output ? kWriteFailure : kReadFailure,
                                   std::filebuf::seekoff(offset, direction, mode))
    }();
    // A failed seek that involves output throws. A seek for reading hands -1 back, and seekg()
    // then sets failbit.
    if (output && result == pos_type(off_type(-1))) fail(kWriteFailure);
    return result;
}

filebuf::pos_type filebuf::seekpos(pos_type position, std::ios_base::openmode mode) {
    const bool output = (mode & std::ios_base::out) != 0;
    const pos_type result = [&]() -> pos_type {
        CORVANTIS_CONVERT_FAILURES(output ? kWriteFailure : kReadFailure, std::filebuf::seekpos(position, mode))
    }();
    if (output && result == pos_type(off_type(-1))) fail(kWriteFailure);
    return result;
}

int filebuf::sync() {
    const int result = [&]() -> int { CORVANTIS_CONVERT_FAILURES(kWriteFailure, std::filebuf::sync()) }();
    if (result == -1) fail(kWriteFailure);
    return result;
}

std::streamsize filebuf::xsgetn(char_type* s, std::streamsize n) {
    CORVANTIS_CONVERT_FAILURES(kReadFailure, std::filebuf::xsgetn(s, n))
}

// Reaching the end of the file is not a failure: eof comes back as a normal result and only
// exceptions are converted.
filebuf::int_type filebuf::underflow() { CORVANTIS_CONVERT_FAILURES(kReadFailure, std::filebuf::underflow()) }

filebuf::int_type filebuf::uflow() { CORVANTIS_CONVERT_FAILURES(kReadFailure, std::filebuf::uflow()) }

std::streamsize filebuf::xsputn(const char_type* s, std::streamsize n) {
    const std::streamsize written = [&]() -> std::streamsize {
        CORVANTIS_CONVERT_FAILURES(kWriteFailure, std::filebuf::xsputn(s, n))
    }();
    // A short count, as on a full disk, would otherwise lose the rest of the data with nothing but
    // a stream flag to show for it.
    if (written < n) fail(kWriteFailure);
    return written;
}

filebuf::int_type filebuf::overflow(int_type c) { CORVANTIS_CONVERT_FAILURES(kWriteFailure, std::filebuf::overflow(c)) }

#undef CORVANTIS_CONVERT_FAILURES

// ---------------------------------------------------------------------------------------------------------

namespace {

// Opens a new buffer on the path, `attempts` times at most, one second apart. `writeBuffer` (when not
// null) is given to each new buffer before it opens; a failed buffer is deleted before the next one is
// made, so no two buffers ever share it.
std::unique_ptr<filebuf> openAttempts(const std::string& path, std::ios_base::openmode mode, int attempts,
                                      char* writeBuffer, std::uint64_t writeBufferSize) {
    const int total = attempts < 1 ? 1 : attempts;
    const char* message = (mode & std::ios_base::out) ? "Can't create file" : "Can't open file";
    for (int attempt = 1;; ++attempt) {
        auto buffer = std::make_unique<filebuf>();
        if (writeBuffer && writeBufferSize > 0)
            buffer->pubsetbuf(writeBuffer, static_cast<std::streamsize>(writeBufferSize));
        if (buffer->openPath(path, mode)) return buffer;
        // Saved before the failed buffer is destroyed, since its clean-up may overwrite errno.
        const int error = errno;
        buffer.reset();
        try {
            throwFileError(message, error, path);
        } catch (const file_io_error& e) {
            // With three attempts, the first two failures print a warning and wait, and the third
            // leaves the loop by rethrowing. Other exception types are not retried.
            if (attempt >= total) throw;
            std::cerr << "Warning: " << e.what() << ": attempt " << attempt << "/" << total << std::endl;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

// Compares device and inode, so links and different spellings of a path also match. A path that
// does not exist matches nothing, which lets the open create it normally.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(toLocal(a).c_str(), &first) != 0 || ::stat(toLocal(b).c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Reopening a stream on the file it already has must not end with the old buffer removing that file (or
// flushing stale output into it) after the new buffer has opened it: close the old one first, keeping
// the file.
void handOverSameFile(std::streambuf* current, const std::string& path) {
    // A string buffer with downloaded content fails this cast and needs no hand-over.
    auto* old = dynamic_cast<filebuf*>(current);
    if (!old || !old->is_open() || !sameFile(old->path(), path)) return;
    old->keepFile();
    // Failing to close the old file is only printed, so the new open still goes ahead.
    try {
        old->closeFile();
    } catch (const std::exception& e) {
        printException(e);
    }
    old->keepFile();
}

// A failed open leaves the stream in a failed state and passes the exception on.
void markFailed(std::ios& stream) {
    try {
        stream.setstate(std::ios_base::failbit);
    } catch (...) {
        // The caller's own exception mask asked for a stream exception; the open's failure is the one to report.
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

ifstream::ifstream() : std::istream(nullptr), buffer_(std::make_unique<filebuf>()) { rdbuf(buffer_.get()); }

ifstream::ifstream(const char* path, std::ios_base::openmode mode) : ifstream() { open(path, mode); }

ifstream::ifstream(const std::string& path, std::ios_base::openmode mode) : ifstream() { open(path, mode); }

ifstream::~ifstream() = default;

void ifstream::open(const char* path, std::ios_base::openmode mode) {
    // With badbit in the mask, the standard read functions rethrow an exception from the buffer.
    // The std::string overload leaves the mask alone, so there a failing read only sets badbit
    // unless the caller asked for more.
    exceptions(std::ios_base::badbit);
    open(std::string(path), mode);
}

void ifstream::open(const std::string& path, std::ios_base::openmode mode) {
    try {
        std::unique_ptr<std::streambuf> next;
        // A URL is tried as an ordinary file path when no download manager is installed.
        DownloadManager* manager = filesystem::isHttpUrl(path) ? downloadManager() : nullptr;
        if (manager) {
            next = std::make_unique<std::stringbuf>(manager->fetch(path), std::ios_base::in | std::ios_base::out);
        } else {
            handOverSameFile(buffer_.get(), path);
            next = openAttempts(path, mode, attempts_, nullptr, 0);
        }
        // rdbuf() also clears the error flags, so a stream that failed earlier starts afresh.
        rdbuf(next.get());
        buffer_.swap(next);
        // `next` now holds the previous buffer, deleted here after the new one is installed.
    } catch (...) {
        markFailed(*this);
        throw;
    }
}

// A string buffer has no open state, so downloaded content always counts as open.
bool ifstream::is_open() const {
    if (auto* file = dynamic_cast<const filebuf*>(buffer_.get())) return file->is_open();
    return buffer_ != nullptr;
}

// ---------------------------------------------------------------------------------------------------------

ofstream::ofstream(std::uint64_t bufferSize)
    : std::ostream(nullptr), buffer_(std::make_unique<filebuf>()), bufferSize_(bufferSize) {
    rdbuf(buffer_.get());
}

ofstream::ofstream(const std::string& path, std::ios_base::openmode mode, std::uint64_t bufferSize)
    : ofstream(bufferSize) {
    open(path, mode);
}

ofstream::~ofstream() {
    // The buffer flushes through the write buffer while it closes, so it goes first.
    buffer_.reset();
    writeBuffer_.reset();
}

void ofstream::open(const std::string& path, std::ios_base::openmode mode) {
    // Makes write functions rethrow the buffer's exceptions instead of just setting badbit.
    exceptions(std::ios_base::badbit);
    try {
        handOverSameFile(buffer_.get(), path);
        std::unique_ptr<char[]> nextWriteBuffer;
        if (bufferSize_ > 0) nextWriteBuffer = std::make_unique_for_overwrite<char[]>(bufferSize_);
        std::unique_ptr<filebuf> next = openAttempts(path, mode, attempts_, nextWriteBuffer.get(), bufferSize_);
        rdbuf(next.get());
        buffer_.swap(next);
        next.reset();  // the previous buffer, which may still flush through the previous write buffer
        writeBuffer_ = std::move(nextWriteBuffer);
    } catch (...) {
        markFailed(*this);
        throw;
    }
}

// Closing flushes pending output through the write buffer, so that memory may be freed only
// afterwards. Without a successful call here, a newly written regular file is deleted when the
// stream goes.
void ofstream::close() {
    try {
        if (buffer_) buffer_->closeFile();
    } catch (...) {
        writeBuffer_.reset();
        throw;
    }
    writeBuffer_.reset();
}

bool ofstream::is_open() const { return buffer_ && buffer_->is_open(); }

// ---------------------------------------------------------------------------------------------------------

fstream::fstream() : std::iostream(nullptr), buffer_(std::make_unique<filebuf>()) { rdbuf(buffer_.get()); }

fstream::fstream(const std::string& path, std::ios_base::openmode mode) : fstream() { open(path, mode); }

fstream::~fstream() = default;

void fstream::open(const std::string& path, std::ios_base::openmode mode) {
    exceptions(std::ios_base::badbit);
    try {
        handOverSameFile(buffer_.get(), path);
        std::unique_ptr<filebuf> next = openAttempts(path, mode, attempts_, nullptr, 0);
        rdbuf(next.get());
        buffer_.swap(next);
    } catch (...) {
        markFailed(*this);
        throw;
    }
}

// A regular file opened with in|out|trunc stays only if this succeeds; one opened with in|out is
// not marked for removal in the first place.
void fstream::close() {
    if (buffer_) buffer_->closeFile();
}

bool fstream::is_open() const { return buffer_ && buffer_->is_open(); }

}  // namespace utf8

// ---------------------------------------------------------------------------------------------------------

void closeStreamFile(std::istream& stream) {
    // Streams on other kinds of buffer, such as downloaded content, are left as they are.
    if (auto* file = dynamic_cast<utf8::filebuf*>(stream.rdbuf())) file->closeFile();
}

namespace {

// 10 MiB, the largest single read and so the distance between two progress reports.
constexpr std::uint64_t kReadPiece = 10485760;

std::string readWhole(const std::string& path, std::ios_base::openmode mode) {
    utf8::ifstream in(path, mode);
    std::string content;
    std::streambuf* buffer = in.rdbuf();
    char chunk[65536];
    for (;;) {
        // Reading from the buffer directly lets its exceptions reach the caller; in.read() would
        // swallow them here, as this overload of open() does not set the exception mask. The loop
        // needs no size in advance.
        const std::streamsize got = buffer->sgetn(chunk, sizeof chunk);
        if (got <= 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    closeStreamFile(in);
    return content;
}

void writeWhole(const std::string& path, const std::string& content, std::ios_base::openmode mode) {
    utf8::ofstream out(path, mode, utf8::kWriteBufferSize);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Called explicitly so that a failed flush throws and a successful one keeps the file. If the
    // write or the close throws, the destructor removes the partial regular file.
    out.close();
}

}  // namespace

std::string readFileToString(const std::string& path) {
    return readWhole(path, std::ios_base::in | std::ios_base::binary);
}

std::string readTextFileToString(const std::string& path) { return readWhole(path, std::ios_base::in); }

// The destination must have room for `size` bytes. Returns false for size 0 or a file shorter than
// `size`; bytes beyond `size` are ignored. A path that cannot be opened throws instead.
bool readFileToBuffer(const std::string& path, void* destination, std::uint64_t size,
                      const ProgressCallback& progress) {
    // The const char* overload is chosen on purpose: it sets the exception mask, so a read error
    // throws rather than looking like a short file.
    utf8::ifstream in(path.c_str(), std::ios_base::in | std::ios_base::binary);
    if (in.fail() || size == 0) return false;
    char* target = static_cast<char*>(destination);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t piece = size - done < kReadPiece ? size - done : kReadPiece;
        in.read(target + done, static_cast<std::streamsize>(piece));
        // read() sets failbit when it gets fewer bytes than asked for, so this catches a file that
        // ends too early.
        if (in.fail()) return false;
        done += piece;
        // For a size of 25 MiB the pieces are 10, 10 and 5 MiB, reported as 40, 80 and 100.
        progress.progress(100.0 * static_cast<double>(done) / static_cast<double>(size));
    }
    return true;
}

bool readFileToVector(const std::string& path, std::vector<std::uint8_t>& bytes, const ProgressCallback& progress) {
    // An empty file leaves the vector empty and gives false. A path that cannot be opened also
    // counts as size 0 here, but the second open in readFileToBuffer() then throws.
    bytes.resize(fileSize(path));
    return readFileToBuffer(path, bytes.data(), bytes.size(), progress);
}

// Finds the size by seeking to the end. The result 0 can mean an empty file, one that cannot be
// opened or one that cannot seek, so callers cannot tell these apart.
std::uint64_t fileSize(const std::string& path) {
    try {
        utf8::ifstream in(path, std::ios_base::in | std::ios_base::binary);
        in.seekg(0, std::ios_base::end);
        const std::streamoff end = in.tellg();
        // After a failed seek tellg() returns -1, which must not become a huge unsigned size.
        return end < 0 ? 0 : static_cast<std::uint64_t>(end);
    } catch (const file_io_error&) {
        return 0;
    }
}

void writeStringToFile(const std::string& path, const std::string& content) {
    writeWhole(path, content, std::ios_base::out | std::ios_base::binary);
}

// Differs from writeStringToFile() only in leaving out the binary flag, which makes no difference
// to the bytes on POSIX systems.
void writeTextFile(const std::string& path, const std::string& content) {
    writeWhole(path, content, std::ios_base::out);
}
