/*
 * Serves the open member of a ZIP archive as the data of an istream. Opening an archive fills
 * index_ from its directory; opening a member looks up that index, or takes a header offset, and
 * has Buffer open the entry. Reads on the stream then reach Buffer::underflow, which pulls blocks
 * from the ZipArchive that reader and buffer share. Each open clears the stream state, so errors
 * and end of data seen in one member do not carry over to the next.
 */
#include "core/zip_reader.h"

#include "core/exceptions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

namespace {

// The cast matters: tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lowerBytes(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An empty name counts as a directory, which also keeps back() from being called on an empty
// string.
bool isDirectoryName(const std::string& name) {
    return name.empty() || name.back() == '/' || name.back() == '\\';
}

// Reads of a member grow the result as data arrives, so that a size taken from the file cannot make the
// reader reserve memory the member does not fill.
constexpr std::uint64_t kReadStep = 16u << 20;

}  // namespace

// Three equal pointers make an empty get area, so the first read goes to underflow.
ZipReader::Buffer::Buffer(ZipArchive* archive, const ZipReader* owner)
    : archive_(archive), owner_(owner), storage_(kPutback + kBlock) {
    setg(storage_.data(), storage_.data(), storage_.data());
}

bool ZipReader::Buffer::openEntry(std::uint64_t index) {
    closeMember();
    memberOpen_ = archive_->openEntry(index);
    return memberOpen_;
}

bool ZipReader::Buffer::openEntryAt(std::uint64_t offset) {
    closeMember();
    memberOpen_ = archive_->openEntryAt(offset);
    return memberOpen_;
}

// Resetting the get area drops unread bytes of the old member, which would otherwise be read as
// the start of the next one.
bool ZipReader::Buffer::closeMember() {
    setg(storage_.data(), storage_.data(), storage_.data());
    firstFill_ = true;
    memberOpen_ = false;
    return archive_->closeEntry();
}

// The first fill of a member uses the whole storage, 65544 bytes. Later fills keep up to 8 bytes
// already read in front of the new block, so that unget still works across the border, and read at
// most 65536.
ZipReader::Buffer::int_type ZipReader::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!memberOpen_) return traits_type::eof();
    char* start = storage_.data();
    std::size_t kept = 0;
    if (!firstFill_) {
        // After a first fill of 3 bytes, kept is 3: they move to positions 5 to 7 and the new data
        // starts at 8.
        kept = std::min<std::size_t>(kPutback, static_cast<std::size_t>(egptr() - eback()));
        // Source and target can overlap after a short fill, hence memmove.
        std::memmove(storage_.data() + kPutback - kept, egptr() - kept, kept);
        start = storage_.data() + kPutback;
    }
    const std::size_t room = storage_.size() - static_cast<std::size_t>(start - storage_.data());
    const std::uint64_t got = archive_->read(start, room);
    if (got == 0) {
        // Damaged data must not look like the end of the member; the stream turns this into badbit.
        if (archive_->readFailed()) throw file_io_error("Can't unpack file" + owner_->where());
        return traits_type::eof();
    }
    firstFill_ = false;
    setg(start - kept, start, start + got);
    return traits_type::to_int_type(*gptr());
}

// The base starts with a null buffer because buffer_ is not built yet; setting it with rdbuf also
// clears the badbit this causes. archive_ must stay declared before buffer_, which takes its
// pointer.
ZipReader::ZipReader()
    : std::istream(nullptr), archive_(std::make_unique<ZipArchive>()), buffer_(archive_.get(), this) {
    rdbuf(&buffer_);
}

// close() can throw, and an exception leaving a destructor would end the program.
ZipReader::~ZipReader() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

std::string ZipReader::where() const {
    std::string text;
    if (!memberName_.empty()) text += ": " + memberName_;
    if (!archivePath_.empty()) text += " in " + archivePath_;
    return text;
}

void ZipReader::open(const std::string& path, bool readDirectory) {
    if (archive_->isOpen() && path == archivePath_) return;
    close();
    if (!archive_->openRead(path, readDirectory)) throw file_io_error("Can't open archive: " + path);
    clear();
    buildIndex();
    // Set last, so a failed open is not taken for an open archive with this path.
    archivePath_ = path;
}

void ZipReader::open(std::istream& input, bool readDirectory) {
    close();
    if (!archive_->attachRead(input, readDirectory)) throw file_io_error("Can't open archive");
    clear();
    buildIndex();
}

