/*
 * Turns an ostream into a writer of ZIP members. Text written to the stream collects in Buffer,
 * which passes it to the shared ZipArchive in blocks whenever it fills, is flushed or the member
 * closes. Creating a member first closes the previous one. Errors gather in the stream state from
 * open() on, and close() checks that state, so a failure during any member still surfaces at the
 * end. close() also builds the index that stat() searches.
 */
#include "core/zip_writer.h"

#include "core/exceptions.h"

#include <cctype>
#include <iostream>

// The put area ends one byte before the storage does; overflow() needs that byte.
ZipWriter::Buffer::Buffer(ZipArchive* archive) : archive_(archive), storage_(kBlock + 1) {
    setp(storage_.data(), storage_.data() + kBlock);
}

// Pending bytes without an open member count as a failure, while an empty buffer succeeds with or
// without one.
bool ZipWriter::Buffer::flush() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    bool ok = true;
    if (n > 0) {
        ok = memberOpen_ && archive_->write(pbase(), n) == n;
        total_ += n;
    }
    setp(storage_.data(), storage_.data() + kBlock);
    return ok;
}

bool ZipWriter::Buffer::createMember(const std::string& name, int method, int level) {
    if (!archive_) return false;
    if (!closeMember()) return false;
    // Level 0 means no compression, so it overrides the chosen method with Stored.
    memberOpen_ = archive_->createEntry(name, level != 0 ? method : zip::Stored, level);
    total_ = 0;
    setp(storage_.data(), storage_.data() + kBlock);
    return memberOpen_;
}

bool ZipWriter::Buffer::closeMember() {
    if (!memberOpen_) return true;
    // The tail still in the buffer must reach the archive before the entry is closed.
    if (!flush()) return false;
    memberOpen_ = false;
    return archive_->closeEntry();
}

// Supports just the query behind tellp(): the uncompressed position within the member. With 65537
// bytes passed on and 100 pending it gives 65637.
ZipWriter::Buffer::pos_type ZipWriter::Buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                      std::ios_base::openmode mode) {
    if (offset == 0 && direction == std::ios_base::cur && mode == std::ios_base::out)
        return pos_type(off_type(total_ + static_cast<std::uint64_t>(pptr() - pbase())));
    return pos_type(off_type(-1));
}

int ZipWriter::Buffer::sync() { return flush() ? 0 : -1; }

ZipWriter::Buffer::int_type ZipWriter::Buffer::overflow(int_type c) {
    if (!archive_ || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    // The storage has one byte beyond the put area for this character.
    *pptr() = traits_type::to_char_type(c);
    // On a full buffer the character lands at index 65536, so flush() hands over 65537 bytes and
    // then resets the pointers.
    pbump(1);
    return flush() ? c : traits_type::eof();
}

// buffer_ takes its pointer from archive_, which must therefore stay declared before it.
ZipWriter::ZipWriter() : std::ostream(nullptr), archive_(std::make_unique<ZipArchive>()), buffer_(archive_.get()) {
    rdbuf(&buffer_);
}

ZipWriter::~ZipWriter() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

std::string ZipWriter::where() const {
    std::string text;
    if (!memberName_.empty()) text += ": " + memberName_;
    if (!archivePath_.empty()) text += " in " + archivePath_;
    return text;
}

void ZipWriter::open(const std::string& path) {
    close();
    if (!archive_->openWrite(path)) throw file_io_error("Can't create archive: " + path);
    // Old error bits would make the close() of the new archive throw.
    clear();
    index_.clear();
    archivePath_ = path;
}

void ZipWriter::open(std::ostream& output) {
    close();
    if (!archive_->attachWrite(output)) throw file_io_error("Can't create archive");
    clear();
    index_.clear();
    archivePath_.clear();
}

void ZipWriter::close() {
    if (!archive_->isOpen()) return;
    // The result can be ignored because a failure sets failbit, which is tested below.
    closeMember();
    const bool closed = archive_->close();
    // Filled before the check, so the index is replaced even when close() throws.
    index_ = listZipEntries(*this, true);
    if (fail() || bad() || !closed)
        throw file_io_error(archivePath_.empty() ? "Can't close archive" : "Can't close archive: " + archivePath_);
}

// Since the previous member is closed on the way, its failure also appears here, under the new
// member's name.
std::ostream& ZipWriter::createFile(const std::string& name, bool compress) {
    memberName_ = name;
    const int level = compress ? level_ : 0;
    if (!buffer_.createMember(name, method_, level)) {
        setstate(std::ios_base::failbit);
        throw file_io_error("Can't create file: " + name +
                            (archivePath_.empty() ? std::string() : " in " + archivePath_));
    }
    return *this;
}

// Also throws when the stream had already failed. Success may mean that the data is still in the
// buffer; a later flush can fail.
void ZipWriter::write(const std::string& data) {
    const bool wasGood = good();
    if (wasGood) std::ostream::write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!wasGood || !good()) throw file_io_error("Can't pack file" + where());
}

// Creating and writing throw, but a failed close returns false. The last buffered bytes are packed
// there, so the result matters.
bool ZipWriter::addFile(const std::string& name, const std::string& data, bool compress) {
    createFile(name, compress);
    write(data);
    return closeMember();
}

// Goes to the archive directly, bypassing Buffer, so the open member has to be finished first.
bool ZipWriter::addPrecompressed(const std::string& name, const ZipPrecompressed& member) {
    if (!closeMember()) return false;
    memberName_ = name;
    if (archive_->addPrecompressedEntry(name, member)) return true;
    setstate(std::ios_base::failbit);
    return false;
}

bool ZipWriter::closeMember() {
    if (buffer_.closeMember()) return true;
    setstate(std::ios_base::failbit);
    return false;
}

// The index is empty from open() until close(), so lookups in between throw. Case is ignored, but
// slashes must match the stored name.
void ZipWriter::stat(const std::string& name, std::uint64_t& size, std::uint64_t& offset) const {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = index_.find(key);
    if (it == index_.end())
        throw file_io_error("Can't find file: " + name + (archivePath_.empty() ? std::string() : " in " + archivePath_));
    size = it->second.size;
    offset = it->second.offset;
}

// The index in each result is the archive's own: for entries "a/" and "a/x", the first is skipped
// and "a/x" keeps 1.
std::map<std::string, ZipIndexEntry> listZipEntries(ZipWriter& writer, bool lowerCase) {
    std::map<std::string, ZipIndexEntry> entries;
    ZipArchive& archive = writer.archive();
    const std::uint64_t count = archive.entryCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        ZipEntryInfo info;
        if (!archive.entryInfo(i, info)) continue;
        if (info.name.empty() || info.name.back() == '/' || info.name.back() == '\\') continue;
        std::string key = info.name;
        if (lowerCase)
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        entries[key] = ZipIndexEntry{i, info.offset, info.uncompressedSize};
    }
    return entries;
}
