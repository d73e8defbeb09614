// The Corvantis module: its classes and nesting, the legacy module name, the enumeration types and their
// table, and the task classes.

#include "python_test_support.h"

#include "python/enumeration_table.h"
#include "python/python_converters.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>

// The script runs in a host process of its own, because the identity checks depend on which module
// name is imported first. `ds` is taken from Corvantis before the Quilloran import and is still
// the same type afterwards. The value objects are not: `ds(1)` is `Corvantis.PointCloudData` at
// first, and after the legacy import it is `Quilloran.PointCloudData` instead, hence "True False
// True".
TEST(ScriptingModule, LegacyNameInAFreshInterpreter) {
    testing_support::TempDir dir;
    testing_support::writeFileBytes(dir.file("lifecycle.py"), R"(
import Corvantis
ds = Corvantis.DataSource
print(ds(1) is Corvantis.PointCloudData, repr(ds(1)), str(ds(1)))
a, b = ds(17), ds(17)
print(repr(a), int(a), a is b, '17' in ds.values, list(ds.values)[:3])
print(ds(value=1) is Corvantis.PointCloudData, ds(Corvantis.ModelData) is Corvantis.ModelData)
import Corvantis, Quilloran
import Quilloran
print(Quilloran.__name__, Quilloran.Document is Corvantis.Document, Quilloran.Chunk is Corvantis.Chunk)
print(ds(1) is Quilloran.PointCloudData, ds(1) is Corvantis.PointCloudData, ds.PointCloudData is Quilloran.PointCloudData)
print(Quilloran.app is Corvantis.app, Quilloran.DataSource is ds)
)");
    // The arguments are pasted into a shell command, so the script path carries its own single
    // quotes.
    const HostResult r = runHost("-r '" + dir.file("lifecycle.py") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // `ds(17)` shows how a number outside the table behaves: it converts back to 17 and has a
    // repr, but two calls give two objects and `values` gains no entry.
    EXPECT_EQ(r.out,
              "True Corvantis.DataSource.PointCloudData Corvantis.DataSource.PointCloudData\n"
              "Corvantis.DataSource.17 17 False False ['TiePointsData', 'PointCloudData', 'ModelData']\n"
              "True True\n"
              "Corvantis True True\n"
              "True False True\n"
              "False True\n");
    // The comparison is with the whole of stderr, so the deprecation line has to appear exactly
    // once although the script imports Quilloran twice.
    EXPECT_EQ(r.err, "Warning: Quilloran module is deprecated, use Corvantis module instead\n");
}

// Nested classes carry their nesting in `__module__` and not in `__qualname__`:
// `Application.OrthoView` has the module 'Corvantis.Application' and the plain qualified name
// 'OrthoView'. Chunk refuses to be subclassed, while an enumeration type such as DataSource
// accepts it.
TEST(ScriptingModule, ClassesNestingAndAttributes) {
    const std::string result = pyEval(R"(
import Corvantis as C, types
out = []
out.append((C.Application.OrthoView.__name__, C.Application.OrthoView.__module__, C.Application.OrthoView.__qualname__))
out.append((C.TiePoints.Point.__module__, C.TiePoints.Point.__name__, hasattr(C, 'Point')))
out.append(C.Marker.Projection is not C.TiePoints.Projection)
try:
    class Mine(C.Chunk): pass
    out.append('subclassed')
except TypeError as e:
    out.append(str(e))
class MySource(C.DataSource): pass
out.append(MySource.__mro__[1] is C.DataSource)
out.append((C.version.major, C.version.minor, C.version.micro, C.version.build))
out.append((type(C.app).__name__, type(C.utils).__name__))
out.append([n for n in dir(C) if isinstance(getattr(C, n), types.BuiltinFunctionType)])
out.append(C.__doc__.startswith('Corvantis module provides access to the core processing functionality, including'))
out.append(sorted(n for n in dir(C.Tasks) if not n.startswith('_')))
out.append((C.Tasks.BuildThing.__module__, C.Tasks.BuildThing.__name__))
result = out
)");
    // The Tasks list depends on the fake descriptions that `testEngine()` installs. BuildThing and
    // PlainTask are registered there with true and appear; HiddenTask is registered with false and
    // must stay out.
    EXPECT_EQ(result,
              "[('OrthoView', 'Corvantis.Application', 'OrthoView'), ('Corvantis.TiePoints', 'Point', False), True, "
              "\"type 'Corvantis.Chunk' is not an acceptable base type\", True, (-1, -1, -1, -1), "
              "('Application', 'Utils'), [], True, "
              "['BuildThing', 'ChunkTarget', 'DocumentTarget', 'FrameTarget', 'PlainTask', 'TargetType', 'createTask'], "
              "('Corvantis.Tasks', 'BuildThing')]");
}

// Turns the C++ table into a Python script and lets the script compare each row with the live
// module. Problems are collected instead of raised, so a single run reports every mismatch by its
// path.
TEST(Enumerations, EveryRowOfTheTableIsPublishedAsRegistered) {
    testEngine();
    std::vector<EnumerationRow> rows = moduleEnumerationRows();
    // The target type row comes from a function of its own, so it is appended here to get the same
    // checks as the others.
    rows.push_back(taskTargetTypeRow());
    // Module-level values already exported by an earlier row keep the earlier object.
    std::ostringstream script;
    // `check` walks the dotted path to the parent: 'Sensor.Type' is looked up as `Type` on
    // `C.Sensor` and must report the module 'Corvantis.Sensor'. For a repeated number, `t(number)`
    // must return the first entry with that number. An exported value must be the same object on
    // the parent, and a value that is not exported must not be. `seen` makes the outcome depend on
    // row order, so the rows have to be checked in table order.
    script << "import Corvantis as C\nproblems = []\nseen = set()\n"
           << "def check(path, doc, exported, values):\n"
           << "    parent = C\n"
           << "    for part in path.split('.')[:-1]:\n"
           << "        parent = getattr(parent, part)\n"
           << "    t = getattr(parent, path.split('.')[-1])\n"
           << "    names = [n for n, _ in values]\n"
           << "    if t.__doc__ != doc + ' in [' + ', '.join(names) + ']': problems.append(path + ' doc')\n"
           << "    if t.__name__ != path.split('.')[-1] or t.__module__ != '.'.join(['Corvantis'] + path.split('.')[:-1]):\n"
           << "        problems.append(path + ' name')\n"
           << "    if [(n, int(v)) for n, v in t.values.items()] != values: problems.append(path + ' values')\n"
           << "    for n, number in values:\n"
           << "        v = getattr(t, n)\n"
           << "        if v is not t.values[n] or repr(v) != 'Corvantis.' + path + '.' + n: problems.append(path + '.' + n)\n"
           << "        if t(number) is not t.values[[m for m, k in values if k == number][0]]: problems.append(path + ' from ' + n)\n"
           << "        published = getattr(parent, n, None)\n"
           << "        if exported and parent is C and n in seen: continue\n"
           << "        if exported != (published is v): problems.append(path + ' export ' + n)\n"
           << "        if parent is C: seen.add(n)\n";
    // Names and docs go between single quotes without escaping, so a row's text must not contain a
    // quote or a backslash. An empty parent means the module itself, and the path is then just the
    // row's name.
    for (const EnumerationRow& row : rows) {
        script << "check('" << (row.parent[0] ? std::string(row.parent) + "." : "") << row.name << "', '" << row.doc
               << "', " << (row.exported ? "True" : "False") << ", [";
        // Python accepts the comma left after the last pair. The pairs are written as tuples
        // because `check` compares them with a list of `(name, int)` tuples, in order.
        for (const auto& [name, number] : row.values)
            script << "('" << name << "', " << number << "), ";
        script << "])\n";
    }
    script << "result = problems\n";
    // An empty Python list prints as "[]"; on failure the text holds the paths and the kind of
    // each mismatch.
    EXPECT_EQ(pyEval(script.str()), "[]");
    // The count includes the row appended above, so adding or removing a table row means changing
    // this number as well.
    EXPECT_EQ(rows.size(), 52u);
}

TEST(Enumerations, ValuesConversionsAndNames) {
    const std::string result = pyEval(R"(
import Corvantis as C, operator
out = []
out.append(list(C.FilterMode.values))
out.append((int(C.NoFiltering), C.CameraGroup.Type.__doc__))
out.append((int(C.Sensor.EquisolidFisheye), C.Sensor.EquisolidFisheye is C.Sensor.Type.EquisolidFisheye))
out.append((hasattr(C.Sensor.FilmTransformType, 'Affine'), hasattr(C.Sensor, 'Affine'), hasattr(C.Sensor, 'Aerial')))
out.append((int(C.LowFaceCount), int(C.TiledModel.LowFaceCount), type(C.LowFaceCount) is type(C.TiledModel.LowFaceCount)))
out.append((hasattr(C, 'TiffCompressionLZW'), int(C.ImageCompression.TiffCompressionLZW)))
out.append((C.PointCloudData == 1, int(C.PointCloudData) == 1, operator.index(C.ModelData), [10, 20, 30][C.PointCloudData]))
out.append(C.PointCloudData == C.DataSource(1))
result = out
)");
    // `NoFiltering` is listed first although its number is 3, so position and number are
    // independent. A value is not equal to a plain int, yet it works where Python asks for an
    // index: `[10, 20, 30][C.PointCloudData]` picks 20. The two `LowFaceCount` values, 1 and 4000,
    // belong to different types that share a name.
    EXPECT_EQ(result,
              "[['NoFiltering', 'MildFiltering', 'ModerateFiltering', 'AggressiveFiltering'], "
              "(3, 'Camera group type in [Folder, Station]'), (10, True), (True, False, False), (1, 4000, False), "
              "(False, 5), (False, True, 2, 20), True]");
}

TEST(Enumerations, BuilderOperations) {
    testEngine();
    // The test calls the Python C API directly, so it has to hold the interpreter lock itself;
    // `pyEval` takes the lock on its own.
    python::GilLock lock;
    PythonEnum& dataSource = scriptingEnum("DataSource");
    python::Ref number(PyLong_FromLong(1));
    for (PyObject* object : {number.get(), Py_None}) {
        try {
            dataSource.toInt(object);
            // Reached only when `toInt` returns without throwing, which would mean that a plain
            // int or None had passed as an enumeration value.
            ADD_FAILURE() << "accepted";
        } catch (const python_type_error& e) {
            EXPECT_STREQ(e.what(), object == Py_None ? "value must be Corvantis.DataSource, not None"
                                                     : "value must be Corvantis.DataSource, not int");
        }
    }
    python::Ref value(dataSource.fromInt(6));
    EXPECT_EQ(dataSource.toInt(value.get()), 6);
    EXPECT_EQ(dataSource.valueName(6), "DepthMapsData");
    // An unknown number gives an empty name and not an error.
    EXPECT_EQ(dataSource.valueName(99), "");

    // A builder of our own: a repeated number names its first entry; a module-level value whose name the
    // module already has stops the export there, without a Python error.
    static PythonEnum sample;
    sample.addValue("First", 1);
    sample.addValue("Again", 1);
    sample.addValue("Taken", 2);
    sample.addValue("Later", 3);
    EXPECT_EQ(sample.valueName(1), "First");
    python::Ref module(PyModule_New("sample_module"));
    // Occupies the name before `create` runs, so the export meets it at the third value, after
    // First and Again.
    PyModule_AddIntConstant(module.get(), "Taken", 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sample.create(module.get(), "Sample", "Sample doc", true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: duplicate enum value Taken\n");
    EXPECT_FALSE(PyErr_Occurred());
    // The export goes in the order of `addValue` and is not rolled back: First stays in the
    // module, and Later is never reached.
    EXPECT_TRUE(PyObject_HasAttrString(module.get(), "First"));
    EXPECT_FALSE(PyObject_HasAttrString(module.get(), "Later"));
    // The type itself is in the module even though `create` returned false, and its doc still
    // lists all four names.
    python::Ref type(PyObject_GetAttrString(module.get(), "Sample"));
    python::Ref doc(PyObject_GetAttrString(type.get(), "__doc__"));
    EXPECT_EQ(pythonString(doc.get()), "Sample doc in [First, Again, Taken, Later]");
    EXPECT_EQ(typeNameOf(reinterpret_cast<PyTypeObject*>(type.get())), "sample_module.Sample");
}
