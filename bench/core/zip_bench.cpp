// Archive writing and reading throughput. The deflate write of one large compressible member is run on one
// thread and on eight; the figures and their ratio are printed at the end.

#include "core/zip_reader.h"
#include "core/zip_writer.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Times deflate and inflate through ZipWriter and ZipReader. One 512 MiB text is generated once
// and shared by the write and read benchmarks; the timed writes go to a sink that counts bytes
// without storing them, so no disk or growing buffer enters the figures. The write benchmark
// leaves its throughput in a map that main reads after the library has run everything, which is
// why the closing line can only be printed last. A further benchmark writes many tiny members,
// where the cost per member outweighs the compression.
constexpr std::size_t kMemberSize = 512u << 20;

// Point-cloud-like text: numbers on lines, compressible about three to one.
const std::string& memberData() {
    static const std::string data = [] {
        std::string out;
        // A line adds at most 63 characters, so the last append can overshoot by less than the 64
        // spare bytes and the string never has to be reallocated while it grows.
        out.reserve(kMemberSize + 64);
        // The fixed seed gives the same text on every run. It must not be zero, because the shifts
        // and XORs would then return zero for ever.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        char line[64];
        while (out.size() < kMemberSize) {
            // One draw feeds all five numbers. The longest line, "v 4999.999 4999.999 255" with
            // its newline, has 24 characters, so it is never truncated and n is the true length.
            const std::uint64_t r = next();
            const int n = std::snprintf(line, sizeof line, "v %u.%03u %u.%03u %u\n", unsigned(r % 5000),
                                        unsigned((r >> 16) % 1000), unsigned((r >> 26) % 5000),
                                        unsigned((r >> 40) % 1000), unsigned((r >> 50) % 256));
            out.append(line, static_cast<std::size_t>(n));
        }
        // Cuts the last line wherever the limit falls, so that the member has exactly the size
        // that is reported.
        out.resize(kMemberSize);
        return out;
    }();
    return data;
}

// An output that keeps only its size, with the seeks the writer needs to rewrite local headers.
class CountingSink : public std::streambuf {
protected:
    // The bytes are never looked at, which lets overflow pass a null pointer. Rewriting earlier
    // bytes does not grow the size: with 100 bytes written, a seek to 14 and a write of 12 leave
    // the position at 26 and the size at 100.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        position_ += n;
        if (position_ > size_) size_ = position_;
        return n;
    }
    // No put area is ever set, so single characters arrive here one by one. not_eof keeps the
    // result from looking like a failure, even when c is eof.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) xsputn(nullptr, 1);
        return traits_type::not_eof(c);
    }
    // tellp arrives here as an offset of 0 from the current position and gets that position back
    // unchanged.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? position_ : size_;
        position_ = base + off;
        return pos_type(position_);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }

private:
    off_type position_ = 0;
    off_type size_ = 0;
};

std::map<int, double> writeThroughput;  // MB/s by thread count

// The stream must outlive the writer. The close belongs to the measured work, so whatever the
// writer does there counts towards the time.
void writeMember(std::ostream& out, const std::string& data) {
    ZipWriter writer;
    writer.open(out);
    writer.createFile("member.txt");
    writer.write(data.data(), static_cast<std::streamsize>(data.size()));
    writer.close();
}

void BM_ZipWriteDeflate(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::string& data = memberData();
    // The thread count is a setting that outlasts this function, so it is put back for the
    // benchmarks that run afterwards.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    double seconds = 0;
    for (auto _ : state) {
        CountingSink sink;
        std::ostream out(&sink);
        // Timed by hand as well, because main needs the seconds and the library only reports them.
        // The sink and stream are set up before the clock starts.
        const auto begin = std::chrono::steady_clock::now();
        writeMember(out, data);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    omp_set_num_threads(saved);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    // Decimal megabytes: 536,870,912 bytes in 2 seconds give 268.4 MB/s.
    writeThroughput[threads] = static_cast<double>(state.iterations()) * data.size() / 1e6 / seconds;
}
// Wall time is reported because the work is spread over threads. The fixed single iteration keeps
// the library from repeating the large write to calibrate itself.
BENCHMARK(BM_ZipWriteDeflate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ZipReadDeflate(benchmark::State& state) {
    const std::string& data = memberData();
    std::ostringstream packed;
    writeMember(packed, data);
    const std::string archive = packed.str();
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        std::istringstream in(archive);
        ZipReader reader;
        reader.open(in);
        reader.openMember("member.txt");
        std::uint64_t total = 0;
        // Goes on while a read succeeds or still delivers bytes, so a partial last block is
        // counted even if read reports failure for it.
        while (reader.read(block.data(), static_cast<std::streamsize>(block.size())) || reader.gcount() > 0)
            total += static_cast<std::uint64_t>(reader.gcount());
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(archive.size());
}
BENCHMARK(BM_ZipReadDeflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ZipWriteManySmall(benchmark::State& state) {
    const std::string small(1000, 'x');
    for (auto _ : state) {
        CountingSink sink;
        std::ostream out(&sink);
        ZipWriter writer;
        writer.open(out);
        // The last argument alternates, so half of the members are added with true and half with
        // false.
        for (int i = 0; i < 10000; ++i) writer.addFile("f" + std::to_string(i), small, i % 2 == 0);
        writer.close();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ZipWriteManySmall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A command-line filter can leave out either run. Testing with count first avoids a division
    // by an entry that operator[] would create as zero.
    if (writeThroughput.count(1) && writeThroughput.count(8)) {
        std::printf("Deflate write of a %zu MiB member: %.1f MB/s on 1 thread, %.1f MB/s on 8 threads (%.2fx)\n",
                    kMemberSize >> 20, writeThroughput[1], writeThroughput[8], writeThroughput[8] / writeThroughput[1]);
    }
    return 0;
}
