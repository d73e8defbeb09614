/*
 * Reads and writes images through the reader or writer object of their format. Reads from a stream
 * pass through withReader, which finds the format, unwraps bzip2, opens the reader and selects the
 * frame; a callback then copies the header or goes on to decode pixels. Failures on that path come
 * back as false or an empty image, but a region outside the image throws. Writing goes through
 * writeImageToStream, which saveImage points at a temporary file and compressImage at memory.
 */
#include "image/image_io.h"

#include <atomic>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "core/bzip2_stream.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/utf8_fstream.h"
#include "image/fixed_buffer.h"
#include "image/formats/image_writer.h"

namespace {

// bzip2 inside bzip2 is unpacked again, but only this many times: a blob made of endless wrappers is
// refused instead of being followed without end.
constexpr int kMaxWrapping = 8;

// Tells withReader to leave frame selection to the callback, so this value cannot serve as a frame
// number.
constexpr uint64_t kNoFrame = UINT64_MAX;

// Resolves the format, unwraps bzip2, opens a reader and selects the frame (unless it is kNoFrame), then
// hands the reader to `use`. False when any of these fails; the reader is gone when this returns.
bool withReader(std::istream& stream, ImageFormat format, uint64_t frame, ImageTagMap& options,
                const std::function<bool(ImageReader&)>& use, int depth = 0) {
    if (format == ImageFormatNone) {
        // Detection consumes 16 bytes, and the reader has to start at the first of them, so the
        // position is restored afterwards.
        const std::streampos start = stream.tellg();
        if (!stream.bad())
            format = detectImageFormat(stream);
        // A short read leaves the fail bit set, and seekg would then do nothing. End and fail are
        // cleared while a bad stream stays bad and is refused below.
        stream.clear(stream.rdstate() & std::ios_base::badbit);
        stream.seekg(start);
        if (stream.fail())
            return false;
    }
    if (format == ImageFormatBZ2) {
        if (depth >= kMaxWrapping || !stream.rdbuf())
            return false;
        // The wrapper says nothing about its contents, so the format is detected anew on the
        // unpacked stream. Depths 0 to 7 may unwrap, so eight nested layers are followed and a
        // ninth is refused. The unpacked stream lives until the nested call returns, and thus
        // longer than the reader using it.
        ibz2stream unpacked(stream.rdbuf());
        return withReader(unpacked, ImageFormatNone, frame, options, use, depth + 1);
    }
    std::unique_ptr<ImageReader> reader = createImageReader(format);
    if (!reader)
        return false;
    if (!reader->open(stream, options))
        return false;
    if (frame != kNoFrame && !reader->selectFrame(frame))
        return false;
    // The reader is destroyed on return, so the callback has to copy whatever it wants to keep.
    return use(*reader);
}

}  // namespace

bool readImageInfo(std::istream& stream, ImageFormat format, uint64_t frame, ImageInfo& info) {
    ImageTagMap options;
    return withReader(stream, format, frame, options, [&info](ImageReader& reader) {
        info = reader.info;
        return true;
    });
}

ImageInfo readImageInfo(const shared_buffer& buffer) {
    ImageInfo info;
    if (buffer.empty())
        return info;
    ifixedstream stream(buffer.data(), buffer.size());
    ImageInfo read;
    if (readImageInfo(stream, ImageFormatNone, 0, read))
        info = read;
    return info;
}

// Width and height are written only on success; after a failure the caller's values are unchanged.
bool imageSize(std::istream& stream, ImageFormat format, uint64_t& width, uint64_t& height) {
    ImageInfo info;
    if (!readImageInfo(stream, format, 0, info))
        return false;
    width = info.width;
    height = info.height;
    return true;
}

bool readImageInfos(std::istream& stream, ImageFormat format, std::vector<ImageInfo>& infos) {
    ImageTagMap options;
    // The callback selects frames itself, counting up from 0 until the reader refuses one. The
    // list is cleared only once a reader is open, so an earlier failure leaves the caller's old
    // entries in place.
    return withReader(stream, format, kNoFrame, options, [&infos](ImageReader& reader) {
        infos.clear();
        for (uint64_t frame = 0; reader.selectFrame(frame); ++frame)
            infos.push_back(reader.info);
        return !infos.empty();
    });
}

