#pragma once

// 8-bit grey or RGB JPEG files through libjpeg-turbo, with a quality setting (code 2, default 90) and the
// Exif block and XMP packet of the description's tags. Metadata that does not fit in one marker segment
// makes `open` fail with a message rather than being left out unnoticed.

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>

#include "image/formats/image_tags.h"
#include "image/formats/image_writer.h"

class ImageWriterJPEG : public ImageWriter {
public:
    ImageWriterJPEG();
    ~ImageWriterJPEG() override;

    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

    // The largest payload of one marker segment.
    static constexpr size_t kMaxSegmentPayload = 65533;

private:
    struct Encoder;

    bool startEncoder(int quality, bool rgb);
    bool writeMarker(int marker, const std::string& payload);
    bool encodeRow(const void* buffer);
    bool completeFile();
    bool failAfterLibraryError();

    std::ostream* stream_ = nullptr;
    std::exception_ptr streamError_;
    std::unique_ptr<Encoder> encoder_;
    uint64_t rowsWritten_ = 0;
};
