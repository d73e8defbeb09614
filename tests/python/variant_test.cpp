// Variant values to and from Python (kind inference, the bound custom kinds, arrays as tuples) and the
// rules of custom Variant payloads.

#include "python_test_support.h"

#include "document/information.h"
#include "geom/bbox.h"
#include "python/scripting_payloads.h"
#include "python/variant_python.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Stand-ins for a processing parameter enumeration and for asset information rows.
enum class SampleSource : std::int32_t { TiePoints = 0, PointCloud = 1, Model = 2 };
// Not bound to a Python enumeration in these tests, unlike SampleSource, so it shows how an
// unbound enum is treated.
enum class OtherFormat : std::int32_t { None = 0, Some = 5 };

using InfoItem = Information::Item;

// The initialiser of a function-local static runs once per process, so each test can call this
// without binding the enumeration a second time.
void bindSamples() {
    static bool bound = [] {
        bindVariantEnum<SampleSource>("DataSource");
        return true;
    }();
    (void)bound;
}

// Needs a started engine and the interpreter lock held by the caller. On a Python error the
// message is printed, which also clears the error, and the result is a null reference that the
// caller has to check.
python::Ref evaluate(const std::string& expression) {
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // The import is a statement and cannot go through Py_eval_input, so it runs first as file
    // input. Sharing the same dictionary makes the name C visible to the expression.
    python::Ref prelude(PyRun_String("import Corvantis as C", Py_file_input, globals.get(), globals.get()));
    python::Ref value(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
    if (!value)
        PyErr_Print();
    return value;
}

// Takes over the reference it is given, so the new object returned by a conversion can be passed
// straight in. A null object becomes the text "null", and the pending Python error is cleared so
// that it cannot leak into the next call.
std::string repr(PyObject* owned) {
    python::Ref object(owned);
    if (!object) {
        PyErr_Clear();
        return "null";
    }
    python::Ref text(PyObject_Repr(object.get()));
    return pythonString(text.get());
}

// The tag of the Variant made from the expression and the Python form it reads back as, or the error.
std::string roundTrip(const std::string& expression) {
    python::Ref object = evaluate(expression);
    Variant value;
    try {
        variantFromPython(object.get(), value);
    } catch (const python_type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const python_value_error& e) {
        return std::string("ValueError: ") + e.what();
    }
    // Tags of custom kinds are handed out at run time in the order of first use, so a fixed number
    // cannot be expected; the word "custom" takes its place.
    const std::string tag = value.isCustom() ? std::string("custom") : std::to_string(value.type());
    return tag + " " + repr(variantToPython(value));
}

}  // namespace

TEST(VariantPython, KindsInferredFromPythonValues) {
    testEngine();
    bindSamples();
    python::GilLock lock;
    // Each expected text starts with the Variant tag. Integers keep their low 32 bits, so 2**32
    // reads as 0, while 2**100 is refused. In the mixed lists the last element sets the kind: [1,
    // 2.5] becomes doubles, [2.5, 1] becomes integers with 2.5 cut to 2, and [1, 'a'] fails
    // because 1 is not a string. Vectors and matrices of a size without a matching kind give an
    // empty Variant, not an error.
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"True", "1 True"},
        {"1", "7 1"},
        {"1.0", "15 1.0"},
        {"2**32", "7 0"},
        {"2**100", "TypeError: invalid value type"},
        {"'text'", "16 'text'"},
        {"[1, 2.5]", "31 [1.0, 2.5]"},
        {"[2.5, 1]", "23 [2, 1]"},
        {"[]", "24 []"},
        {"['a', 1]", "23 [0, 1]"},
        {"[1, 'a']", "ValueError: value is not a string"},
        {"['a', 'b']", "32 ['a', 'b']"},
        {"(True, False)", "23 [1, 0]"},
        {"[None, object()]", "24 [0, 0]"},
        {"__import__('fractions').Fraction(7, 2)", "7 3"},
        {"{'a': 1}", "TypeError: invalid value type"},
        {"None", "TypeError: invalid value type"},
        {"C.Vector([1, 2, 3, 4, 5])", "0 None"},
        {"C.Matrix([[1, 2, 3], [4, 5, 6]])", "custom Matrix([[1.0, 2.0, 3.0],\n       [4.0, 5.0, 6.0]])"},
        {"C.Matrix([[1, 2], [3, 4]])", "0 None"},
        {"C.ModelData", "custom Corvantis.DataSource.ModelData"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.expression), c.expected) << c.expression;

    // Three components are a size that has a matching kind, so the value becomes a vector3<double>
    // and returns as a Vector with the same numbers.
    python::Ref vector = evaluate("C.Vector([1, 2, 3])");
    Variant value;
    variantFromPython(vector.get(), value);
    EXPECT_EQ(value.value<vector3<double>>(), vector3<double>(1, 2, 3));
    python::Ref back(variantToPython(value));
    ASSERT_TRUE(PyVector::payload(back.get()));
    EXPECT_EQ(PyVector::payload(back.get())->values, (std::vector<double>{1, 2, 3}));
}