void ZipReader::close() {
    if (!archive_->isOpen()) return;
    // Copied because the member is cleared before the error message may need it.
    const std::string path = archivePath_;
    archivePath_.clear();
    closeMember();
    index_.clear();
    if (!archive_->close()) throw file_io_error(path.empty() ? "Can't close archive" : "Can't close archive: " + path);
}

// Keys are lower case with '/', so "Dir\A.TXT" is stored as "dir/a.txt". The position i counts
// skipped entries too, as the archive's own numbering does. Of names with equal keys, the later
// one wins.
void ZipReader::buildIndex() {
    index_.clear();
    const std::uint64_t count = archive_->entryCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        ZipEntryInfo info;
        if (!archive_->entryInfo(i, info)) continue;
        if (isDirectoryName(info.name)) continue;
        std::string key = info.name;
        std::replace(key.begin(), key.end(), '\\', '/');
        key = lowerBytes(key);
        index_[key] = ZipIndexEntry{i, info.offset, info.uncompressedSize};
    }
}

// Lowers the case but leaves '\' alone, so callers must pass '/'. The pointer holds until the
// index is cleared or its entry removed.
const ZipIndexEntry* ZipReader::find(const std::string& name) const {
    const auto it = index_.find(lowerBytes(name));
    return it == index_.end() ? nullptr : &it->second;
}

std::istream& ZipReader::openMember(const std::string& name) {
    memberName_ = name;
    clear();
    const std::string in = archivePath_.empty() ? std::string() : " in " + archivePath_;
    const ZipIndexEntry* entry = find(name);
    if (!entry) {
        setstate(std::ios_base::failbit);
        throw file_io_error("Can't find file: " + name + in);
    }
    if (!buffer_.openEntry(entry->index)) {
        setstate(std::ios_base::failbit);
        throw file_io_error("Can't open file: " + name + in);
    }
    return *this;
}

// The name is not known before the entry is open, so a failure is reported by offset.
std::istream& ZipReader::openMemberAt(std::uint64_t offset) {
    memberName_.clear();
    clear();
    if (!buffer_.openEntryAt(offset)) {
        setstate(std::ios_base::failbit);
        throw file_io_error("Can't open file: @" + std::to_string(offset) +
                            (archivePath_.empty() ? std::string() : " in " + archivePath_));
    }
    memberName_ = archive_->currentName();
    return *this;
}

// Reads in steps of at most 16 MiB: 40 MiB takes 16, 16 and 8. If the data ends after 20, the
// second step yields 4, the stream fails and the loop stops with a short result. out is replaced
// only on full success.
void ZipReader::readString(std::string& out, std::uint64_t n) {
    if (n == 0) {
        out.clear();
        return;
    }
    std::string result;
    while (result.size() < n && good()) {
        const std::uint64_t step = std::min<std::uint64_t>(n - result.size(), kReadStep);
        const std::size_t before = result.size();
        result.resize(before + static_cast<std::size_t>(step));
        std::istream::read(result.data() + before, static_cast<std::streamsize>(step));
        result.resize(before + static_cast<std::size_t>(gcount()));
    }
    if (fail() || result.size() != n) throw file_io_error("Can't unpack file" + where());
    out = std::move(result);
}

void ZipReader::readMember(const std::string& name, std::string& out) {
    std::uint64_t memberSize = 0, memberOffset = 0;
    stat(name, memberSize, memberOffset);
    openMember(name);
    readString(out, memberSize);
}

void ZipReader::closeMember() {
    if (!buffer_.closeMember()) setstate(std::ios_base::failbit);
}

void ZipReader::stat(const std::string& name, std::uint64_t& size, std::uint64_t& offset) const {
    const ZipIndexEntry* entry = find(name);
    if (!entry)
        throw file_io_error("Can't find file: " + name +
                            (archivePath_.empty() ? std::string() : " in " + archivePath_));
    size = entry->size;
    offset = entry->offset;
}

std::uint64_t ZipReader::size(const std::string& name) const {
    std::uint64_t s = 0, o = 0;
    stat(name, s, o);
    return s;
}

std::uint64_t ZipReader::offset(const std::string& name) const {
    std::uint64_t s = 0, o = 0;
    stat(name, s, o);
    return o;
}

bool ZipReader::contains(const std::string& name) const { return find(name) != nullptr; }

// Gives the index keys, sorted and in lower case, not the spelling in the archive.
std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    out.reserve(index_.size());
    for (const auto& [key, entry] : index_) out.push_back(key);
    return out;
}

std::uint64_t ZipReader::totalSize() const {
    std::uint64_t total = 0;
    for (const auto& [key, entry] : index_) total += entry.size;
    return total;
}
