// The lossless JPEG decoder of raw camera files, header and every row in order.

#include "fuzz_support.h"
#include "image/formats/lossless_jpeg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    try {
        (void)LosslessJpegDecoder::create(data, size, true);
        std::unique_ptr<LosslessJpegDecoder> decoder = LosslessJpegDecoder::create(data, size, false);
        if (!decoder)
            return 0;
        // A row costs width x components; rows past the data decode from an exhausted bit reader, so the
        // work is bounded by the declared size only: cap it so that one input stays within the time limit.
        const uint64_t samples = uint64_t(decoder->width()) * uint64_t(decoder->components());
        const int rows = samples == 0 ? 0 : int(std::min<uint64_t>(decoder->height(), (uint64_t(1) << 24) / samples + 1));
        for (int row = 0; row < rows; ++row)
            if (!decoder->decodeRow(row))
                break;
    } catch (const std::exception&) {
    }
    return 0;
}
