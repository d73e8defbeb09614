// Processing methods generated from the task registry: signature lines and docstrings from the parameters.

#include "python_test_support.h"

#include "python/python_module.h"
#include "python/task_methods.h"
#include "python/variant_python.h"

#include <gtest/gtest.h>

namespace {

// Ignores all arguments, so a result of "ran" shows that the generated method accepted the call
// and reached this function.
PyObject* runTask(PyObject*, PyObject*, PyObject*) {
    return PyUnicode_FromString("ran");
}

// A class of the module's own kind to add methods to.
PyObject* sampleClass() {
    // The cache is static because the type pointer in it is handed out again on later calls; the
    // slot table holds only its terminator.
    static ClassCache cache;
    static const PyType_Slot slots[] = {{0, nullptr}};
    createClass(nullptr, "TaskSample", slots, cache);
    return reinterpret_cast<PyObject*>(cache.type);
}

}  // namespace

TEST(TaskMethods, DocstringsFromTheTaskParameters) {
    testEngine();
    {
        // The lock lives only in this inner block. The pyEval calls below take the interpreter
        // lock themselves, once the class is published in __main__.
        python::GilLock lock;
        PyObject* type = sampleClass();
        EXPECT_TRUE(addTaskMethod("BuildThing", "buildThing", "Builds a thing.", type, &runTask));
        EXPECT_TRUE(addTaskMethod("PlainTask", "plain", "Plain.", type, &runTask));
        // A name the class has keeps its method; an unknown task adds nothing.
        EXPECT_FALSE(addTaskMethod("PlainTask", "buildThing", "Other.", type, &runTask));
        EXPECT_FALSE(addTaskMethod("NoSuchTask", "missing", "Missing.", type, &runTask));
        // PyImport_AddModule returns a borrowed reference, so nothing is released here; setting
        // the attribute adds the module's own reference to the type.
        PyObject* main = PyImport_AddModule("__main__");
        PyObject_SetAttrString(main, "TaskSample", type);
    }
    // A parameter whose default has no written form stands in brackets without a value, as mask,
    // region and progress do. Floats are written with six significant digits, so the large default
    // reads 1.23457e+08. An empty description still gets its :arg line, as region shows.
    EXPECT_EQ(pyEval("import inspect, __main__\nresult = inspect.getdoc(__main__.TaskSample.buildThing)"),
              "buildThing(quality=1, ratio=0.1, tiny=1e-07, huge=1.23457e+08, label='abc', empty='', [mask], "
              "flag=True, [region], [progress])\n"
              "\n"
              "Builds a thing.\n"
              "\n"
              ":arg quality: Quality.\n:type quality: int\n"
              ":arg ratio: Ratio.\n:type ratio: float\n"
              ":arg tiny: Tiny.\n:type tiny: float\n"
              ":arg huge: Huge.\n:type huge: float\n"
              ":arg label: Label.\n:type label: str\n"
              ":arg empty: Size.\n:type empty: int\n"
              ":arg mask: Mask.\n:type mask: int\n"
              ":arg flag: Flag.\n:type flag: bool\n"
              ":arg region: \n:type region: Corvantis.BBox\n"
              ":arg progress: Progress callback.\n:type progress: Callable[[float], None]");
    // With no documented parameters the signature holds the progress callback alone; the split
    // keeps just that first line.
    EXPECT_EQ(pyEval("import inspect, __main__\nresult = inspect.getdoc(__main__.TaskSample.plain).split('\\n')[0]"),
              "plain([progress])");
    EXPECT_EQ(pyEval("import __main__\nresult = __main__.TaskSample().buildThing(quality=2)"), "ran");
    EXPECT_FALSE(pyEval("import __main__\nresult = hasattr(__main__.TaskSample, 'missing')") == "True");
}

TEST(TaskMethods, DefaultValuesAndTypeTexts) {
    enum class Filter : std::int32_t { Mild = 0, Aggressive = 2 };
    testEngine();
    // Ties the local C++ type to the Python enumeration FilterMode. The default is then written
    // with the Python member name: Filter::Aggressive comes out as AggressiveFiltering.
    bindVariantEnum<Filter>("FilterMode");
    python::GilLock lock;
    // An empty string means there is no text to show, and the two columns are independent. 7u has
    // both a text and a type, 4294967295u has only the type int, and a two-component vector has
    // neither. The enum value 9 matches no member, so it loses its text but keeps the type name.
    const struct {
        Variant value;
        const char* written;
        const char* type;
    } cases[] = {
        {Variant(true), "True", "bool"},
        {Variant(-3), "-3", "int"},
        {Variant(4294967295u), "", "int"},
        {Variant(7u), "7", "int"},
        {Variant(0.5f), "0.5", "float"},
        {Variant(10.0), "10", "float"},
        {Variant(1e-6), "1e-06", "float"},
        {Variant("x y"), "'x y'", "str"},
        {Variant(std::int64_t{5}), "", ""},
        {Variant(std::vector<std::int32_t>{1}), "", "list[int]"},
        {Variant(std::vector<double>{1}), "", "list[float]"},
        {Variant(std::vector<std::string>{"a"}), "", "list[str]"},
        {Variant::fromValue(Filter::Aggressive), "AggressiveFiltering", "Corvantis.FilterMode"},
        {Variant::fromValue(static_cast<Filter>(9)), "", "Corvantis.FilterMode"},
        {Variant::fromValue(vector3<double>()), "", "Corvantis.Vector"},
        {Variant::fromValue(vector2<double>()), "", ""},
        {Variant::fromValue(matrix3x3<double>()), "", "Corvantis.Matrix"},
        {Variant::fromValue(std::vector<std::pair<std::uint32_t, std::uint32_t>>()), "", "list[tuple[int, int]]"},
        {Variant(), "", ""},
    };
    for (const auto& c : cases) {
        // The streamed label names the table row, since the loop would otherwise report the same
        // source line for each failing case.
        EXPECT_EQ(formatDefaultValue(c.value), c.written) << c.written << " " << c.type;
        EXPECT_EQ(variantTypeName(c.value), c.type) << c.written << " " << c.type;
    }
}
