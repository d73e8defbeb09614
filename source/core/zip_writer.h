#pragma once

// Writing of ZIP archives as a standard output stream: data written goes into the member created last.
// Opening, creating and closing failures throw file_io_error; a failed write leaves badbit, which makes
// close() throw, so that an archive with a damaged member is never reported as written.

#include "core/zip_archive.h"

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

class ZipWriter : public std::ostream {
public:
    ZipWriter();
    ~ZipWriter() override;
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void open(const std::string& path);
    void open(std::ostream& output);
    // Writes the central directory; the index then answers stat for the archive just written.
    void close();
    bool isOpen() const { return archive_->isOpen(); }

    // compress false stores the member whatever the method and level.
    std::ostream& createFile(const std::string& name, bool compress = true);
    using std::ostream::write;
    void write(const std::string& data);
    bool addFile(const std::string& name, const std::string& data, bool compress = true);
    bool closeMember();
    // Adds a member deflated ahead by zip::precompress (see compressionLevel), closing the open one.
    bool addPrecompressed(const std::string& name, const ZipPrecompressed& member);

    void stat(const std::string& name, std::uint64_t& size, std::uint64_t& offset) const;
    void setCompressionLevel(int level) { level_ = level; }
    int compressionLevel() const { return level_; }
    int compressionMethod() const { return method_; }
    // zip::Deflate (the default), zip::Bzip2, zip::Zstandard or zip::Stored.
    void setCompressionMethod(int method) { method_ = method; }
    void setKeepMembersInMemory(bool keep) { archive_->setKeepEntriesInMemory(keep); }
    const std::string& memberName() const { return memberName_; }

    ZipArchive& archive() { return *archive_; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(ZipArchive* archive);
        bool createMember(const std::string& name, int method, int level);
        bool closeMember();

    protected:
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
        int sync() override;
        int_type overflow(int_type c) override;

    private:
        static constexpr std::size_t kBlock = 65536;
        bool flush();

        ZipArchive* archive_;
        std::vector<char> storage_;
        bool memberOpen_ = false;
        std::uint64_t total_ = 0;
    };

    std::string where() const;

    std::map<std::string, ZipIndexEntry> index_;
    int method_ = zip::Deflate;
    int level_ = 6;
    std::string memberName_;
    std::string archivePath_;
    std::unique_ptr<ZipArchive> archive_;
    Buffer buffer_;
};

// The entries of the writer's archive whose information is readable, without directory entries; keys
// lower-cased when asked, a later duplicate winning.
std::map<std::string, ZipIndexEntry> listZipEntries(ZipWriter& writer, bool lowerCase);
