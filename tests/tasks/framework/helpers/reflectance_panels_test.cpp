/*
 * Checks the parsing of a reflectance panel table and the built-in panel list. One synthetic table
 * is passed both as plain text and gzip-compressed, and the parser has to tell the two apart from
 * the bytes alone and give equal panels.
 */
#include "support/test_support.h"
#include "tasks/framework/helpers/reflectance_panels.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// A synthetic two-row table in the built-in layout: quoted fields, CR LF line ends, braced number lists.
const char* kTable =
    "\"id\",\"serial_num\",\"wavelengths\",\"values\"\r\n"
    "\"24\",\"RP01-1234567-SC\",\"{250,251,252}\",\"{0.5,0.51,0.52}\"\r\n"
    "\"25\",\"RP02-7654321-OB\",\"{358.1,400.5,500}\",\"{0.4,0.41}\"\r\n"
    "\r\n";

std::string gzip(const std::string& text) {
    z_stream z{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // header and trailer instead of its own.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The buffer must hold the whole result, because deflate is called just once with Z_FINISH;
    // resize then trims it to total_out.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

TEST(ReflectancePanels, TableRowsInOrderThenTheThreeFixedTypes) {
    for (const std::string& bytes : {std::string(kTable), gzip(kTable)}) {
        const auto panels = parseReflectancePanelTable(bytes);
        // The header line is not a panel.
        ASSERT_EQ(panels.size(), 2u);
        EXPECT_EQ(panels[0].label, "RP01-1234567-SC");
        EXPECT_EQ(panels[0].points, (std::vector<std::pair<double, double>>{{250, 0.5}, {251, 0.51}, {252, 0.52}}));
        // The shorter list bounds the curve.
        EXPECT_EQ(panels[1].points.size(), 2u);
        EXPECT_DOUBLE_EQ(panels[1].points[0].first, 358.1);
        // The parser leaves the range at 0 instead of deriving it from the points.
        EXPECT_EQ(panels[1].xmin, 0);
        EXPECT_EQ(panels[1].xmax, 0);
    }
    // A stream cut short parses what came before the cut.
    const std::string cut = gzip(kTable).substr(0, 40);
    // How many rows survive depends on where the cut falls in the compressed data, so only an
    // upper bound is checked.
    EXPECT_LE(parseReflectancePanelTable(cut).size(), 2u);

    const auto builtin = builtinReflectancePanels();
    // The indexing from the end below needs at least three entries.
    ASSERT_GE(builtin.size(), 3u);
    const auto& last = builtin.back();
    EXPECT_EQ(last.label, "Sentera Type 3");
    ASSERT_EQ(last.points.size(), 9u);
    EXPECT_EQ(last.points.front(), (std::pair<double, double>{475, 0.1007}));
    EXPECT_EQ(last.points.back(), (std::pair<double, double>{860, 0.0978}));
    EXPECT_EQ(builtin[builtin.size() - 3].label, "Sentera Type 1");
    EXPECT_EQ(builtin[builtin.size() - 2].points[7], (std::pair<double, double>{840, 0.105}));
}
