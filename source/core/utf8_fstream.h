#pragma once

// File streams on UTF-8 paths. They behave like the standard file streams, except that:
// - failures inside the file buffer (read and write errors, short writes, failed flushes, failed seeks on
//   output, failed closes) throw file_io_error naming the operation, the path and the system error;
// - opening can be attempted several times, one second apart, with a warning line between attempts;
// - a file that an output stream created or truncated is deleted again when the stream is destroyed
//   without a successful explicit close(), so an interrupted writer leaves no partial file behind;
// - an input stream on an "http://" or "https://" path reads the body fetched by the registered
//   download manager.
// Every open installs a fresh file buffer; the stream owns whatever buffer is installed.

#include "core/progress_callback.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace utf8 {

class filebuf : public std::filebuf {
public:
    filebuf();
    ~filebuf() override;

    // Opens the UTF-8 path; false (errno set) on failure. A mode that writes and creates or truncates
    // a regular file (out without app, and without in unless trunc) marks it for removal unless closed.
    bool openPath(const std::string& path, std::ios_base::openmode mode);
    // Explicit close: flushes and closes; a failure throws file_io_error "Can't close file". Only a
    // successful explicit close keeps a file marked for removal.
    void closeFile();

    const std::string& path() const { return path_; }
    bool removeUnlessClosed() const { return removeUnlessClosed_; }
    // Drops the removal mark: the file has been handed over (to a stream reopening the same file).
    void keepFile() { removeUnlessClosed_ = false; }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int sync() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    [[noreturn]] void fail(const char* message) const;

    bool hasHandle_ = false;  // a failure of the next close must be reported
    std::string path_;
    bool removeUnlessClosed_ = false;
};

// The write buffer size that output streams are given by their callers.
constexpr std::uint64_t kWriteBufferSize = 10485760;

class ifstream : public std::istream {
public:
    ifstream();
    // The NUL-terminated form sets the exception mask to bad-bit only; the string form leaves it empty, so
    // that read errors inside >> or read() only set the bad bit.
    ifstream(const char* path, std::ios_base::openmode mode = std::ios_base::in);
    ifstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
    ~ifstream() override;

    void open(const char* path, std::ios_base::openmode mode = std::ios_base::in);
    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
    void setAttempts(int count) { attempts_ = count; }
    // True for an open file, and for the content fetched from a URL.
    bool is_open() const;

private:
    std::unique_ptr<std::streambuf> buffer_;
    int attempts_ = 1;
};

class ofstream : public std::ostream {
public:
    explicit ofstream(std::uint64_t bufferSize = kWriteBufferSize);
    ofstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::out,
             std::uint64_t bufferSize = kWriteBufferSize);
    ~ofstream() override;

    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
    // Explicit close; throws file_io_error "Can't close file" on failure (the file is then still removed
    // when the stream is destroyed).
    void close();
    void setAttempts(int count) { attempts_ = count; }
    bool is_open() const;

private:
    std::unique_ptr<filebuf> buffer_;
    std::unique_ptr<char[]> writeBuffer_;
    std::uint64_t bufferSize_;
    int attempts_ = 1;
};

class fstream : public std::iostream {
public:
    fstream();
    fstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out);
    ~fstream() override;

    void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out);
    void close();
    void setAttempts(int count) { attempts_ = count; }
    bool is_open() const;

private:
    std::unique_ptr<filebuf> buffer_;
    int attempts_ = 1;
};

}  // namespace utf8

// Explicit close of an input stream's file; streams over any other buffer are left alone.
void closeStreamFile(std::istream& stream);

// Whole-file helpers. Failures to open throw file_io_error unless said otherwise.
std::string readFileToString(const std::string& path);
std::string readTextFileToString(const std::string& path);
// Reads exactly `size` bytes from the start of the file; false for size 0 or a shorter file.
bool readFileToBuffer(const std::string& path, void* destination, std::uint64_t size,
                      const ProgressCallback& progress = ProgressCallback());
// Sizes the vector to the file (whatever the result) and reads the file into it.
bool readFileToVector(const std::string& path, std::vector<std::uint8_t>& bytes,
                      const ProgressCallback& progress = ProgressCallback());
// Size in bytes; 0 when the file cannot be opened.
std::uint64_t fileSize(const std::string& path);
void writeStringToFile(const std::string& path, const std::string& content);
void writeTextFile(const std::string& path, const std::string& content);
