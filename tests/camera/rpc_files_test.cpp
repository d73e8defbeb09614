/*
 * Checks the text forms of an RPC model (key-value, RPC00B and DIMAP), the search for such a file
 * beside an image, and the flat metadata array. Small builders turn the shared satellite model
 * into text, the readers turn it back, and the fields are compared exactly where the text loses no
 * digits. GDAL serves as a second, independent reader of the same files. Throughout, a reader that
 * returns false or throws must leave the model it was called on as it was.
 */
#include "camera/rpc_model.h"

#include "rpc_test_model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

using camera_test::gdalTransform;
using camera_test::satelliteModel;
using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

std::string rpcText(const RPCModel& m) {
    std::ostringstream out;
    m.writeRpcText(out);
    return out.str();
}

std::string rpbText(const RPCModel& m) {
    std::ostringstream out;
    m.writeRpb(out);
    return out.str();
}

// Seventeen significant digits bring a double back exactly, which expectSameModel needs because it
// compares without a tolerance.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The rational function model of a DIMAP document, with its 1-based pixel offsets.
std::string dimapXml(const RPCModel& m, const std::string& doctype = std::string(),
                     const std::string& lineScale = std::string()) {
    // The DOCTYPE, if given, has to stand between the XML declaration and the root element.
    // lineScale replaces the number as raw text, so that it can hold an entity reference.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
                      "<Dimap_Document>\n<Rational_Function_Model>\n<Global_RFM>\n<Inverse_Model>\n";
    const char* names[4] = {"SAMP_NUM_COEFF_", "SAMP_DEN_COEFF_", "LINE_NUM_COEFF_", "LINE_DEN_COEFF_"};
    // A rational function holds 40 numbers: the numerator at 0 to 19 and the denominator at 20 to
    // 39. The names and lists run in parallel, so SAMP_DEN_COEFF_1 is sample[20].
    const double* lists[4] = {m.sample.data(), m.sample.data() + 20, m.line.data(), m.line.data() + 20};
    // Element numbers count from 1. The stray LINE_NUM_COEFF_21 added afterwards would land on
    // line[20], the first denominator coefficient, if a reader did not check the range, and the
    // exact comparison would show it.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 20; ++i)
            xml += "<" + std::string(names[k]) + std::to_string(i + 1) + ">" + number(lists[k][i]) + "</" + names[k] +
                   std::to_string(i + 1) + ">\n";
    // Indices outside 1..20 are not coefficients.
    xml += "<LINE_NUM_COEFF_0>5</LINE_NUM_COEFF_0>\n<LINE_NUM_COEFF_21>5</LINE_NUM_COEFF_21>\n";
    // These elements have no counterpart among the fields compared here; a reader has to pass over
    // them without losing its place.
    xml += "<ERR_BIAS_ROW>0.5</ERR_BIAS_ROW>\n</Inverse_Model>\n<RFM_Validity>\n";
    xml += "<Direct_Model_Validity_Domain><FIRST_ROW>1</FIRST_ROW></Direct_Model_Validity_Domain>\n";
    // Longitude belongs to x and latitude to y. The image offsets are written one higher than the
    // model holds them: an offset of 4999.5 becomes SAMP_OFF 5000.5, and the reader has to take
    // the 1 off again.
    const std::pair<const char*, std::string> scalars[] = {
        {"LONG_SCALE", number(m.objectScale.x)},      {"LAT_SCALE", number(m.objectScale.y)},
        {"HEIGHT_SCALE", number(m.objectScale.z)},    {"LONG_OFF", number(m.objectOffset.x)},
        {"LAT_OFF", number(m.objectOffset.y)},        {"HEIGHT_OFF", number(m.objectOffset.z)},
        {"SAMP_SCALE", number(m.imageScale.x)},       {"LINE_SCALE", lineScale.empty() ? number(m.imageScale.y) : lineScale},
        {"SAMP_OFF", number(m.imageOffset.x + 1.0)},  {"LINE_OFF", number(m.imageOffset.y + 1.0)}};
    for (const auto& [name, value] : scalars) xml += "<" + std::string(name) + ">" + value + "</" + name + ">\n";
    return xml + "</RFM_Validity>\n</Global_RFM>\n</Rational_Function_Model>\n</Dimap_Document>\n";
}

