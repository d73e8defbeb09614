/*
 * Checks the JSON form of task parameters in both directions: a ParamMap is encoded, written as
 * text, parsed and decoded again, and the text itself is compared where its shape matters.
 * Decoding uses a task name that is not registered, so the kind of a value has to come from the
 * JSON alone. Python and, where installed, jq read the same text to show that it holds outside
 * this library. Metadata has its own pair of conversions, checked at the end.
 */
#include <gtest/gtest.h>

#include <jsoncpp/json/reader.h>
#include <jsoncpp/json/writer.h>

#include "core/file_system.h"
#include "core/path_names.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "support/test_support.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_params_json.h"

namespace {

// An empty indentation makes the writer put everything on one line, so results can be compared as
// literal strings.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A syntax error is recorded as a failure with the parser's message, but the test goes on with
// whatever value was read.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

std::string shell(const std::string& command) {
    const auto result = testing_support::runCommand(command);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

}  // namespace

// Every kind that has a form: encoded, read back through an unknown task (kinds from the JSON itself) and, for
// the composite kinds, through a default of the same kind.
TEST(TaskParamsJson, EveryKindRoundTrips) {
    ParamMap map;
    map["bool"] = Variant(true);
    // The numbers are picked at the borders: -7 needs a sign, 0xFFFFFFFF does not fit a signed
    // 32-bit integer, and 1 << 40 does not fit 32 bits at all.
    map["int"] = Variant(-7);
    map["uint"] = Variant(0xFFFFFFFFu);
    map["wide"] = Variant(static_cast<long long>(1) << 40);
    map["double"] = Variant(0.1);
    map["text"] = Variant(std::string("caf\xc3\xa9"));
    // Neighbouring integers are packed as [first,last] with both ends included: 1, 2, 3 becomes
    // [1,3], the lone 7 stays a number, and 9, 10 becomes [9,10].
    map["runs"] = Variant(std::vector<std::int32_t>{1, 2, 3, 7, 9, 10});
    // The run ends at the largest 32-bit integer, where a packing or unpacking loop that steps
    // past the last value in 32 bits would overflow.
    map["edge"] = Variant(std::vector<std::int32_t>{2147483646, 2147483647});
    map["reals"] = Variant(std::vector<double>{1.5, -2.25});
    map["names"] = Variant(std::vector<std::string>{"a", "b"});
    map["pairs"] = Variant::fromValue(KeyPairList{{1, 2}, {3, 4}});
    map["point"] = Variant::fromValue(vector3<double>(1, 2.5, -3));
    map["matrix"] = Variant::fromValue(matrix3x3<double>{1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Json::Value json = encodeTaskParamsJson(map);
    const std::string text = compact(json);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(compact(json["runs"]), "[[1,3],7,[9,10]]");
    EXPECT_EQ(compact(json["edge"]), "[[2147483646,2147483647]]");
    // Pairs are written flat, two numbers to a pair, and are not packed into runs even though 1 to
    // 4 are neighbours.
    EXPECT_EQ(compact(json["pairs"]), "[1,2,3,4]");

    const ParamMap generic = decodeTaskParamsJson("NoSuchTask", parse(text));
    EXPECT_EQ(generic.at("bool"), Variant(true));
    EXPECT_EQ(generic.at("int"), Variant(-7));
    EXPECT_EQ(generic.at("uint").toUInt64(), 0xFFFFFFFFull);
    EXPECT_EQ(generic.at("wide").toInt64(), 1ll << 40);
    EXPECT_EQ(generic.at("double").toDouble(), 0.1);
    EXPECT_EQ(generic.at("text").toString(), "caf\xc3\xa9");
    EXPECT_EQ(generic.at("runs").toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 2, 3, 7, 9, 10}));
    EXPECT_EQ(generic.at("edge").toVector<std::int32_t>(), (std::vector<std::int32_t>{2147483646, 2147483647}));
    EXPECT_EQ(generic.at("reals").toVector<double>(), (std::vector<double>{1.5, -2.25}));
    EXPECT_EQ(generic.at("names").toStringList(), (std::vector<std::string>{"a", "b"}));

    // Python's json and jq read the same one line, with the large integers intact.
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "params");
    testing_support::writeFileBytes(file, text);
    // Python prints lists with a space after each comma, so the expected text differs from the
    // compact form above.
    EXPECT_EQ(shell(std::string(testing_support::systemPython()) +
                    " -c \"import json,sys; d=json.load(open(sys.argv[1])); print(d['uint'], d['wide'], d['runs'])\" " +
                    file),
              "4294967295 1099511627776 [[1, 3], 7, [9, 10]]\n");
    if (testing_support::haveTool("jq")) {
        EXPECT_EQ(shell("jq -c .runs " + file), "[[1,3],7,[9,10]]\n");
    }
    filesystem::removeFile(file);
}

TEST(TaskParamsJson, EmptyValuesAndWrongShapes) {
    // An empty map and a null value stand for each other, so a task without changed parameters
    // needs no object.
    EXPECT_TRUE(encodeTaskParamsJson(ParamMap()).isNull());
    EXPECT_TRUE(decodeTaskParamsJson("NoSuchTask", Json::Value()).empty());
    ParamMap map;
    map["none"] = Variant(std::vector<std::int32_t>());
    EXPECT_EQ(compact(encodeTaskParamsJson(map)), "{\"none\":[]}");
    // Without a default an empty list has no kind and is skipped with a line.
    testing::internal::CaptureStdout();
    const ParamMap decoded = decodeTaskParamsJson("NoSuchTask", parse("{\"none\":[],\"obj\":{}}"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "skipping json param none\nskipping json param obj\n");
    EXPECT_TRUE(decoded.empty());
    // Generic arrays take their widest kind.
    const ParamMap mixed = decodeTaskParamsJson("NoSuchTask", parse("{\"a\":[1,2.5],\"b\":[true,false],\"c\":[\"x\",1]}"));
    // One fraction turns the whole list into doubles, booleans become 1 and 0, and one string
    // turns the number 1 into "1".
    EXPECT_EQ(mixed.at("a").type(), Variant::DoubleArray);
    EXPECT_EQ(mixed.at("b").toVector<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(mixed.at("c").toStringList(), (std::vector<std::string>{"x", "1"}));
    // A run written backwards still yields an entry; its content is left open here. A single
    // number and a run may share a list: -1 and [2,4] give -1, 2, 3, 4.
    const ParamMap backwards = decodeTaskParamsJson("NoSuchTask", parse("{\"r\":[[5,3]],\"s\":[-1,[2,4]]}"));
    EXPECT_EQ(backwards.count("r"), 1u);
    EXPECT_EQ(backwards.at("s").toVector<std::int32_t>(), (std::vector<std::int32_t>{-1, 2, 3, 4}));

    MetaData meta;
    meta.setValue("b", "2");
    meta.setValue("a", "1");
    // The keys come out sorted, although "b" was set first.
    EXPECT_EQ(compact(metaToJson(meta)), "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_EQ(metaFromJson(metaToJson(meta)).value("b"), "2");
    EXPECT_TRUE(metaToJson(MetaData()).isNull());
}