// Works on a reader that is already open and has its frame selected: settles the rectangle,
// matches the file's channels to the requested roles, allocates the result and lets the reader
// fill it. The reader must know the roles before it reads.
any_image readImage(ImageReader* reader, const ImageRegion& region, const ChannelLayout& layout, DataType type,
                    const ProgressFunction& progress) {
    if (!reader)
        return any_image();
    const ImageInfo& header = reader->info;
    const uint64_t W = header.width;
    const uint64_t H = header.height;
    uint64_t x = 0, y = 0, width = W, height = H;
    if (!region.whole()) {
        // The start is tested first so that W - x0 cannot wrap below zero. With W = 100, x0 = 80
        // and x1 = 120, the width 40 exceeds the remaining 20 and the call throws.
        if (region.y0 > H || region.x0 > W || region.x1 - region.x0 > W - region.x0 ||
            region.y1 - region.y0 > H - region.y0)
            throw std::runtime_error("Out of bounds image region");
        x = region.x0;
        y = region.y0;
        width = region.x1 - region.x0;
        height = region.y1 - region.y0;
    }
    if (type == DT_UNDEFINED)
        type = header.type;

    ChannelLayout source = header.layout();
    // A layout without channels asks for the file's own, taken here before the overrides below
    // alter `source`.
    const ChannelLayout destination = layout.count == 0 ? source : layout;
    source.applySourceOverrides(destination);

    using R = ChannelRole;
    // The first channel that no role points to, or -1 when each one is taken.
    auto unusedChannel = [&source]() -> int64_t {
        for (uint64_t c = 0; c < source.count; ++c) {
            bool used = false;
            for (int r = 0; r < kChannelRoleCount; ++r)
                if (source.roles[r] == int64_t(c))
                    used = true;
            if (!used)
                return int64_t(c);
        }
        return -1;
    };
    const bool wantsColour =
        destination.has(R::R) || destination.has(R::G) || destination.has(R::B) || destination.has(R::I);
    const bool hasColour = source.has(R::R) || source.has(R::G) || source.has(R::B) || source.has(R::I);
    if (wantsColour && !hasColour)
        source.role(R::I) = unusedChannel();
    if (destination.has(R::A) && !source.has(R::A))
        source.role(R::A) = unusedChannel();
    reader->setRoles(source);

    any_image result;
    if (width || height || destination.count || type) {
        result.create(width, height, destination.count, type);
        result.setLayout(destination);
    }
    if (!reader->read(x, y, result, progress))
        return any_image();
    return result;
}

any_image readImage(ImageReader* reader, const ChannelLayout& layout, DataType type, const ProgressFunction& progress) {
    return readImage(reader, ImageRegion(), layout, type, progress);
}

any_image readImage(std::istream& stream, ImageFormat format, const ImageRegion& region, const ChannelLayout& layout,
                    DataType type, uint64_t frame, ImageTagMap& metadata, ImageInfo& info,
                    const ProgressFunction& progress) {
    any_image result;
    withReader(stream, format, frame, metadata, [&](ImageReader& reader) {
        // Header and tags are copied out before decoding, so the caller has them even when the
        // pixels cannot be read. `metadata` carried the reader options until this point and holds
        // the file's tags from here on. The callback reports true either way; a failed decode
        // shows only as an empty result.
        info = reader.info;
        metadata = reader.info.tags;
        result = readImage(&reader, region, layout, type == DT_UNDEFINED ? reader.info.type : type, progress);
        return true;
    });
    return result;
}

any_image readImage(std::istream& stream, ImageFormat format, const ImageRegion& region, const ChannelLayout& layout,
                    DataType type, uint64_t frame, ImageTagMap& metadata, const ProgressFunction& progress) {
    ImageInfo info;
    return readImage(stream, format, region, layout, type, frame, metadata, info, progress);
}

any_image readImage(std::istream& stream, ImageFormat format, const ChannelLayout& layout, DataType type,
                    uint64_t frame, ImageTagMap& metadata, ImageInfo& info, const ProgressFunction& progress) {
    return readImage(stream, format, ImageRegion(), layout, type, frame, metadata, info, progress);
}

any_image readImage(std::istream& stream, ImageFormat format, const ChannelLayout& layout, DataType type,
                    uint64_t frame, ImageTagMap& metadata, const ProgressFunction& progress) {
    ImageInfo info;
    return readImage(stream, format, ImageRegion(), layout, type, frame, metadata, info, progress);
}

any_image readImage(const std::string& path, const ChannelLayout& layout, DataType type, uint64_t frame,
                    ImageTagMap& metadata, const ProgressFunction& progress) {
    utf8::ifstream file(path, std::ios_base::in | std::ios_base::binary);
    // The format is taken from the content; the extension of the path plays no part.
    return readImage(file, ImageFormatNone, layout, type, frame, metadata, progress);
}