// A tiny image will do, as only the RPC file beside it is put to use. Setting ds to None closes
// the dataset, which is what completes the file on disk.
void writeGeoTiff(const std::string& path) {
    testing_support::runPython(
        "from osgeo import gdal\n"
        "ds = gdal.GetDriverByName('GTiff').Create('" + path + "', 16, 12, 1, gdal.GDT_Byte)\n"
        "ds.GetRasterBand(1).Fill(7)\n"
        "ds = None\n",
        {});
}

// Compares field by field, so that a failure names the part that differs. Use it only where the
// text form keeps every digit of the model.
void expectSameModel(const RPCModel& a, const RPCModel& b) {
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.sample, b.sample);
    EXPECT_EQ(a.imageOffset, b.imageOffset);
    EXPECT_EQ(a.imageScale, b.imageScale);
    EXPECT_EQ(a.objectOffset, b.objectOffset);
    EXPECT_EQ(a.objectScale, b.objectScale);
}

TEST(RPCFiles, BesideAGeoTiffTheyAreGdalsModelToo) {
    // A missing tool fails the test instead of skipping it, so the comparison with GDAL cannot
    // silently drop out.
    ASSERT_TRUE(testing_support::haveTool("gdalinfo"));
    TempDir dir;
    const RPCModel model = satelliteModel();
    struct Form {
        std::string image, file, content;
    };
    // Each pair follows a naming rule that both GDAL and loadForImage know. In the last one
    // IMG_ABC_R1C1 turns into RPC_ABC: the prefix changes and the tile suffix goes.
    const Form forms[] = {
        {"keyvalue.tif", "keyvalue_rpc.txt", rpcText(model)},
        {"rpb.tif", "rpb.RPB", rpbText(model)},
        {"IMG_ABC_R1C1.TIF", "RPC_ABC.XML", dimapXml(model)},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        const std::string image = dir.file(form.image);
        writeGeoTiff(image);
        writeFileBytes(dir.file(form.file), form.content);

        RPCModel found;
        ASSERT_TRUE(found.loadForImage(image));
        ASSERT_TRUE(found.isValid());
        EXPECT_EQ(found.line, model.line);
        EXPECT_EQ(found.sample, model.sample);
        EXPECT_EQ(found.imageOffset, model.imageOffset);

        const testing_support::CommandResult info = testing_support::runCommand("gdalinfo '" + image + "' 2>&1");
        ASSERT_EQ(info.exit_code, 0) << info.output;
        EXPECT_NE(info.output.find("RPC Metadata:"), std::string::npos) << info.output;
        // The DIMAP file says 4001, so a match here shows that GDAL takes off the same 1 as
        // readDimapXml.
        EXPECT_NE(info.output.find("LINE_OFF=4000"), std::string::npos) << info.output;

        // GDAL counts pixels from the corner of the first pixel, the model from its centre; RPC_HEIGHT is added
        // to the heights given, 0 here.
        std::vector<vector3<double>> ground, pixels;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // Sixteen points spread over the model: longitudes 30.44 to 30.56 and latitudes
                // 50.16 to 50.235. The pixels run from 600 to 9300 and 300 to 7500, with the half
                // pixel of GDAL's corner origin already added.
                ground.push_back({30.44 + 0.04 * i, 50.16 + 0.025 * j, 0.0});
                pixels.push_back({600.0 + 2900.0 * i + 0.5, 300.0 + 2400.0 * j + 0.5, 0.0});
            }
        // With -i the transform runs from ground to image, without it from image to ground. Each
        // point comes back as three numbers, hence the index 3 * k.
        const std::vector<double> forward = gdalTransform("-rpc -to RPC_HEIGHT=100 -i", image, ground);
        ASSERT_EQ(forward.size(), 3 * ground.size());
        for (std::size_t k = 0; k < ground.size(); ++k) {
            vector2<double> px;
            ASSERT_TRUE(found.project({ground[k].x, ground[k].y, 100.0}, px));
            EXPECT_NEAR(px.x, forward[3 * k] - 0.5, 1e-6) << k;
            EXPECT_NEAR(px.y, forward[3 * k + 1] - 0.5, 1e-6) << k;
        }
        const std::vector<double> backward = gdalTransform("-rpc -to RPC_HEIGHT=100", image, pixels);
        ASSERT_EQ(backward.size(), 3 * pixels.size());
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            // Both inversions stop once within their pixel thresholds; compared where that is measured.
            vector3<double> ours(0.0, 0.0, 100.0);
            // The height in ours.z is an input and has to be the 100 that GDAL gets through
            // RPC_HEIGHT; unproject solves for longitude and latitude at that height.
            ASSERT_TRUE(found.unproject({pixels[k].x - 0.5, pixels[k].y - 0.5}, ours));
            vector2<double> a, b;
            // Both ground points go through the same forward model, so their distance comes out in
            // pixels, the unit in which the inversions stop.
            found.project(ours, a);
            found.project({backward[3 * k], backward[3 * k + 1], 100.0}, b);
            EXPECT_LT((a - b).norm(), 0.1) << k;
        }
    }
}

