/*
 * Probes, copies and hashes files by streaming their bytes in bounded blocks, so memory use does
 * not grow with file size. isReadable and copyFile turn stream failures into false, while
 * md5OfFile throws. uniqueFileName builds on isReadable to test candidate names.
 */
#include "core/file_contents.h"

#include "core/exceptions.h"
#include "core/message_digest.h"
#include "core/path_names.h"
#include "core/utf8_codec.h"
#include "core/utf8_fstream.h"

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace filesystem {

namespace {

// Also sets how often progress is reported: a 25 MiB file is copied in three pieces, reported as
// 40, 80 and 100 percent.
constexpr std::uint64_t kCopyPiece = 10485760;

// Compares device and inode rather than text, so hard links, symbolic links and different
// spellings of one path are recognised. When either stat fails, as for a target that does not
// exist yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(utf8::toLocal(a).c_str(), &first) != 0 || ::stat(utf8::toLocal(b).c_str(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

bool isReadable(const std::string& path) {
    try {
        utf8::ifstream in(path, std::ios_base::in);
        return in.is_open();
    } catch (const std::exception&) {
        return false;
    }
}

std::string uniqueFileName(const std::string& folder, const std::string& name) {
    const std::string base = stem(name);
    const std::string ext = extension(name);
    // The first round tries the plain name, so numbering starts at 2: "a.tif", then "a-2.tif".
    for (std::uint64_t i = 1;; ++i) {
        const std::string candidate =
            i == 1 ? folder + "/" + base + ext : folder + "/" + base + "-" + std::to_string(i) + ext;
        if (!isReadable(candidate)) return candidate;
    }
}

bool copyFile(const std::string& source, const std::string& target, const ProgressCallback& progress) {
    try {
        utf8::ifstream in(source, std::ios_base::in | std::ios_base::binary);
        // Opening the target truncates it: copying a file onto itself would destroy it.
        if (sameFile(source, target)) return false;
        // From here on, any early return destroys the output stream unclosed, which removes the target.
        utf8::ofstream out(target, std::ios_base::out | std::ios_base::binary, utf8::kWriteBufferSize);

        in.seekg(0, std::ios_base::end);
        const std::streamoff end = in.tellg();
        if (!in || end < 0) return false;
        in.seekg(0, std::ios_base::beg);
        if (!in) return false;

        // The size is fixed here. A source that shrinks during the copy makes a read fail; bytes
        // appended later are not copied. With size 0 the loop is skipped and an empty target
        // results, without a progress call.
        const std::uint64_t size = static_cast<std::uint64_t>(end);
        std::vector<char> buffer(static_cast<std::size_t>(size < kCopyPiece ? size : kCopyPiece));
        std::uint64_t copied = 0;
        while (copied < size) {
            const std::uint64_t piece = size - copied < kCopyPiece ? size - copied : kCopyPiece;
            in.read(buffer.data(), static_cast<std::streamsize>(piece));
            if (in.fail()) return false;
            out.write(buffer.data(), static_cast<std::streamsize>(piece));
            if (!out) return false;
            copied += piece;
            progress.progress(static_cast<double>(copied) * 100.0 / static_cast<double>(size));
        }
        closeStreamFile(in);
        out.close();
        // Buffered data may reach the disk only on close, so the stream is judged after it.
        return out.good();
    } catch (const file_io_error&) {
        return false;
    } catch (const std::ios_base::failure&) {
        return false;
    } catch (const network_error&) {
        return false;
    }
}

std::string md5OfFile(const std::string& path) {
    // The NUL-terminated form sets the bad-bit mask, so a read error throws instead of passing for the end
    // of the file and giving the digest of part of it.
    utf8::ifstream in;
    try {
        in.open(path.c_str(), std::ios_base::in | std::ios_base::binary);
    } catch (const file_io_error&) {
        throw std::runtime_error("No such file '" + path + "' for md5 hash calculation");
    }
    Md5 md5;
    char block[4096];
    for (;;) {
        in.read(block, sizeof block);
        // The last block is usually short and sets the fail bit, so its bytes are hashed before
        // the stream is tested. A 5000-byte file gives 4096 and then 904.
        const std::streamsize got = in.gcount();
        if (got > 0) md5.update(block, static_cast<std::size_t>(got));
        if (!in) break;
    }
    if (in.bad()) throwFileError("Can't read file", 0, path);
    return toHex(md5.digest());
}

}  // namespace filesystem
