/*
 * Decodes lossless JPEG streams made by a separate Python encoder and demands the exact samples
 * back, then damages one good stream in many ways and expects a refusal. Rows go through encode,
 * which runs the encoder and returns the stream's bytes; expectDecodes creates a decoder on those
 * bytes and compares row by row from the top. Where create gets true as its last argument, only
 * header fields are read from the decoder; the decoders that deliver rows are created with false.
 * Seeds are fixed, so each run sees the same samples.
 */
#include "image/formats/lossless_jpeg_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "image/format_test_helpers.h"

using testing_support::TempDir;
using testing_support::dataPath;
using testing_support::readFileBytes;
using namespace format_test;

namespace {

using Rows = std::vector<std::vector<int>>;

// Encodes rows with the independent encoder of the test fixtures.
std::string encode(const TempDir& dir, const Rows& rows, int width, int components, int precision, int predictor,
                   int restartRows = 0, int pointTransform = 0, bool twoTables = false) {
    // Height is taken from rows.size(), while width counts pixels: a row must hold width *
    // components samples, 18 for 9 pixels of two components.
    std::ostringstream json;
    json << "{\"width\": " << width << ", \"height\": " << rows.size() << ", \"components\": " << components
         << ", \"precision\": " << precision << ", \"predictor\": " << predictor << ", \"restart_rows\": " << restartRows
         << ", \"point_transform\": " << pointTransform << ", \"two_tables\": " << (twoTables ? "true" : "false")
         << ", \"rows\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        json << (r ? ", [" : "[");
        for (size_t i = 0; i < rows[r].size(); ++i)
            json << (i ? ", " : "") << rows[r][i];
        json << "]";
    }
    json << "]}";
    testing_support::writeFileBytes(dir.file("options.json"), json.str());
    const std::string out = dir.file("stream.ljpeg");
    // The shell expands the options file inside double quotes, so the JSON reaches the script as
    // one argument with its own quotes and spaces intact.
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dataPath("image/formats/raw_files.py") + " ljpeg " + out +
                                                    " \"$(cat " + dir.file("options.json") + ")\"");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return readFileBytes(out);
}

Rows randomRows(int width, int height, int components, int bits, unsigned seed) {
    std::mt19937 random(seed);
    Rows rows(size_t(height), std::vector<int>(size_t(width * components)));
    for (auto& row : rows)
        for (int& v : row)
            v = int(random() % (1u << bits));
    return rows;
}

// A failed ASSERT leaves only this helper; the calling test carries on.
void expectDecodes(const std::string& stream, const Rows& rows) {
    auto decoder = LosslessJpegDecoder::create(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), false);
    ASSERT_TRUE(decoder);
    for (size_t r = 0; r < rows.size(); ++r) {
        const uint16_t* row = decoder->decodeRow(int(r));
        for (size_t i = 0; i < rows[r].size(); ++i)
            ASSERT_EQ(row[i], rows[r][i]) << "row " << r << " sample " << i;
    }
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(LosslessJpegDecoder, EveryPredictorDecodesExactly) {
    TempDir dir;
    const Rows rows = randomRows(9, 6, 2, 12, 1);
    for (int predictor = 1; predictor <= 7; ++predictor) {
        SCOPED_TRACE(predictor);
        expectDecodes(encode(dir, rows, 9, 2, 12, predictor), rows);
    }
    // Full 16-bit samples include differences of -32768, coded without extra bits.
    Rows extremes = {{0, 65535, 32768, 0, 65535}, {32768, 0, 65535, 1, 0}};
    // With predictor 1, the left neighbour, the step from 32768 to 0 is -32768, and the step from
    // 0 to 65535 wraps modulo 65536 to -1.
    expectDecodes(encode(dir, extremes, 5, 1, 16, 1), extremes);
}

TEST(LosslessJpegDecoder, RestartsPointTransformAndTables) {
    TempDir dir;
    const Rows rows = randomRows(7, 5, 1, 12, 2);
    const std::string restarting = encode(dir, rows, 7, 1, 12, 1, 1);
    auto decoder = LosslessJpegDecoder::create(bytes(restarting), restarting.size(), true);
    ASSERT_TRUE(decoder);
    // The interval counts pixels, not rows: one restart row of width 7 gives 7.
    EXPECT_EQ(decoder->restartInterval(), 7);
    expectDecodes(restarting, rows);

    // Point transform 2 on 14-bit data: 12 bits are coded, the first prediction is 2048.
    const std::string shifted = encode(dir, rows, 7, 1, 14, 1, 0, 2);
    decoder = LosslessJpegDecoder::create(bytes(shifted), shifted.size(), true);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->bits(), 12);
    // The rows hold 12-bit values and must come back as they are, so the decoder does not scale
    // them up to 14 bits.
    expectDecodes(shifted, rows);