TEST(RPCFiles, KeyValueForm) {
    RPCModel model = satelliteModel();
    // This latitude has more than six significant digits. Offsets are written with six, so
    // 48.8566123 returns as 48.8566, whereas the coefficients carry seventeen and return exactly.
    model.setObjectOffset({30.5, 48.8566123, 200.0});
    const std::string text = rpcText(model);
    // The first line is exactly 22 characters long, newline included.
    EXPECT_EQ(text.substr(0, 22), "LINE_OFF: 4000 pixels\n");
    EXPECT_NE(text.find("LAT_OFF: 48.8566 degrees\n"), std::string::npos);
    EXPECT_NE(text.find("\nHEIGHT_SCALE: 500 meters\nLINE_NUM_COEFF_1: 3.0999999999999999e-03\n"), std::string::npos);
    EXPECT_NE(text.find("\nSAMP_DEN_COEFF_20: 0.0000000000000000e+00\n"), std::string::npos);

    RPCModel back;
    std::istringstream in(text);
    ASSERT_TRUE(back.readRpcText(in));
    EXPECT_EQ(back.line, model.line);
    EXPECT_EQ(back.sample, model.sample);
    EXPECT_EQ(back.objectOffset.y, 48.8566);

    // A signed, zero-padded value with a unit and a carriage return; a key with a space before the colon is
    // another key.
    RPCModel m;
    // "+012345.50 pixels" has to read as 12345.5, not as an octal number or a failure. Coefficient
    // keys count from 1, so LINE_NUM_COEFF_2 is line[1]; the line without a colon is skipped.
    std::istringstream lines("LINE_OFF: +012345.50 pixels\r\nSAMP_OFF : 77\nLINE_SCALE: 10\nLAT_SCALE: 1\n"
                             "LINE_NUM_COEFF_2: 0.5\nLINE_NUM_COEFF_21: 9\nnonsense\n");
    // One image scale and one object scale are enough for reading to succeed. That says nothing
    // about a usable model, so callers have to ask isValid as well.
    ASSERT_TRUE(m.readRpcText(lines));
    EXPECT_EQ(m.imageOffset.y, 12345.5);
    EXPECT_EQ(m.imageOffset.x, 0.0);
    EXPECT_EQ(m.line[1], 0.5);
    EXPECT_FALSE(m.isValid());
}