any_image decompressImage(const shared_buffer& buffer, const ImageRegion& region, const ChannelLayout& layout,
                          DataType type, ImageTagMap& metadata) {
    if (buffer.empty())
        return any_image();
    ifixedstream stream(buffer.data(), buffer.size());
    // Reads frame 0; other frames need the stream overloads.
    return readImage(stream, ImageFormatNone, region, layout, type, 0, metadata);
}

any_image decompressImage(const shared_buffer& buffer, const ChannelLayout& layout, DataType type,
                          ImageTagMap& metadata) {
    return decompressImage(buffer, ImageRegion(), layout, type, metadata);
}

// The writer needs the complete header before the first sample, and finish() after the last one. A
// false return can leave partial output in the stream, which the caller has to discard.
bool writeImageToStream(std::ostream& stream, ImageFormat format, const any_image& image,
                        const ImageTagMap& metadata) {
    if (image.empty())
        return false;
    std::unique_ptr<ImageWriter> writer = createImageWriter(format);
    if (!writer)
        return false;
    ImageInfo header;
    header.width = image.width;
    header.height = image.height;
    header.channels = image.channels;
    header.type = image.type;
    header.setRoles(image.layout());
    header.tags = metadata;
    if (!writer->open(stream, header))
        return false;
    if (!writer->write(0, 0, image, ProgressFunction()))
        return false;
    if (!writer->finish())
        return false;
    // Errors of the stream itself count as failure too, even if the writer reported success.
    return !stream.fail() && !stream.bad();
}

namespace {

// A name beside the target that no other save of this process or another one uses at the same time.
std::string temporarySavePath(const std::string& path) {
    // The process id separates processes and the atomic counter separates saves within one, across
    // threads as well. A first save of "a.png" in process 1234 uses "a.png.saving-1234-0". Being
    // in the target's directory, the file can be renamed without crossing file systems.
    static std::atomic<uint64_t> counter{0};
    return path + ".saving-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

[[noreturn]] void throwSaveError(const std::string& path) {
    throw file_io_error("Can't save image: " + path, 0, std::system_category());
}

}  // namespace

// Writes everything to a temporary file and renames it over the target as the last step, so a
// failed write does not touch an image already stored there. The format comes from the final path,
// because the temporary name ends differently.
void saveImage(const std::string& path, const any_image& image, const ImageTagMap& metadata) {
    if (image.empty())
        throw empty_image("Empty image");
    const ImageFormat format = imageFormatFromExtension(path);
    // A name without writer fails before anything touches the disk.
    if (!createImageWriter(format))
        throwSaveError(path);
    const std::string temporary = temporarySavePath(path);
    {
        // Read-write: some writers read back what they wrote. An unclosed stream removes its file, so every
        // failure below leaves no temporary behind.
        utf8::fstream file(temporary, std::ios_base::in | std::ios_base::out | std::ios_base::trunc |
                                          std::ios_base::binary);
        if (!writeImageToStream(file, format, image, metadata))
            throwSaveError(path);
        file.close();
    }
    try {
        filesystem::rename(temporary, path);
    } catch (...) {
        // Once closed, the stream no longer removes its file, so a failed rename has to do it here
        // before passing the error on.
        filesystem::removeFile(temporary);
        throw;
    }
}

// Unlike saveImage, an empty image is no error here and empties `out`. For other images `out` is
// assigned last, so its old contents survive a failure that throws before that.
void compressImage(shared_buffer& out, const any_image& image, ImageFormat format, const ImageTagMap& metadata) {
    if (image.empty()) {
        out.reset();
        return;
    }
    if (format == ImageFormatNone)
        format = ImageFormatTIFF;
    std::stringstream stream(std::ios_base::in | std::ios_base::out | std::ios_base::binary);
    if (!writeImageToStream(stream, format, image, metadata))
        throw std::runtime_error("Can't compress image");
    const std::string bytes = stream.str();
    // A writer that succeeds without producing a byte is treated as a failure, so a non-empty
    // image never yields an empty buffer.
    if (bytes.empty())
        throw std::runtime_error("Can't compress image");
    out.assignCopy(bytes);
}

shared_buffer compressImage(const any_image& image, ImageFormat format, const ImageTagMap& metadata) {
    shared_buffer out;
    compressImage(out, image, format, metadata);
    return out;
}
