#pragma once

// The byte streams under the archive engine: a C stdio file (archives opened or created by path) or a
// caller's standard stream (an archive inside another stream).

#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

class ZipStream {
public:
    virtual ~ZipStream();
    virtual std::uint64_t read(void* buffer, std::uint64_t size) = 0;
    virtual std::uint64_t write(const void* data, std::uint64_t size) = 0;
    // -1 when there is no position.
    virtual std::int64_t tell() = 0;
    // origin 0: from the start, 1: from the current position, 2: from the end.
    virtual bool seek(std::int64_t offset, int origin) = 0;
    virtual void close() = 0;
};

// System-level failures throw file_io_error with the errno value and the path; a short read at the end of
// the file is not one.
class ZipStreamC : public ZipStream {
public:
    ZipStreamC() = default;
    ~ZipStreamC() override;
    ZipStreamC(const ZipStreamC&) = delete;
    ZipStreamC& operator=(const ZipStreamC&) = delete;

    // mode 0 read, 1 create or truncate, 2 append; any other mode returns false.
    bool open(const std::string& path, int mode);
    // Null when open returns false; exceptions of open propagate.
    static std::unique_ptr<ZipStreamC> create(const std::string& path, int mode);

    std::uint64_t read(void* buffer, std::uint64_t size) override;
    std::uint64_t write(const void* data, std::uint64_t size) override;
    std::int64_t tell() override;
    bool seek(std::int64_t offset, int origin) override;
    void close() override;

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    // The C library's tell flushes buffered output, so the position is tracked from the counts.
    std::int64_t position_ = -1;
};

// Never throws: failures give 0 or false. The caller's streams stay open and owned by the caller.
class ZipStreamCpp : public ZipStream {
public:
    static std::unique_ptr<ZipStreamCpp> forInput(std::istream& input);
    static std::unique_ptr<ZipStreamCpp> forOutput(std::ostream& output);

    void attachInput(std::istream& input);
    void attachOutput(std::ostream& output);

    // Exactly `size` bytes or 0.
    std::uint64_t read(void* buffer, std::uint64_t size) override;
    std::uint64_t write(const void* data, std::uint64_t size) override;
    std::int64_t tell() override;
    bool seek(std::int64_t offset, int origin) override;
    void close() override;

private:
    std::istream* input_ = nullptr;
    std::ostream* output_ = nullptr;
};
