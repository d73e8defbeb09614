/*
 * Decides whether a photo file is usable and new to the run, giving the reason when it is not. The
 * guard goes from cheap tests to costly ones: status, canonical path, image headers, JPEG
 * structure, and finally a content digest. Its two maps remember accepted files alone, so a
 * refused file never makes a later one count as a duplicate. Files must therefore pass through the
 * same guard object for duplicates to be noticed.
 */
#include "tasks/photo/photo_import_checks.h"

#include <exception>
#include <memory>
#include <sstream>

#include "core/exceptions.h"
#include "core/message_digest.h"
#include "core/path_names.h"
#include "core/utf8_fstream.h"
#include "image/image_format.h"
#include "image/image_io.h"

namespace {

// A stream that throws on opening and one that merely stays closed both end as null, so callers
// have a single failure to test.
std::unique_ptr<utf8::ifstream> openBinary(const std::string& path) {
    try {
        auto stream = std::make_unique<utf8::ifstream>(path, std::ios_base::in | std::ios_base::binary);
        if (stream->is_open()) return stream;
    } catch (const std::exception&) {
    }
    return nullptr;
}

std::string contentDigest(const std::string& path) {
    const auto stream = openBinary(path);
    if (!stream) return std::string();
    Sha1 sha;
    std::vector<char> buffer(1 << 20);
    while (*stream) {
        stream->read(buffer.data(), std::streamsize(buffer.size()));
        // The last read usually falls short and puts the stream in a failed state, yet its bytes
        // still count. A file of 2.5 MiB is hashed in pieces of 1, 1 and 0.5 MiB before the loop
        // ends.
        const std::streamsize got = stream->gcount();
        if (got <= 0) break;
        sha.update(buffer.data(), std::size_t(got));
    }
    return sha.digest();
}

// These markers have no length field, so the segment reader must not try to skip a body after
// them.
bool isRestartOrStandalone(int marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

}  // namespace

// Walks the marker structure without decoding pixels. Bytes after the end-of-image marker are not
// looked at.
bool jpegIsComplete(std::istream& in) {
    std::streambuf* buf = in.rdbuf();
    if (!buf) return false;
    constexpr int eof = std::char_traits<char>::eof();
    auto get = [buf]() { return buf->sbumpc(); };
    if (get() != 0xFF || get() != 0xD8) return false;
    // A negative value means the next marker has yet to be read; a scan leaves here the marker
    // that ended it.
    int marker = -1;
    for (;;) {
        if (marker < 0) {
            int c = get();
            if (c != 0xFF) return false;
            while (c == 0xFF) c = get();
            if (c == eof) return false;
            marker = c;
        }
        if (marker == 0xD9) return true;
        if (isRestartOrStandalone(marker)) {
            marker = -1;
            continue;
        }
        const int hi = get(), lo = get();
        if (hi == eof || lo == eof) return false;
        // The big-endian length includes its own two bytes: 0x00 0x10 is 16, leaving 14 to skip. A
        // value below 2 is therefore malformed.
        const long length = (long(hi) << 8) | long(lo);
        if (length < 2) return false;
        for (long i = 2; i < length; ++i)
            if (get() == eof) return false;
        const bool scan = marker == 0xDA;
        marker = -1;
        if (!scan) continue;
        // Entropy-coded data runs to the next marker that is neither a stuffed zero nor a restart.
        for (;;) {
            int c = get();
            if (c == eof) return false;
            if (c != 0xFF) continue;
            int d = get();
            while (d == 0xFF) d = get();
            if (d == eof) return false;
            if (d == 0x00 || (d >= 0xD0 && d <= 0xD7)) continue;
            marker = d;
            break;
        }
    }
}

std::string PhotoFileGuard::check(const std::string& path, FileInfo& stat, std::vector<ImageInfo>& layers) {
    layers.clear();
    if (!filesystem::fileInfo(path, stat)) return "can't read the file's status";
    std::string canonical;
    try {
        canonical = filesystem::canonicalPath(path);
    } catch (const std::exception&) {
        canonical = path;
    }
    if (canonical.empty()) canonical = path;
    const auto known = canonical_.find(canonical);
    if (known != canonical_.end()) return "the same file as " + known->second;

    const auto stream = openBinary(path);
    if (!stream) return "can't open the file";
    try {
        if (!readImageInfos(*stream, ImageFormatNone, layers) || layers.empty()) {
            layers.clear();
            return "not a readable image";
        }
    } catch (const std::exception& error) {
        layers.clear();
        return std::string("not a readable image (") + error.what() + ")";
    }
    if (layers[0].width < kMinPhotoSide || layers[0].height < kMinPhotoSide) {
        std::ostringstream text;
        text << "image too small (" << layers[0].width << "x" << layers[0].height << ")";
        layers.clear();
        return text.str();
    }
    // Reading the headers may leave the stream at its end or failed, and a seek on a failed stream
    // does nothing, so the state is cleared first.
    stream->clear();
    stream->seekg(0);
    if (detectImageFormat(*stream) == ImageFormatJPEG) {
        stream->clear();
        stream->seekg(0);
        if (!jpegIsComplete(*stream)) {
            layers.clear();
            return "the image data is cut short";
        }
    }

    // Identical contents under another name would make a pair of cameras without any baseline.
    std::string digest;
    // Equal contents imply equal size, so digests are computed just for files whose size was seen
    // before. An earlier file's digest is kept once computed; one that could not be read stays
    // empty and matches nothing.
    const auto range = bySize_.equal_range(stat.size);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.digest.empty()) it->second.digest = contentDigest(it->second.path);
        if (digest.empty()) digest = contentDigest(path);
        if (!digest.empty() && digest == it->second.digest) {
            layers.clear();
            return "the same contents as " + it->second.path;
        }
    }
    canonical_.emplace(canonical, path);
    bySize_.emplace(stat.size, Seen{path, digest});
    return std::string();
}