TEST(RPCFiles, Rpc00bForm) {
    const RPCModel model = satelliteModel();
    const std::string text = rpbText(model);
    const std::string head = "satId = \"\";\nbandId = \"\";\nSpecId = \"RPC00B\";\nBEGIN_GROUP = IMAGE\n\terrBias = 0;\n"
                             "\terrRand = 0;\n\tlineOffset = 4000;\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("\tlineNumCoef = (\n\t\t\t3.0999999999999999e-03,\n\t\t\t-1.2000000000000000e-02,\n"),
              std::string::npos);
    // The last 50 characters: the closing parenthesis follows the final coefficient directly, and
    // the text ends at "END;" without a newline.
    EXPECT_EQ(text.substr(text.size() - 50), "\t\t\t0.0000000000000000e+00);\nEND_GROUP = IMAGE\nEND;");
    RPCModel back;
    std::istringstream in(text);
    ASSERT_TRUE(back.readRpb(in));
    expectSameModel(back, model);

    // Lists of 19 and 21 values stay zero; a group line is dropped whatever follows on it; a list may spread
    // over lines in any way.
    std::string list19 = "(", list21 = "(";
    for (int i = 0; i < 19; ++i) list19 += (i ? "," : "") + std::to_string(i + 1);
    for (int i = 0; i < 21; ++i) list21 += (i ? "," : "") + std::to_string(i + 1);
    // The lineScale on the BEGIN_GROUP line and the sampScale on the END_GROUP line must vanish,
    // leaving 10 and 0. latScale is there because a file without any object scale would be
    // refused.
    const std::string odd = "BEGIN_GROUP = IMAGE lineScale = 5;\n\tlineScale = 10;\n latScale = 0.5;\n"
                            "lineNumCoef = " + list19 + ");\nsampNumCoef = " + list21 + ");\n"
                            "lineDenCoef = (1,\n2,3,4,5,6,7,8,9,10,\n11,12,13,14,15,16,17,18,19,\n20);\n"
                            "END_GROUP = IMAGE sampScale = 3;\nEND;";
    RPCModel m;
    std::istringstream oddIn(odd);
    ASSERT_TRUE(m.readRpb(oddIn));
    EXPECT_EQ(m.imageScale.y, 10.0);
    EXPECT_EQ(m.imageScale.x, 0.0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(m.line[i], 0.0);
        EXPECT_EQ(m.sample[i], 0.0);
        // The denominator list 1 to 20 fills the second half of the array, so line[20] is 1 and
        // line[39] is 20.
        EXPECT_EQ(m.line[20 + i], i + 1.0);
    }
}

TEST(RPCFiles, DimapRationalFunctionModel) {
    TempDir dir;
    RPCModel model = satelliteModel();
    // Half-pixel offsets make the file hold 5000.5 and 3000.5, so the shift by 1 is tested on
    // values that are not whole numbers.
    model.setImageOffset({4999.5, 2999.5});
    writeFileBytes(dir.file("rpc.xml"), dimapXml(model));
    RPCModel m;
    ASSERT_TRUE(m.readDimapXml(dir.file("rpc.xml")));
    expectSameModel(m, model);

    // The older name of the coefficient element serves as well.
    std::string older = dimapXml(model);
    for (const char* tag : {"<Inverse_Model>", "</Inverse_Model>"}) {
        const std::size_t at = older.find(tag);
        // The character after "<" tells the closing tag from the opening one. Should dimapXml stop
        // writing these tags, find gives npos and replace throws, so the test cannot pass on an
        // unchanged document.
        older.replace(at, std::string(tag).size(),
                      tag[1] == '/' ? "</GroundtoImage_Values>" : "<GroundtoImage_Values>");
    }
    writeFileBytes(dir.file("older.xml"), older);
    RPCModel o;
    ASSERT_TRUE(o.readDimapXml(dir.file("older.xml")));
    expectSameModel(o, model);
}

