// Writing and reading a 10000 x 10000 RGB8 TIFF in 256 x 256 Deflate tiles. Writing compresses the tiles
// in parallel; the figures on 8 threads should be at least 4 times better than on 1 thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <omp.h>

#include "image/any_image.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

namespace {

// Times TIFF encoding and decoding in memory, through string streams, so that no disk speed enters
// the figures. The picture and its encoded form are each built once, on first use, and shared by
// the later runs. Each benchmark fetches its input before it changes the OpenMP thread count to
// its argument, and puts the old count back afterwards.
constexpr uint64_t kSize = 10000;

// A picture with smooth gradients and some fine texture, so that Deflate has real work to do.
const typed_image<uint8_t>& picture() {
    static const typed_image<uint8_t> image = [] {
        typed_image<uint8_t> im(kSize, kSize, 3);
        im.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
#pragma omp parallel for
        for (int64_t y = 0; y < int64_t(kSize); ++y) {
            uint8_t* row = im.row(uint64_t(y));
            // Seeding from the row number makes each row independent of the others, so the picture
            // is the same however many threads fill it.
            uint32_t noise = uint32_t(y) * 2654435761u;
            for (uint64_t x = 0; x < kSize; ++x) {
                noise = noise * 1664525u + 1013904223u;
                // The shift leaves 4 bits and the mask keeps 3, so grain is 0 to 7.
                const uint32_t grain = (noise >> 28) & 7;
                // The gradient rises by one every 40 pixels. At x = 9999 it is 249, and with a
                // grain of 7 the sum 256 wraps to 0.
                row[3 * x] = uint8_t((x / 40 + grain) & 0xFF);
                row[3 * x + 1] = uint8_t((uint64_t(y) / 40 + grain) & 0xFF);
                row[3 * x + 2] = uint8_t(((x + uint64_t(y)) / 80 + (grain >> 1)) & 0xFF);
            }
        }
        return im;
    }();
    return image;
}

// With 256-pixel tiles the picture takes 40 x 40 = 1600 tiles, the last in each direction covering
// just 16 pixels of it.
ImageTagMap tiledDeflate() {
    ImageTagMap tags;
    tags[ImageTag::Compression] = Variant::fromInt(8);
    tags[ImageTag::Predictor] = Variant::fromInt(2);
    tags[ImageTag::TileWidth] = Variant::fromInt(256);
    tags[ImageTag::TileHeight] = Variant::fromInt(256);
    return tags;
}

const std::string& encoded() {
    static const std::string bytes = [] {
        std::ostringstream out;
        writeImageToStream(out, ImageFormatTIFF, picture(), tiledDeflate());
        return out.str();
    }();
    return bytes;
}

void BM_TiffWriteTiledDeflate(benchmark::State& state) {
    const auto& image = picture();
    const ImageTagMap tags = tiledDeflate();
    const int previous = omp_get_max_threads();
    omp_set_num_threads(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        if (!writeImageToStream(out, ImageFormatTIFF, image, tags))
            state.SkipWithError("writing failed");
        // Reads the size from the end position, which avoids copying the whole file out with
        // str().
        out.seekp(0, std::ios_base::end);
        bytes = size_t(out.tellp());
        benchmark::DoNotOptimize(bytes);
    }
    omp_set_num_threads(previous);
    // 300 MB is the input of one pass, matching the single iteration registered below.
    state.counters["MB_in"] = benchmark::Counter(double(kSize * kSize * 3) / 1e6, benchmark::Counter::kIsRate);
    // Uncompressed size over file size, so a 100,000,000-byte file would give 3. The fallback to 1
    // avoids dividing by zero.
    state.counters["ratio"] = double(kSize * kSize * 3) / double(bytes ? bytes : 1);
}

void BM_TiffReadTiledDeflate(benchmark::State& state) {
    const std::string& bytes = encoded();
    const int previous = omp_get_max_threads();
    omp_set_num_threads(int(state.range(0)));
    for (auto _ : state) {
        // Reading uses up the stream, so each pass needs a new one.
        std::istringstream in(bytes);
        ImageTagMap metadata;
        const any_image image = readImage(in, ImageFormatTIFF, ChannelLayout(), DT_UNDEFINED, 0, metadata);
        if (image.width != kSize)
            state.SkipWithError("reading failed");
        benchmark::DoNotOptimize(image.data);
    }
    omp_set_num_threads(previous);
    state.counters["MB_out"] = benchmark::Counter(double(kSize * kSize * 3) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

// The arguments 1 and 8 arrive as state.range(0), the thread count.
BENCHMARK(BM_TiffWriteTiledDeflate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TiffReadTiledDeflate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