    const Rows two = randomRows(4, 3, 2, 10, 3);
    expectDecodes(encode(dir, two, 4, 2, 10, 1, 0, 0, true), two);
}

TEST(LosslessJpegDecoder, HeaderFieldsAndRefusals) {
    TempDir dir;
    std::string good = encode(dir, randomRows(4, 2, 1, 8, 4), 4, 1, 8, 1);
    // Offsets below count from this marker: two marker bytes and two length bytes, then from sof +
    // 4 the precision (+0), height (+1, +2), width (+3, +4), component count (+5), and the first
    // component's id (+6) and sampling byte (+7).
    const size_t sof = good.find("\xFF\xC3");
    ASSERT_NE(sof, std::string::npos);

    // sRAW: a sampling byte of 0x21 on the first component adds one component.
    std::string sraw = good;
    sraw[sof + 4 + 7] = char(0x21);
    auto decoder = LosslessJpegDecoder::create(bytes(sraw), sraw.size(), true);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->sraw(), 1);
    EXPECT_EQ(decoder->components(), 2);

    struct Case {
        const char* name;
        std::string data;
    };
    // Works on a copy, so good stays intact and each case carries just its own damage.
    auto patched = [&](size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    std::string acOnly = good;
    // The byte after marker and length holds the table class in its high half: 0x10 turns table 0
    // into an AC table, which leaves no DC table for the differences.
    const size_t dht = acOnly.find("\xFF\xC4");
    acOnly[dht + 4] = char(0x10);
    const std::vector<Case> cases = {
        {"no start of image", good.substr(2)},
        {"precision 0", patched(sof + 4, 0)},
        {"precision 17", patched(sof + 4, 17)},
        {"seven components", patched(sof + 4 + 5, 7)},
        {"no components", patched(sof + 4 + 5, 0)},
        {"zero width", [&] { std::string s = good; s[sof + 4 + 3] = 0; s[sof + 4 + 4] = 0; return s; }()},
        {"segment past the end", good.substr(0, sof + 8)},
        {"no start of scan", good.substr(0, good.find("\xFF\xDA"))},
        {"a marker below 0xFF01", patched(2, 0x00)},
        {"only an AC table", acOnly},
        // 65535 rows from a few bytes (found by the fuzzer): decoding them took hours of an exhausted reader.
        {"a frame its data cannot hold", [&] { std::string s = good; s[sof + 4 + 1] = s[sof + 4 + 2] = char(0xFF); return s; }()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(LosslessJpegDecoder::create(bytes(c.data), c.data.size(), false)) << c.name;
    // Entropy data cut short still decodes every row, from the bits that are there.
    const std::string cut = good.substr(0, good.size() - 6);
    decoder = LosslessJpegDecoder::create(bytes(cut), cut.size(), false);
    ASSERT_TRUE(decoder);
    // Only the presence of a row is checked, since the samples behind the lost bits have no
    // defined value to compare.
    for (int r = 0; r < 2; ++r)
        EXPECT_TRUE(decoder->decodeRow(r));
}