TEST(RPCFiles, BadFilesAreRefusedAndLeaveTheModel) {
    TempDir dir;
    const RPCModel before = satelliteModel();
    struct Case {
        const char* what;
        std::string text;
        int form;  // 0 key-value, 1 RPC00B, 2 DIMAP
    };
    // The 15 is the length of "</RFM_Validity>", so the erase removes the element together with
    // both of its tags.
    std::string noValidity = dimapXml(before);
    noValidity.erase(noValidity.find("<RFM_Validity>"), noValidity.find("</RFM_Validity>") + 15 -
                                                            noValidity.find("<RFM_Validity>"));
    // A DOCTYPE that would pull a local file into the line scale.
    writeFileBytes(dir.file("secret.txt"), "4000");
    const std::string entity = "<!DOCTYPE Dimap_Document [<!ENTITY scale SYSTEM \"file://" + dir.file("secret.txt") +
                               "\">]>\n";
    // Apart from the DOCTYPE and the reference in LINE_SCALE this is the same document as a good
    // one, so the refusal can only come from those two.
    const std::string noSamplePart = dimapXml(before, entity, "&scale;");
    // Reading needs a usable image scale and a usable object scale. The cases with nan and inf
    // therefore supply a good latitude scale, so that the refusal rests on the image scales alone.
    const Case cases[] = {
        {"no scales", "LINE_OFF: 5\nLINE_NUM_COEFF_1: 1\n", 0},
        {"no object scale", "LINE_SCALE: 5\nSAMP_SCALE: 5\n", 0},
        {"unreadable scales", "LINE_SCALE: nan\nSAMP_SCALE: inf\nLAT_SCALE: 1\n", 0},
        {"rpb without scales", "lineOffset = 4;\nlineNumCoef = (1,2);\nEND;", 1},
        {"rpb nan scales", "lineScale = NaN;\nsampScale = nan;\nlatScale = 1;\nEND;", 1},
        {"wrong root", "<?xml version=\"1.0\"?><Dimap><Rational_Function_Model/></Dimap>", 2},
        {"no global model", "<?xml version=\"1.0\"?><Dimap_Document><Rational_Function_Model/></Dimap_Document>", 2},
        {"no validity", noValidity, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a full model reveals a reader that stores fields before it knows that the
        // whole file is good.
        RPCModel m = before;
        std::istringstream in(c.text);
        // It starts as true, so a case with an unknown form number fails the check below instead
        // of passing untested.
        bool read = true;
        if (c.form == 0) read = m.readRpcText(in);
        if (c.form == 1) read = m.readRpb(in);
        if (c.form == 2) {
            writeFileBytes(dir.file("bad.xml"), c.text);
            read = m.readDimapXml(dir.file("bad.xml"));
        }
        EXPECT_FALSE(read);
        expectSameModel(m, before);
    }

    // A document that declares entities is refused before anything is expanded or read from outside.
    writeFileBytes(dir.file("entity.xml"), noSamplePart);
    RPCModel e = before;
    EXPECT_THROW(e.readDimapXml(dir.file("entity.xml")), std::runtime_error);
    expectSameModel(e, before);

    // Ill-formed XML throws, while the well-formed but unsuitable documents in the table return
    // false. Callers have to be ready for both.
    writeFileBytes(dir.file("broken.xml"), "<Dimap_Document><Rational_Function_Model>");
    RPCModel b;
    EXPECT_THROW(b.readDimapXml(dir.file("broken.xml")), std::runtime_error);
}

TEST(RPCFiles, CandidatesBesideAnImage) {
    TempDir dir;
    const RPCModel model = satelliteModel();
    // The two models differ only in their image offset, which tells which file was loaded.
    RPCModel other = model;
    other.setImageOffset({1.0, 2.0});

    // The key-value file wins; with all scales zero, or with scales but no coefficients, the RPC00B file serves.
    writeFileBytes(dir.file("x.tif"), "");
    writeFileBytes(dir.file("x.rpb"), rpbText(other));
    writeFileBytes(dir.file("x_rpc.txt"), rpcText(model));
    RPCModel m;
    ASSERT_TRUE(m.loadForImage(dir.file("x.tif")));
    EXPECT_EQ(m.imageOffset, model.imageOffset);
    // The second text has one image and one object scale, which readRpcText accepts. Passing it
    // over therefore takes the validity check on top of the return value.
    for (const std::string& shadow : {std::string("LINE_OFF: 3\n"), std::string("LINE_SCALE: 3\nLAT_SCALE: 1\n")}) {
        writeFileBytes(dir.file("x_rpc.txt"), shadow);
        RPCModel s;
        ASSERT_TRUE(s.loadForImage(dir.file("x.tif"))) << shadow;
        EXPECT_EQ(s.imageOffset, other.imageOffset) << shadow;
        EXPECT_TRUE(s.isValid());
    }

    // Upper-case name parts in the second pass; the image's own name keeps its case.
    struct Case {
        std::string image, candidate;
        bool found;
    };
    // The table relies on a file system that distinguishes case. "MIXED2.RPB" is not found because
    // the image's own stem is never upper-cased; an empty name between the underscores or a tile
    // other than r1c1 finds nothing either.
    const Case cases[] = {
        {"Upper.tif", "Upper_RPC.TXT", true},    {"Mixed.tif", "Mixed.RPB", true},
        {"mixed2.tif", "MIXED2.RPB", false},     {"IMG_ABC_R1C1.TIF", "rpc_ABC.xml", true},
        {"IMG_DEF_R1C1.TIF", "RPC_DEF.XML", true}, {"img_a_r1c1.tif", "rpc_a.xml", true},
        {"img__r1c1.tif", "rpc_.xml", false},    {"img_b_r2c1.tif", "rpc_b.xml", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // A fresh directory for each case keeps the candidates of earlier cases out of the search.
        TempDir d;
        writeFileBytes(d.file(c.image), "");
        const bool xml = c.candidate.find(".xml") != std::string::npos || c.candidate.find(".XML") != std::string::npos;
        const bool rpb = c.candidate.find(".RPB") != std::string::npos;
        writeFileBytes(d.file(c.candidate), xml ? dimapXml(model) : rpb ? rpbText(model) : rpcText(model));
        // The model starts with the other offset, so an unsuccessful search must leave exactly
        // that offset behind.
        RPCModel r = other;
        EXPECT_EQ(r.loadForImage(d.file(c.image)), c.found);
        EXPECT_EQ(r.imageOffset, c.found ? model.imageOffset : other.imageOffset);
    }

    // A candidate that throws is passed over.
    TempDir t;
    // The broken lower-case file is met in the first pass; the search has to survive its exception
    // and reach the upper-case file in the second.
    writeFileBytes(t.file("IMG_Q_R1C1.tif"), "");
    writeFileBytes(t.file("rpc_Q.xml"), "<Dimap_Document>");
    writeFileBytes(t.file("RPC_Q.XML"), dimapXml(model));
    RPCModel q;
    EXPECT_TRUE(q.loadForImage(t.file("IMG_Q_R1C1.tif")));
    EXPECT_EQ(q.line, model.line);
}

TEST(RPCFiles, MetadataArray) {
    const RPCModel model = satelliteModel();
    // The two old values must be replaced, not appended to, or the size would be 94. The 92 are
    // two zeros, ten offsets and scales, 40 line coefficients from index 12 and 40 sample
    // coefficients from index 52.
    std::vector<double> values = {1.0, 2.0};
    model.toArray(values);
    ASSERT_EQ(values.size(), 92u);
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(values[1], 0.0);
    EXPECT_EQ(values[2], model.imageOffset.y);
    EXPECT_EQ(values[10], model.objectScale.x);
    EXPECT_EQ(values[12], model.line[0]);
    EXPECT_EQ(values[91], model.sample[39]);
    RPCModel back;
    ASSERT_TRUE(back.setFromArray(values));
    EXPECT_EQ(back, model);
}

}  // namespace
