/*
 * Compresses rows to JPEG as they arrive, through libjpeg. Opening reduces the description to
 * 8-bit RGB or one gray channel, prepares the metadata, starts the encoder and writes the metadata
 * segments; rows then follow in order and finish() closes the file. libjpeg reports errors with
 * longjmp, so calls into it sit in small methods that each set their own jump target and share one
 * failure path. After a failure the encoder is gone and further rows are refused.
 */
#include "image/formats/image_writer_jpeg.h"

#include <iostream>
#include <sstream>
#include <vector>

#include "image/formats/exif_block.h"
#include "image/formats/jpeg_codec.h"

namespace {

// The terminating zero is part of the identifier in the segment, so sizeof, which counts it, is
// used below: 29 bytes.
const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";

}  // namespace

// cinfo holds pointers to the error and destination managers, so the three live together in one
// heap object that does not move.
struct ImageWriterJPEG::Encoder {
    jpeg_compress_struct cinfo;
    JpegErrorManager error;
    JpegDestinationManager destination;
    bool started = false;
};

ImageWriterJPEG::ImageWriterJPEG() = default;

ImageWriterJPEG::~ImageWriterJPEG() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// Frees the encoder, then rethrows an exception stored in streamError_, if there is one. It is
// cleared first so that a later failure does not raise it again.
bool ImageWriterJPEG::failAfterLibraryError() {
    if (encoder_) {
        jpeg_destroy_compress(&encoder_->cinfo);
        encoder_.reset();
    }
    stream_ = nullptr;
    if (streamError_) {
        std::exception_ptr error = streamError_;
        streamError_ = nullptr;
        std::rethrow_exception(error);
    }
    return false;
}

bool ImageWriterJPEG::startEncoder(int quality, bool rgb) {
    encoder_ = std::make_unique<Encoder>();
    Encoder* e = encoder_.get();
    e->cinfo.err = initJpegErrorManager(e->error);
    // A jump target is valid only while the function that set it is running, so each method
    // calling the library must set it anew. These methods keep no local objects with destructors,
    // which a jump would skip.
    if (setjmp(e->error.jump))
        return failAfterLibraryError();
    jpeg_create_compress(&e->cinfo);
    attachJpegDestination(&e->cinfo, e->destination, *stream_, streamError_);
    e->cinfo.image_width = static_cast<JDIMENSION>(info.width);
    e->cinfo.image_height = static_cast<JDIMENSION>(info.height);
    e->cinfo.input_components = rgb ? 3 : 1;
    e->cinfo.in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so it must be set before; the quality then replaces
    // the default tables.
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_quality(&e->cinfo, quality, TRUE);
    jpeg_start_compress(&e->cinfo, TRUE);
    e->started = true;
    return true;
}

bool ImageWriterJPEG::writeMarker(int marker, const std::string& payload) {
    Encoder* e = encoder_.get();
    if (setjmp(e->error.jump))
        return failAfterLibraryError();
    jpeg_write_marker(&e->cinfo, marker, reinterpret_cast<const JOCTET*>(payload.data()),
                      static_cast<unsigned int>(payload.size()));
    return true;
}

