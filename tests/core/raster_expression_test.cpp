/*
 * Checks band expressions from text to number: the text is parsed into postfix tokens, a program
 * is built from those tokens and a band count, and the program is evaluated on the band values of
 * one pixel. Small tables pin down which texts are accepted and what the operators yield, then a
 * set of formulas is compared with numpy for each pixel type. The pixel pointer carries no length,
 * so the band count must not exceed the values behind it.
 */
#include "core/raster_expression.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Parses, binds to `bands` bands and evaluates on double band values; NaN marks an invalid text.
double eval(const std::string& text, const std::vector<double>& values = {}) {
    std::vector<ExpressionToken> postfix;
    if (!parseExpression(text, postfix)) return std::numeric_limits<double>::quiet_NaN();
    ExpressionProgram program(postfix, values.size());
    return program.evaluate<double>(values.data());
}

bool valid(const std::string& text) {
    std::vector<ExpressionToken> postfix;
    return parseExpression(text, postfix);
}

}  // namespace

TEST(RasterExpression, ValidityFollowsTheGrammar) {
    struct Case {
        const char* text;
        bool ok;
    };
    // A minus sign may stand at the start, after an opening parenthesis or after a binary
    // operator, but not straight after another minus or a function name: 2 * -3 and sin(-b1)
    // parse, --2 and sin -b1 do not. Band numbers start at 1.
    const Case cases[] = {
        {"", false},        {"   ", false},        {"B1", true},          {"b1", true},      {"(b1", false},
        {"b1)", false},     {"(1 2", false},       {"1 2", false},        {"1 # 2", false},  {"5 % 2", false},
        {"b", false},       {"b0", false},         {"bx", false},         {"b1.5", false},   {"x", true},
        {"--2", false},     {"sin cos 1", false},  {"sin -b1", false},    {"-(-2)", true},   {"sin(cos(1))", true},
        {"sin(-b1)", true}, {"sin b1", true},      {"2 * -3", true},      {"()", false},     {"+", false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.ok) << c.text;
}

TEST(RasterExpression, ValuesOfOperatorsAndNumbers) {
    // Powers group from the left, (2^3)^2 = 64 rather than 2^9 = 512, and a leading minus binds
    // tighter than a power, so -2^2 is (-2)^2 = 4.
    EXPECT_DOUBLE_EQ(eval("2^3^2"), 64.0);
    EXPECT_DOUBLE_EQ(eval("-2^2"), 4.0);
    EXPECT_DOUBLE_EQ(eval("2 * -3"), -6.0);
    EXPECT_DOUBLE_EQ(eval("2^-1"), 0.5);
    EXPECT_DOUBLE_EQ(eval("x"), 0.0);
    EXPECT_DOUBLE_EQ(eval("1.5.2"), 1.5);
    EXPECT_DOUBLE_EQ(eval("1e3"), 1000.0);
    // A signed exponent belongs to its number.
    EXPECT_DOUBLE_EQ(eval("1e-5"), 1e-5);
    EXPECT_DOUBLE_EQ(eval("2E+2-1"), 199.0);
    EXPECT_DOUBLE_EQ(eval("1 - 5"), -4.0);
    EXPECT_EQ(eval("1/0"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(eval("log(0)"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(eval("sqrt(-1)")));
    // Bands past the image's count read as 0.
    EXPECT_DOUBLE_EQ(eval("b4", {1, 2, 3}), 0.0);
    EXPECT_DOUBLE_EQ(eval("b4+b1", {7, 2, 3}), 7.0);
    EXPECT_DOUBLE_EQ(eval("(b2-b1)/(b2+b1)", {0.2, 0.6}), 0.5);
}

TEST(RasterExpression, NormalisedDifferenceOnIntegerAndHalfPixels) {
    std::vector<ExpressionToken> postfix;
    ASSERT_TRUE(parseExpression("(B2-B1)/(B2+B1)", postfix));
    ExpressionProgram program(postfix, 2);
    // The difference is 200 and the sum 400; integer division would give 0, so the arithmetic has
    // to leave the pixel type.
    const uint16_t u16[] = {100, 300};
    const half f16[] = {half(100.0f), half(300.0f)};
    EXPECT_DOUBLE_EQ(program.evaluate(u16), 0.5);
    EXPECT_DOUBLE_EQ(program.evaluate(f16), 0.5);
    // An empty program gives 0.
    ExpressionProgram empty;
    EXPECT_EQ(empty.evaluate(u16), 0.0);
}

TEST(RasterExpression, HugeExpressionsParseWithoutRecursion) {
    std::string text = "b1";
    for (int i = 0; i < 50000; ++i) text += "+1";
    EXPECT_DOUBLE_EQ(eval(text, {1}), 50001.0);
    // None of these parentheses is closed, so the parser must take in 100000 open levels and then
    // refuse the text without exhausting the call stack.
    std::string nested(100000, '(');
    EXPECT_FALSE(valid(nested));
}

namespace {

template <class T> std::vector<double> evaluateAll(const std::vector<std::string>& texts, const std::vector<T>& px) {
    std::vector<double> out;
    // Results go out formula by formula, with all pixels of one formula together, the same order
    // in which the numpy script extends its list.
    for (const std::string& t : texts) {
        std::vector<ExpressionToken> postfix;
        EXPECT_TRUE(parseExpression(t, postfix)) << t;
        ExpressionProgram program(postfix, 3);
        for (std::size_t i = 0; i + 3 <= px.size(); i += 3) out.push_back(program.evaluate(px.data() + i));
    }
    return out;
}

}  // namespace

TEST(RasterExpression, TableMatchesNumpyOnEveryElementType) {
    const std::vector<std::string> texts = {"(b2-b1)/(b2+b1+1)", "b1*b2-b3/4", "sqrt(b1*b1+b2*b2)", "-b3^2+2*b1",
                                            "exp(b1/100)-log(b2+1)", "atan(b1)+cos b2", "b3-(b2-b1)*0.5"};
    // Python applies ** before a leading minus, so the fourth formula needs (-b3)**2 to match
    // -b3^2 here.
    const std::vector<std::string> numpy = {"(b2-b1)/(b2+b1+1)", "b1*b2-b3/4", "np.sqrt(b1*b1+b2*b2)",
                                            "(-b3)**2+2*b1", "np.exp(b1/100)-np.log(b2+1)", "np.arctan(b1)+np.cos(b2)",
                                            "b3-(b2-b1)*0.5"};
    std::mt19937 rng(7);
    // Samples from 0 to 100 fit int8 and are exact in half, so each type starts from the same
    // numbers, while products up to 100 * 100 would overflow 8-bit arithmetic.
    std::uniform_int_distribution<int> d(0, 100);
    std::vector<double> values(30);
    for (double& v : values) v = d(rng);
    std::string script = "import numpy as np\nv = np.array(data).reshape(-1, 3)\nb1, b2, b3 = v[:,0], v[:,1], v[:,2]\n";
    for (const std::string& e : numpy) script += "out.extend((" + e + ").tolist())\n";
    const std::vector<double> expected = testing_support::runPython(script, values);

    const auto check = [&](auto tag, const char* name) {
        using T = decltype(tag);
        std::vector<T> px;
        for (double v : values) px.push_back(T(v));
        const std::vector<double> got = evaluateAll(texts, px);
        ASSERT_EQ(got.size(), expected.size());
        // The tolerance is absolute up to 1 and relative above it: an expected 10000 allows 1e-5.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-9 * std::max(1.0, std::abs(expected[i]))) << name << " " << i;
    };
    check(int8_t{}, "int8");
    check(uint8_t{}, "uint8");
    check(int16_t{}, "int16");
    check(uint16_t{}, "uint16");
    check(half{}, "float16");
    check(int32_t{}, "int32");
    check(uint32_t{}, "uint32");
    check(float{}, "float32");
    check(int64_t{}, "int64");
    check(uint64_t{}, "uint64");
    check(double{}, "float64");
}
