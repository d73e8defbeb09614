// Argument, number, tuple and sequence converters: what each target accepts from Python, and the message of
// each refusal.

#include "python_test_support.h"

#include "python/python_converters.h"
#include "python/python_matrix.h"
#include "document/shape.h"
#include "python/scripting_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// The value of a Python expression, with Corvantis imported as C.
python::Ref evaluate(const std::string& expression) {
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    python::Ref prelude(PyRun_String("import Corvantis as C", Py_file_input, globals.get(), globals.get()));
    python::Ref value(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
    if (!value) {
        PyErr_Print();
        ADD_FAILURE() << "bad expression " << expression;
    }
    return value;
}

std::string text(std::int32_t v) { return std::to_string(v); }
std::string text(std::uint32_t v) { return std::to_string(v); }
std::string text(std::uint64_t v) { return std::to_string(v); }
std::string text(std::uint8_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(const std::string& v) { return "'" + v + "'"; }
std::string text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}
std::string text(float v) { return text(static_cast<double>(v)); }
std::string text(const std::pair<std::uint32_t, std::uint32_t>& p) {
    return "(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
}
template <class T, size_t N>
std::string text(const std::array<T, N>& v) {
    std::string s;
    for (size_t i = 0; i < N; ++i)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}
template <class T>
std::string text(const std::vector<T>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + text(v[i]);
    return s + "]";
}
template <class T>
std::string text(const std::set<T>& v) {
    return text(std::vector<T>(v.begin(), v.end()));
}
std::string text(const vector2<double>& v) { return text(v.x) + "," + text(v.y); }
std::string text(const vector3<double>& v) { return text(v.x) + "," + text(v.y) + "," + text(v.z); }
std::string text(const matrix3x3<double>& m) { return text(std::vector<double>(m.m, m.m + 9)); }
std::string text(const matrix4x4<double>& m) { return text(std::vector<double>(m.m, m.m + 16)); }
std::string text(const Palette& p) {
    std::string s;
    for (const auto& e : p.entries)
        s += text(e.value) + ":" + std::to_string(e.red) + "/" + std::to_string(e.green) + "/" +
             std::to_string(e.blue) + ";";
    return s;
}

// "value" or "TypeError: message" / "ValueError: message" for the conversion of the expression.
template <class T, class Convert>
std::string outcome(const std::string& expression, Convert convert) {
    testEngine();
    python::GilLock lock;
    python::Ref object = evaluate(expression);
    if (!object)
        return "bad expression";
    try {
        T value{};
        convert(object.get(), value);
        return text(value);
    } catch (const python_type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const python_value_error& e) {
        return std::string("ValueError: ") + e.what();
    }
}

template <class T>
std::string argument(const std::string& expression) {
    return outcome<T>(expression, [](PyObject* o, T& v) { fromPython(o, v); });
}

template <class T>
std::string element(const std::string& expression) {
    return outcome<T>(expression, [](PyObject* o, T& v) { numberFromPython(o, v); });
}

struct Case {
    std::string expression;
    std::string expected;
};

}  // namespace