TEST(VariantPython, CustomKindsReadBack) {
    testEngine();
    bindSamples();
    python::GilLock lock;
    // An empty box reads back with every minimum at the largest double and every maximum at its negative.
    python::Ref box(variantToPython(Variant::fromValue(bbox3<double>())));
    PyBBox* payload = PyBBox::payload(box.get());
    ASSERT_TRUE(payload);
    const double big = std::numeric_limits<double>::max();
    // Each minimum is larger than its maximum, which no box around a real point can have, so
    // emptiness stays recognisable on the Python side.
    EXPECT_EQ(payload->min, (std::vector<double>{big, big, big}));
    EXPECT_EQ(payload->max, (std::vector<double>{-big, -big, -big}));

    // Round trip of a box through Python.
    Variant back;
    variantFromPython(box.get(), back);
    // The inverted limits survive the trip, so an empty box comes back equal to a default one.
    EXPECT_EQ(back.value<bbox3<double>>(), bbox3<double>());

    EXPECT_EQ(repr(variantToPython(Variant::fromValue(SampleSource::PointCloud))), "Corvantis.DataSource.PointCloudData");
    // No member has the value 17, so the number itself is shown after the enumeration name instead
    // of an error being raised.
    EXPECT_EQ(repr(variantToPython(Variant::fromValue(static_cast<SampleSource>(17)))), "Corvantis.DataSource.17");
    const bool flags[2] = {true, false};
    // Kinds without a Python form read as None, not as an error. That covers bool arrays, palettes
    // and enums that were not bound. A palette can still be made from a Python dictionary when it
    // is the expected kind.
    EXPECT_EQ(repr(variantToPython(Variant(flags, 2))), "None");
    Palette palette;
    palette.entries = {{0.5f, 1, 2, 3}};
    EXPECT_EQ(repr(variantToPython(Variant::fromValue(palette))), "None");
    EXPECT_EQ(repr(variantToPython(Variant::fromValue(OtherFormat::Some))), "None");
    EXPECT_EQ(repr(variantToPython(Variant::fromValue(PairList{{1, 2}}))), "[(1, 2)]");
    EXPECT_EQ(repr(variantToPython(Variant(-5))), "-5");
    // A single unsigned value keeps its full range and does not turn into -1.
    EXPECT_EQ(repr(variantToPython(Variant(4294967295u))), "4294967295");
    // A char is treated as a small number, not as a one-letter string.
    EXPECT_EQ(repr(variantToPython(Variant(static_cast<char>(-3)))), "-3");
    EXPECT_EQ(repr(variantToPython(Variant(half(0.5f)))), "0.5");
    EXPECT_EQ(repr(variantToPython(Variant(std::vector<float>{0.25f, 2.0f}))), "[0.25, 2.0]");
    EXPECT_EQ(repr(variantToPython(Variant(std::vector<std::string>{"a", "b"}))), "['a', 'b']");
    EXPECT_EQ(repr(variantToPython(Variant())), "None");
}