bool ImageWriterJPEG::open(std::ostream& stream, const ImageInfo& description) {
    if (description.width == 0 || description.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    info = description;
    stream_ = &stream;
    rowsWritten_ = 0;
    const auto q = info.tags.find(ImageTag::Quality);
    const int quality = q != info.tags.end() ? q->second.toInt32() : 90;

    // A role counts as present only if its index lies within the channels; -1 means absent.
    auto hasRole = [&](ChannelRole r) {
        const int64_t index = description.roles[int(r)];
        return index >= 0 && uint64_t(index) < description.channels;
    };
    // If any of the three colours is missing, the file becomes gray. Alpha is dropped either way,
    // and the base class converts to the roles set below.
    const bool rgb = hasRole(ChannelRole::R) && hasRole(ChannelRole::G) && hasRole(ChannelRole::B);
    info.type = DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    for (int64_t& r : info.roles)
        r = -1;
    if (rgb) {
        info.channels = 3;
        info.roles[int(ChannelRole::R)] = 0;
        info.roles[int(ChannelRole::G)] = 1;
        info.roles[int(ChannelRole::B)] = 2;
    } else {
        info.channels = 1;
        info.roles[int(ChannelRole::I)] = 0;
    }

    // The metadata is serialised first, so that a block too large for its segment stops the file before
    // anything is written.
    std::string exif;
    if (!info.tags.empty()) {
        std::ostringstream block;
        if (!writeExifBlock(block, info.tags)) {
            stream_ = nullptr;
            return false;
        }
        exif = block.str();
        // The first 6 bytes are the Exif identifier, and the TIFF data follows. A block without
        // entries is left out.
        if (exif.size() < 6 || !tiffMetadataHasEntries(exif.substr(6))) exif.clear();
        if (exif.size() > kMaxSegmentPayload) {
            std::cerr << "JPEG: the Exif block of " << exif.size() << " bytes does not fit in a marker segment (at most "
                      << kMaxSegmentPayload << " bytes)" << std::endl;
            stream_ = nullptr;
            return false;
        }
    }
    std::string xmp;
    const auto x = info.tags.find(ImageTag::Xmp);
    if (x != info.tags.end()) {
        const std::string packet = tagBytes(x->second);
        if (!packet.empty()) {
            xmp.assign(kXmpId, sizeof kXmpId);
            xmp += packet;
            if (xmp.size() > kMaxSegmentPayload) {
                std::cerr << "JPEG: the XMP packet of " << packet.size()
                          << " bytes does not fit in a marker segment (at most " << kMaxSegmentPayload - sizeof kXmpId
                          << " bytes)" << std::endl;
                stream_ = nullptr;
                return false;
            }
        }
    }

    // Markers are accepted only between the start of compression and the first row, so the encoder
    // starts first and both segments follow at once.
    if (!startEncoder(quality, rgb))
        return false;
    if (!exif.empty() && !writeMarker(JPEG_APP0 + 1, exif))
        return false;
    if (!xmp.empty() && !writeMarker(JPEG_APP0 + 1, xmp))
        return false;
    return true;
}

bool ImageWriterJPEG::encodeRow(const void* buffer) {
    Encoder* e = encoder_.get();
    if (setjmp(e->error.jump))
        return failAfterLibraryError();
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(static_cast<const JSAMPLE*>(buffer))};
    jpeg_write_scanlines(&e->cinfo, rows, 1);
    return true;
}

bool ImageWriterJPEG::writeScanline(uint64_t row, const void* buffer) {
    // libjpeg takes rows strictly from top to bottom, so a repeated, skipped or surplus row is
    // refused.
    if (!encoder_ || row != rowsWritten_ || row >= info.height)
        return false;
    if (!encodeRow(buffer))
        return false;
    ++rowsWritten_;
    return true;
}

bool ImageWriterJPEG::completeFile() {
    Encoder* e = encoder_.get();
    if (setjmp(e->error.jump))
        return failAfterLibraryError();
    jpeg_finish_compress(&e->cinfo);
    jpeg_destroy_compress(&e->cinfo);
    return true;
}

// Does nothing before a successful open or after completion, so the destructor can call it again.
bool ImageWriterJPEG::finish() {
    if (!stream_ || !encoder_)
        return true;
    // Rows never written come out black.
    if (rowsWritten_ < info.height) {
        // libjpeg refuses to finish with rows missing: with height 100 and 80 rows written, 20
        // zero rows are added.
        const std::vector<uint8_t> zeros(info.width * info.channels, 0);
        while (rowsWritten_ < info.height) {
            if (!encodeRow(zeros.data()))
                return false;
            ++rowsWritten_;
        }
    }
    if (!completeFile())
        return false;
    encoder_.reset();
    stream_ = nullptr;
    return true;
}
