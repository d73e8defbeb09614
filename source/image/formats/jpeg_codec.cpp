/*
 * Connects libjpeg's callbacks to C++ streams. Data moves through a fixed buffer inside each
 * manager, refilled or emptied whenever the library has used it up. Stream exceptions are caught
 * in the callback and stored in the caller's slot, then turned into a library error, which prints
 * its message and jumps to the target in the error manager. The caller must therefore have set
 * that target before a library call can fail.
 */
#include "image/formats/jpeg_codec.h"

#include <cstring>
#include <iostream>

namespace {

// The library does not expect this callback to return, hence the jump. The cast works because
// `pub` is the first member of `JpegErrorManager`; the source and destination casts below rely on
// the same layout.
void exitWithMessage(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, message);
    std::cerr << "libjpeg error: " << message << std::endl;
    JpegErrorManager* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    std::longjmp(manager->jump, 1);
}

// ---- source ----

JpegSourceManager* sourceOf(j_decompress_ptr info) { return reinterpret_cast<JpegSourceManager*>(info->src); }

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr info) {
    JpegSourceManager* src = sourceOf(info);
    std::streamsize got = 0;
    bool failed = false;
    try {
        src->stream->read(reinterpret_cast<char*>(src->buffer), JpegSourceManager::kBufferSize);
        // The last block is usually short, so the count decides and not the stream state: 5000
        // bytes arrive as 4096, then 904, then 0.
        got = src->stream->gcount();
    } catch (...) {
        *src->error = std::current_exception();
        failed = true;
    }
    // The jump out of the library happens outside the handler, with nothing left to unwind here.
    if (failed)
        ERREXIT(info, JERR_FILE_READ);
    if (got <= 0) {
        if (!src->anyRead)
            ERREXIT(info, JERR_INPUT_EMPTY);
        // A truncated file ends as if its end-of-image marker had been found.
        WARNMS(info, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
    }
    src->anyRead = true;
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

// A skip may span several buffers. With 1000 bytes left and 10000 to skip, three refills follow
// and 808 bytes are skipped in the last one. At the end of the stream each refill still yields 2
// bytes, so the loop ends.
void skipInputData(j_decompress_ptr info, long count) {
    JpegSourceManager* src = sourceOf(info);
    if (count <= 0)
        return;
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        fillInputBuffer(info);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

// Bytes read ahead are not given back, so the stream may stand beyond the end of the JPEG data.
void termSource(j_decompress_ptr) {}

// ---- destination ----

JpegDestinationManager* destinationOf(j_compress_ptr info) {
    return reinterpret_cast<JpegDestinationManager*>(info->dest);
}

void initDestination(j_compress_ptr info) {
    JpegDestinationManager* dest = destinationOf(info);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = JpegDestinationManager::kBufferSize;
}

void writeOut(j_compress_ptr info, size_t size, bool flush) {
    JpegDestinationManager* dest = destinationOf(info);
    bool failed = false;
    try {
        if (size > 0)
            dest->stream->write(reinterpret_cast<const char*>(dest->buffer), static_cast<std::streamsize>(size));
        if (flush)
            dest->stream->flush();
        failed = !*dest->stream;
    } catch (...) {
        *dest->error = std::current_exception();
        failed = true;
    }
    if (failed)
        ERREXIT(info, JERR_FILE_WRITE);
}

// The library calls this when the buffer is full, so all of it is written, whatever
// `free_in_buffer` says.
boolean emptyOutputBuffer(j_compress_ptr info) {
    writeOut(info, JpegDestinationManager::kBufferSize, false);
    JpegDestinationManager* dest = destinationOf(info);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = JpegDestinationManager::kBufferSize;
    return TRUE;
}

// Only the used part remains to be written: with 3000 of 4096 bytes free, that is 1096.
void termDestination(j_compress_ptr info) {
    JpegDestinationManager* dest = destinationOf(info);
    writeOut(info, JpegDestinationManager::kBufferSize - dest->pub.free_in_buffer, true);
}

}  // namespace

jpeg_error_mgr* initJpegErrorManager(JpegErrorManager& manager) {
    jpeg_error_mgr* err = jpeg_std_error(&manager.pub);
    err->error_exit = exitWithMessage;
    return err;
}

// Only pointers are kept, so the manager, the stream and the error slot must outlive the use of
// `info`. The count of zero bytes makes the library call `fillInputBuffer` at its first read.
void attachJpegSource(j_decompress_ptr info, JpegSourceManager& manager, std::istream& stream,
                      std::exception_ptr& error) {
    manager.stream = &stream;
    manager.error = &error;
    manager.anyRead = false;
    manager.pub.init_source = initSource;
    manager.pub.fill_input_buffer = fillInputBuffer;
    manager.pub.skip_input_data = skipInputData;
    manager.pub.resync_to_restart = jpeg_resync_to_restart;
    manager.pub.term_source = termSource;
    manager.pub.next_input_byte = nullptr;
    manager.pub.bytes_in_buffer = 0;
    info->src = &manager.pub;
}

void attachJpegDestination(j_compress_ptr info, JpegDestinationManager& manager, std::ostream& stream,
                           std::exception_ptr& error) {
    manager.stream = &stream;
    manager.error = &error;
    manager.pub.init_destination = initDestination;
    manager.pub.empty_output_buffer = emptyOutputBuffer;
    manager.pub.term_destination = termDestination;
    info->dest = &manager.pub;
}