TEST(VariantPython, ExpectedKindsGuideConversion) {
    testEngine();
    bindSamples();
    python::GilLock lock;
    // The expected kind is passed as a sample Variant. This one holds no rows, so only its type
    // can guide the conversion.
    const Variant infoKind = Variant::fromValue(std::vector<InfoItem>());
    // The second part of each tuple decides the row: a string becomes its value, a list becomes
    // its children.
    python::Ref info = evaluate("[('name', 'value'), ('group', [('child', 'x')])]");
    Variant value;
    variantFromPythonAs(info.get(), value, infoKind);
    const auto items = value.value<std::vector<InfoItem>>();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].children, (std::vector<InfoItem>{{"child", "x", {}}}));
    EXPECT_EQ(repr(variantToPython(value)), "[('name', 'value'), ('group', [('child', 'x')])]");
    // A row has to be a pair; a third part is refused.
    python::Ref bad = evaluate("[('name', 'value', 3)]");
    EXPECT_THROW(variantFromPythonAs(bad.get(), value, infoKind), python_type_error);

    // Nesting deeper than the interpreter allows fails cleanly, both ways.
    python::Ref deep = evaluate("(lambda: [x := [('leaf', 'v')]] and [x := [('n', x)] for _ in range(100000)] and x)()");
    // The walrus inside the comprehension assigns the lambda's own x, so each of the 100000 passes
    // wraps the list from the pass before. Building it in a loop keeps the construction itself
    // from recursing.
    ASSERT_TRUE(deep);
    // Caught by hand and not with EXPECT_THROW because the message has to be checked too: it must
    // be the interpreter's recursion error.
    try {
        variantFromPythonAs(deep.get(), value, infoKind);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("maximum recursion depth exceeded"), std::string::npos) << e.what();
    }
    std::vector<InfoItem> nested{{"leaf", "v", {}}};
    // Each pass makes the list so far the children of one new row, giving 3000 levels above the
    // leaf.
    for (int i = 0; i < 3000; ++i)
        nested = {{"n", "", std::move(nested)}};
    // The conversion fails by returning null with a Python error set, and repr turns that into
    // "null" and clears the error.
    EXPECT_EQ(repr(variantToPython(Variant::fromValue(nested))), "null");

    python::Ref colors = evaluate("{0.5: (1, 2, 3)}");
    // Without an expected kind a dictionary is refused as an invalid type; the palette sample is
    // what makes this one acceptable.
    variantFromPythonAs(colors.get(), value, Variant::fromValue(Palette()));
    EXPECT_EQ(value.value<Palette>().entries.size(), 1u);

    python::Ref pairs = evaluate("[(1, 2), (3, 4)]");
    const Variant pairKind = Variant::fromValue(PairList());
    variantFromPythonAs(pairs.get(), value, pairKind);
    EXPECT_EQ(value.value<PairList>(), (PairList{{1, 2}, {3, 4}}));
    // The inner pairs must be tuples. A list of two numbers is rejected even though its contents
    // would fit.
    python::Ref listPair = evaluate("[[1, 2]]");
    EXPECT_THROW(variantFromPythonAs(listPair.get(), value, pairKind), python_type_error);

    python::Ref plain = evaluate("3");
    // An expected double does not force the result: the plain integer 3 still arrives as Int32.
    variantFromPythonAs(plain.get(), value, Variant(1.0));
    EXPECT_EQ(value.type(), Variant::Int32);
}

