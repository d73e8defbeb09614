#pragma once

// Reading of ZIP archives as a standard input stream: the stream's data is the open member. Members are
// found by name (case-insensitive, '\' and '/' alike in stored names) or by the offset of their local header.
// Opening and closing failures throw file_io_error naming the member and the archive; damaged member data
// sets badbit, and readString turns any short or failed read into file_io_error "Can't unpack file".

#include "core/zip_archive.h"

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

class ZipReader : public std::istream {
public:
    ZipReader();
    ~ZipReader() override;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opening the path that is already open keeps the archive and its open member.
    void open(const std::string& path, bool readDirectory = true);
    void open(std::istream& input, bool readDirectory = true);
    void close();
    bool isOpen() const { return archive_->isOpen(); }

    std::istream& openMember(const std::string& name);
    // `offset` of the local header counted from the archive's base (the absolute offset that stat reports
    // for an archive that starts at the beginning of its file). Works without the directory.
    std::istream& openMemberAt(std::uint64_t offset);
    // Exactly n bytes of the open member.
    void readString(std::string& out, std::uint64_t n);
    void readMember(const std::string& name, std::string& out);
    // A member read to its end whose data failed its check sets failbit.
    void closeMember();

    void stat(const std::string& name, std::uint64_t& size, std::uint64_t& offset) const;
    std::uint64_t size(const std::string& name) const;
    std::uint64_t offset(const std::string& name) const;
    bool contains(const std::string& name) const;
    std::vector<std::string> names() const;
    std::uint64_t totalSize() const;
    const std::string& memberName() const { return memberName_; }

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(ZipArchive* archive, const ZipReader* owner);
        bool openEntry(std::uint64_t index);
        bool openEntryAt(std::uint64_t offset);
        bool closeMember();

    protected:
        int_type underflow() override;

    private:
        static constexpr std::size_t kPutback = 8;
        static constexpr std::size_t kBlock = 65536;
        ZipArchive* archive_;
        const ZipReader* owner_;
        std::vector<char> storage_;
        bool memberOpen_ = false;
        bool firstFill_ = true;
    };

    void buildIndex();
    const ZipIndexEntry* find(const std::string& name) const;
    std::string where() const;

    std::map<std::string, ZipIndexEntry> index_;
    std::string memberName_;
    std::string archivePath_;
    std::unique_ptr<ZipArchive> archive_;
    Buffer buffer_;
};
