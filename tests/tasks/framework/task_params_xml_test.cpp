/*
 * Checks that a parameter map survives as child elements of a job node, one element per parameter.
 * Decoding needs a second map of defaults, which tells the type of each parameter and fills in
 * what the XML lacks; elements that the defaults do not name are dropped. The first test runs the
 * full circle through written and parsed text, the second decodes a handwritten job with gaps and
 * unreadable parts.
 */
#include <gtest/gtest.h>

#include "core/doc_node.h"
#include "core/file_system.h"
#include "core/palette.h"
#include "crs/gl_viewpoint.h"
#include "geom/vector.h"
#include "support/test_support.h"
#include "tasks/framework/task_enums.h"
#include "tasks/framework/task_params_xml.h"

TEST(TaskParamsXml, MapRoundTripsThroughJobElements) {
    Palette palette;
    palette.entries.push_back(PaletteEntry{1.0f, 255, 0, 0});
    palette.entries.push_back(PaletteEntry{0.5f, 0, 128, 255});
    ParamMap map;
    // Inserted before a_count on purpose: the elements must come out in name order, not in
    // insertion order.
    map["b_flag"] = Variant(true);
    map["a_count"] = Variant(42u);
    map["ratio"] = Variant(0.1);
    map["keys"] = Variant(std::vector<std::int32_t>{3, 1, 2});
    map["none"] = Variant(std::vector<std::int32_t>());
    map["names"] = Variant(std::vector<std::string>());
    map["point"] = Variant::fromValue(vector3<double>(1, 2, 3.5));
    map["colors"] = Variant::fromValue(palette);
    map["compression"] = Variant::fromValue(ImageCompression{true, false, true, false, 7, 80});

    DocNode job("job");
    encodeTaskParamsXml(job, map);
    ASSERT_EQ(job.childCount(), map.size());
    EXPECT_EQ(job.child(0)->name(), "a_count");
    EXPECT_EQ(job.child(1)->name(), "b_flag");
    // 17 significant digits are enough to read back exactly the same double; a shorter text could
    // break the map comparison below.
    EXPECT_EQ(job.findChild("ratio")->text(), "0.10000000000000001");
    EXPECT_EQ(job.findChild("colors")->findChild("entries")->text(),
              "[{\"1.0\":[255,0,0]},{\"0.5\":[0,128,255]}]");

    // The written list is well-formed XML for an outside reader.
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "jobs") + ".xml";
    testing_support::writeFileBytes(file, writeXml(job));
    if (testing_support::haveTool("xmllint")) {
        const auto lint = testing_support::runCommand("xmllint --noout " + file);
        // An EXPECT lets the test go on to removeFile; an ASSERT would return here and leave the
        // temporary file behind.
        EXPECT_EQ(lint.exit_code, 0) << lint.output;
    }
    filesystem::removeFile(file);

    ParamMap defaults = map;
    // These defaults differ from the written values. The written "names" list is empty, so getting
    // "x" back would mean that an empty element was mistaken for a missing one.
    defaults["keys"] = Variant(std::vector<std::int32_t>{0});
    defaults["names"] = Variant(std::vector<std::string>{"x"});
    const ParamMap back = decodeTaskParamsXml(*parseXml(writeXml(job)), defaults);
    EXPECT_EQ(back, map);
    EXPECT_EQ(back.at("none").count(), 0u);
    EXPECT_EQ(back.at("names").toStringList().size(), 0u);
}

TEST(TaskParamsXml, MissingPartsTakeTheirDefaults) {
    ParamMap defaults;
    defaults["view"] = Variant::fromValue(GLViewpoint());
    defaults["compression"] = Variant::fromValue(ImageCompression());
    defaults["point"] = Variant::fromValue(vector3<double>());
    defaults["colors"] = Variant::fromValue(Palette());
    defaults["count"] = Variant(1);
    const auto job = parseXml(
        "<job><view><angle>45</angle></view><compression/><point>1 x 7</point><unknown>5</unknown>"
        "<colors><entries>[null, {}, {\"2\": [1, 2, 3]}]</entries></colors><count>abc</count></job>");
    const ParamMap read = decodeTaskParamsXml(*job, defaults);
    const auto view = read.at("view").value<GLViewpoint>();
    EXPECT_EQ(view.width, 100);
    EXPECT_EQ(view.mag, 1.0);
    EXPECT_EQ(view.fov, 45.0);
    const auto compression = read.at("compression").value<ImageCompression>();
    EXPECT_EQ(compression.tiff_compression, 5);
    EXPECT_EQ(compression.jpeg_quality, 90);
    // Reading "1 x 7" stops at the x: the 1 is kept, and both later components become 0, even
    // though the last one is a number.
    EXPECT_EQ(read.at("point").value<vector3<double>>(), vector3<double>(1, 0, 0));
    // Entries without a value are skipped.
    const auto palette = read.at("colors").value<Palette>();
    ASSERT_EQ(palette.entries.size(), 1u);
    EXPECT_EQ(palette.entries[0].value, 2.0f);
    EXPECT_EQ(palette.entries[0].blue, 3);
    EXPECT_EQ(read.count("unknown"), 0u);
    // An element that is present but unreadable gives 0; the default of 1 serves only when the
    // element is missing.
    EXPECT_EQ(read.at("count"), Variant(0));
}