TEST(VariantPython, ArraysAsTuples) {
    testEngine();
    python::GilLock lock;
    Variant value;
    python::Ref mixed = evaluate("(1, 2.5, 'x')");
    // One float among the elements makes the whole array double, whatever its position. The string
    // cannot be read as a number and becomes 0.0 without an error.
    variantArrayFromPython(mixed.get(), value);
    EXPECT_EQ(value.type(), Variant::DoubleArray);
    EXPECT_EQ(value.toDoubleArray(), (std::vector<double>{1.0, 2.5, 0.0}));
    python::Ref integers = evaluate("[1, -2, 2**40]");
    // Integers are held in 64 bits here, so 2**40 survives, whereas variantFromPython cuts a
    // single integer to 32 bits.
    variantArrayFromPython(integers.get(), value);
    EXPECT_EQ(value.type(), Variant::LongLongArray);
    EXPECT_EQ(repr(variantArrayToTuple(value)), "(1, -2, 1099511627776)");
    python::Ref notSequence = evaluate("5");
    EXPECT_THROW(variantArrayFromPython(notSequence.get(), value), python_type_error);

    const std::uint64_t big[2] = {1, 18446744073709551615ull};
    // Unsigned 64-bit elements are read as signed ones, so the value with all bits set appears as
    // -1.
    EXPECT_EQ(repr(variantArrayToTuple(Variant(big, 2))), "(1, -1)");
    // A single number gives a tuple of one element; a bool or an empty Variant gives None.
    EXPECT_EQ(repr(variantArrayToTuple(Variant(std::uint8_t{200}))), "(200,)");
    EXPECT_EQ(repr(variantArrayToTuple(Variant(std::vector<half>{half(1.5f)}))), "(1.5,)");
    EXPECT_EQ(repr(variantArrayToTuple(Variant(true))), "None");
    EXPECT_EQ(repr(variantArrayToTuple(Variant())), "None");
}

namespace {
// Used in one test only. That test expects consecutive tags, which holds only if both types ask
// for their tag there for the first time and with no other type in between.
struct FreshTypeA {
    int v = 0;
    bool operator==(const FreshTypeA&) const = default;
};
struct FreshTypeB {
    int v = 0;
    bool operator==(const FreshTypeB&) const = default;
};
}  // namespace

TEST(VariantCustomData, TagsAndHolderRules) {
    const std::uint32_t a = Variant::typeTag<FreshTypeA>();
    const std::uint32_t b = Variant::typeTag<FreshTypeB>();
    // Custom tags start above the small numbers of the built-in kinds, such as 7 or 31, so the two
    // ranges cannot meet.
    EXPECT_GE(a, 65536u);
    EXPECT_EQ(b, a + 1);
    // Asking again returns the tag already assigned and does not take a new one.
    EXPECT_EQ(Variant::typeTag<FreshTypeA>(), a);
    EXPECT_EQ(Variant::typeTag<FreshTypeB>(), b);

    // A mismatch reads back as the default, without an error.
    EXPECT_EQ(Variant::fromValue(OtherFormat::Some).value<SampleSource>(), SampleSource::TiePoints);
    EXPECT_EQ(Variant().value<SampleSource>(), SampleSource::TiePoints);

    // NaN is unequal to itself, so even a plain copy compares as different.
    const Variant withNan = Variant::fromValue(vector3<double>(1.0, std::nan(""), 0.0));
    const Variant copy = withNan;
    EXPECT_NE(withNan, copy);
    // 0.0 and -0.0 differ in their bits but compare equal, so payloads are compared by value and
    // not byte by byte.
    EXPECT_EQ(Variant::fromValue(vector3<double>(0.0, 1.0, 2.0)), Variant::fromValue(vector3<double>(-0.0, 1.0, 2.0)));

    using Holder = Variant::CustomDataTyped<bbox2<double>>;
    // A holder may carry no payload. Two such holders are equal, while an empty and a filled one
    // differ.
    Holder empty(nullptr), alsoEmpty(nullptr), full(std::make_unique<bbox2<double>>());
    EXPECT_TRUE(empty.equals(alsoEmpty.data()));
    EXPECT_FALSE(full.equals(empty.data()));
    // Cloning an empty holder does not copy the null: the clone owns a default-constructed box.
    const auto cloned = empty.clone();
    ASSERT_TRUE(cloned->data());
    EXPECT_EQ(*static_cast<const bbox2<double>*>(cloned->data()), bbox2<double>());

    const std::vector<InfoItem> left = {{"a", "1", {{"b", "2", {{"c", "3", {}}}}}}};
    std::vector<InfoItem> right = left;
    EXPECT_EQ(Variant::fromValue(left), Variant::fromValue(right));
    // Only the value three levels down changes, so the inequality below proves that the comparison
    // walks the whole tree. The copy in right is deep, which leaves left as it was.
    right[0].children[0].children[0].value = "4";
    EXPECT_NE(Variant::fromValue(left), Variant::fromValue(right));
}