TEST(Converters, ArgumentNumbersAndStrings) {
    const struct {
        std::string (*convert)(const std::string&);
        Case c;
    } cases[] = {
        {argument<std::int32_t>, {"True", "1"}},
        {argument<std::int32_t>, {"1.5", "TypeError: integer value expected"}},
        {argument<std::int32_t>, {"C.PointCloudData", "1"}},
        {argument<std::int32_t>, {"2**100", "TypeError: integer value expected"}},
        {argument<std::int32_t>, {"2**32 + 5", "5"}},
        {argument<std::int32_t>, {"-1", "-1"}},
        {argument<double>, {"2", "2"}},
        {argument<double>, {"-1.0", "-1"}},
        {argument<double>, {"'1.0'", "TypeError: floating point value expected"}},
        {argument<float>, {"None", "TypeError: floating point value expected"}},
        {argument<bool>, {"2**32", "false"}},
        {argument<bool>, {"2**32 + 1", "true"}},
        {argument<bool>, {"'yes'", "TypeError: boolean value expected"}},
        {argument<std::uint32_t>, {"-1", "4294967295"}},
        {argument<std::uint32_t>, {"1.0", "ValueError: value is not a number"}},
        {argument<std::uint64_t>, {"2**63 - 1", "9223372036854775807"}},
        {argument<std::uint64_t>, {"2**63", "ValueError: value is not a number"}},
        {argument<std::uint64_t>, {"-1", "18446744073709551615"}},
        {argument<std::string>, {"'héllo'", "'héllo'"}},
        {argument<std::string>, {"'a\\0b'", "'a'"}},
        {argument<std::string>, {"b'ab'", "ValueError: value is not a string"}},
        {argument<std::string>, {"'\\ud800'", "ValueError: value is not a string"}},
        {argument<std::string>, {"7", "ValueError: value is not a string"}},
        {element<std::uint8_t>, {"300", "44"}},
        {element<std::int32_t>, {"2.5", "ValueError: value is not a number"}},
        {element<std::int32_t>, {"True", "1"}},
        {element<double>, {"'x'", "ValueError: value is not a number"}},
        {element<float>, {"C.ModelData", "2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.convert(c.c.expression), c.c.expected) << c.c.expression;
}

TEST(Converters, VectorsMatricesAndColours) {
    const struct {
        std::string (*convert)(const std::string&);
        Case c;
    } cases[] = {
        {argument<vector2<double>>, {"(1, 2)", "1,2"}},
        {argument<vector2<double>>, {"C.Vector([1, 2, 3])", "TypeError: expected 2 component vector"}},
        {argument<vector2<double>>, {"'12'", "ValueError: value is not a number"}},
        {argument<vector2<double>>, {"5", "TypeError: object is not a sequence"}},
        {argument<vector3<double>>, {"C.Vector([1, 2, 3])", "1,2,3"}},
        {argument<vector3<double>>, {"[0.5] * 10**7", "TypeError: expected 3 component vector"}},
        {argument<vector3<double>>, {"[1, 2, 'x', 4]", "ValueError: value is not a number"}},
        {argument<std::vector<double>>, {"C.Vector([1, 2, 3, 4, 5])", "[1,2,3,4,5]"}},
        {argument<std::vector<double>>, {"(x / 2 for x in range(3))", "[0,0.5,1]"}},
        {argument<matrix3x3<double>>, {"[[1, 2, 3], [4, 5, 6], [7, 8, 9]]", "[1,2,3,4,5,6,7,8,9]"}},
        {argument<matrix3x3<double>>, {"C.Matrix([[1, 2, 3], [4, 5, 6], [7, 8, 9]])", "[1,2,3,4,5,6,7,8,9]"}},
        {argument<matrix4x4<double>>, {"[[1, 2, 3], [4, 5, 6], [7, 8, 9]]", "TypeError: expected 4x4 matrix"}},
        {argument<matrix3x3<double>>, {"C.Matrix([[1, 2], [3, 4]])", "TypeError: expected 3x3 matrix"}},
        {argument<matrix3x3<double>>, {"[[1, 2, 3], [4, 5, 6], [7, 8]]", "TypeError: expected 3x3 matrix"}},
        {argument<RgbColor>, {"(300, 0, 0)", "44,0,0"}},
        {argument<RgbColor>, {"(1, 2)", "TypeError: invalid value type"}},
        {argument<RgbColor>, {"(1, 2.5, 3)", "ValueError: value is not a number"}},
        {argument<RgbaColor>, {"(1, 2, 3)", "1,2,3,255"}},
        {argument<RgbaColor>, {"[1, 2, 3, 4]", "1,2,3,4"}},
        {argument<RgbaColor>, {"None", "TypeError: object is not a sequence"}},
        {argument<Palette>, {"{0.5: (1, 2, 3), 1: (4, 5, 300)}", "0.5:1/2/3;1:4/5/44;"}},
        {argument<Palette>, {"{0.5: [1, 2, 3]}", "TypeError: value is not a tuple"}},
        {argument<Palette>, {"{0.5: (1, 2)}", "TypeError: tuple must contain 3 values"}},
        {argument<Palette>, {"{'a': (1, 2, 3)}", "TypeError: floating point value expected"}},
        {argument<Palette>, {"{1: (1, 2.5, 3)}", "ValueError: value is not a number"}},
        {argument<Palette>, {"[(1, 2, 3)]", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.convert(c.c.expression), c.c.expected) << c.c.expression;
}

TEST(Converters, SequencesAndPairs) {
    const struct {
        std::string (*convert)(const std::string&);
        Case c;
    } cases[] = {
        {argument<std::pair<std::uint32_t, std::uint32_t>>, {"(3, 4)", "(3,4)"}},
        {argument<std::pair<std::uint32_t, std::uint32_t>>, {"[3, 4]", "TypeError: value is not a tuple"}},
        {argument<std::pair<std::uint32_t, std::uint32_t>>, {"(3, 4, 5)", "TypeError: value is not a tuple"}},
        {argument<std::pair<std::uint32_t, std::uint32_t>>, {"(3, 'x')", "ValueError: value is not a number"}},
        {argument<std::vector<std::pair<std::uint32_t, std::uint32_t>>>, {"[(1, 2), (3, 4)]", "[(1,2),(3,4)]"}},
        {argument<std::vector<std::int32_t>>, {"{3: 'a', 1: 'b'}", "[3,1]"}},
        {argument<std::vector<std::int32_t>>, {"(i * i for i in range(4))", "[0,1,4,9]"}},
        {argument<std::vector<std::int32_t>>, {"[]", "[]"}},
        {argument<std::vector<std::int32_t>>, {"[1, 2.5]", "ValueError: value is not a number"}},
        {argument<std::vector<std::int32_t>>, {"7", "TypeError: object is not a sequence"}},
        {argument<std::vector<std::uint8_t>>, {"b'\\x01\\xff'", "[1,255]"}},
        {argument<std::vector<std::string>>, {"'ab'", "['a','b']"}},
        {argument<std::vector<std::string>>, {"['x', 1]", "ValueError: value is not a string"}},
        {argument<std::vector<std::vector<double>>>, {"[C.Vector([1, 2]), (3,)]", "[[1,2],[3]]"}},
        {argument<std::set<std::int32_t>>, {"[3, 1, 3, -2]", "[-2,1,3]"}},
        {argument<std::set<std::uint32_t>>, {"(5, 'x')", "ValueError: value is not a number"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.convert(c.c.expression), c.c.expected) << c.c.expression;
}

TEST(Converters, DocumentObjectsNeedAnObjectBehindThem) {
    testEngine();
    python::GilLock lock;
    python::Ref none = python::Ref::borrow(Py_None);
    python::Ref emptyCamera(PythonClass<PyCamera>::wrap(std::make_unique<PyCamera>()));
    for (PyObject* object : {none.get(), emptyCamera.get()}) {
        std::shared_ptr<Camera> camera;
        try {
            fromPython(object, camera);
            ADD_FAILURE() << "accepted";
        } catch (const python_value_error& e) {
            EXPECT_STREQ(e.what(), "value is not a Camera object");
        }
    }
    std::vector<std::shared_ptr<Chunk>> chunks;
    python::Ref list(Py_BuildValue("[O]", emptyCamera.get()));
    EXPECT_THROW(fromPython(list.get(), chunks), python_value_error);

    OrthoProjection projection;
    python::Ref crs(PythonClass<PyCoordinateSystem>::wrap(std::make_unique<PyCoordinateSystem>(CoordinateSystem("LOCAL"))));
    fromPython(crs.get(), projection);
    EXPECT_TRUE(projection.crs.isValid());
    EXPECT_EQ(projection.matrix, matrix4x4<double>::identity());
    EXPECT_THROW(fromPython(none.get(), projection), python_type_error);
}

TEST(Converters, KeySetsOfDocumentObjects) {
    testEngine();
    python::GilLock lock;
    auto shapeObject = [](int key) {
        auto payload = std::make_unique<PyShape>();
        payload->shape = std::make_shared<Shape>(key);
        return PythonClass<PyShape>::wrap(std::move(payload));
    };
    python::Ref a(shapeObject(5)), b(shapeObject(2)), c(shapeObject(5));
    python::Ref list(Py_BuildValue("[OOO]", a.get(), b.get(), c.get()));
    std::set<std::int32_t> keys;
    keysFromPython<Shape>(list.get(), keys);
    EXPECT_EQ(keys, (std::set<std::int32_t>{2, 5}));
    python::Ref mixed(Py_BuildValue("[Oi]", a.get(), 3));
    try {
        keysFromPython<Shape>(mixed.get(), keys);
        ADD_FAILURE() << "accepted";
    } catch (const python_value_error& e) {
        EXPECT_STREQ(e.what(), "value is not a Shape object");
    }
}

TEST(Converters, StreamObjectsGiveTextOrBytes) {
    testEngine();
    python::GilLock lock;
    EXPECT_EQ(textFromStream(evaluate("__import__('io').StringIO('text')").get()), "text");
    EXPECT_EQ(textFromStream(evaluate("__import__('io').BytesIO(b'\\x00\\x01')").get()), std::string("\0\1", 2));
    EXPECT_THROW(textFromStream(evaluate("5").get()), python_type_error);
}

TEST(Converters, BuildersGiveThePythonForms) {
    testEngine();
    python::GilLock lock;
    auto repr = [](PyObject* object) {
        python::Ref owned(object);
        python::Ref text(PyObject_Repr(owned.get()));
        return pythonString(text.get());
    };
    EXPECT_EQ(repr(toPython(std::uint32_t{4294967295u})), "4294967295");
    EXPECT_EQ(repr(toPython(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
    EXPECT_EQ(repr(toPython(static_cast<const char*>(nullptr))), "None");
    EXPECT_EQ(repr(toPython(RgbaColor{1, 2, 3, 255})), "(1, 2, 3, 255)");
    EXPECT_EQ(repr(toPython(vector3<std::uint32_t>{1, 2, 3})), "(1, 2, 3)");
    Palette palette;
    palette.entries = {{0.5f, 1, 2, 3}, {0.5f, 4, 5, 6}, {1.0f, 7, 8, 9}};
    EXPECT_EQ(repr(toPython(palette)), "{0.5: (4, 5, 6), 1.0: (7, 8, 9)}");
    EXPECT_EQ(repr(toPython(matrix3x3<double>::identity())),
              "Matrix([[1.0, 0.0, 0.0],\n       [0.0, 1.0, 0.0],\n       [0.0, 0.0, 1.0]])");
    python::Ref vector(toPython(vector3<float>{1.5f, 2.0f, 3.0f}));
    ASSERT_TRUE(PyVector::payload(vector.get()));
    EXPECT_EQ(PyVector::payload(vector.get())->values, (std::vector<double>{1.5, 2.0, 3.0}));
}

TEST(Converters, HalfPrecisionRoundsAsNumpyDoes) {
    testEngine();
    python::GilLock lock;
    auto bits = [](double value) {
        python::Ref number(PyFloat_FromDouble(value));
        half h;
        fromPython(number.get(), h);
        return h.bits();
    };
    EXPECT_EQ(bits(65504.0), 0x7BFF);
    EXPECT_EQ(bits(65519.0), 0x7BFF);
    EXPECT_EQ(bits(65520.0), 0x7C00);
    EXPECT_EQ(bits(-1e9), 0xFC00);
    EXPECT_EQ(bits(1e-8), 0x0000);
    EXPECT_EQ(bits(-1e-8), 0x8000);
    EXPECT_EQ(bits(-1.0), 0xBC00);

    // A spread of magnitudes through normal and subnormal halves, ties included, against numpy.float16.
    python::Ref reference = evaluate(
        "(lambda np: (np.seterr(all='ignore'), [(float(x), int(np.array([x], dtype=np.float32).astype(np.float16)"
        ".view(np.uint16)[0])) for x in list(np.float32(2.0) ** np.arange(-26, 17, 0.37, dtype=np.float32)) + "
        "[np.float32(v) for v in (65504, 65520, 1e-8, 1 + 2**-11, 1 + 3 * 2**-11, 2**-24 * 1.5, 2**-24 * 0.5, "
        "2**-25 * 1.0001, -2**-14 * 0.75, 0.1, 1/3, 2049, 2051, 4097, 65505, -65519.9)]])[1])(__import__('numpy'))");
    ASSERT_TRUE(reference);
    const Py_ssize_t n = PyList_GET_SIZE(reference.get());
    ASSERT_GT(n, 100);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(reference.get(), i);
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(pair, 0));
        const long expected = PyLong_AsLong(PyTuple_GET_ITEM(pair, 1));
        EXPECT_EQ(bits(value), expected) << value;
    }

    // A NaN stays a NaN with its sign.
    const std::uint16_t nan = roundToHalfBits(-std::nanf(""));
    EXPECT_EQ(nan & 0xFC00, 0xFC00);
    EXPECT_NE(nan & 0x03FF, 0);
}
