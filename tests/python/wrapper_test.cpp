// The object shape of scripting classes and the value wrappers' pull / change / push protocol.

#include "python_test_support.h"

#include "core/exceptions.h"
#include "python/python_class.h"
#include "python/python_converters.h"

#include <gtest/gtest.h>

namespace {

// The single value serves the load/store binding, the list serves the transfer binding.
struct Source {
    int value = 1;
    std::vector<int> elements{10, 20, 30};
};

// A wrapper of an int, bound to a source by load/store or to one element by transfer.
class PySample : public PythonDataClass<PySample, int> {
public:
    using PythonDataClass::PythonDataClass;
    // Only declared here. The definition has to follow the property table and the dealloc
    // function, which themselves use this class.
    static PyType_Slot typeSlots[];

    // A negative value makes the representation throw, which lets a test see how aborted reaches a
    // script.
    PyObject* repr() {
        if (data < 0)
            throw aborted("Stopped in repr");
        return PyUnicode_FromFormat("<Sample %d>", data);
    }
};

// The guard turns a C++ exception into a Python error and a null result. Since access is asked to
// write back, a read also counts as one store.
PyObject* getValue(PyObject* self, void*) {
    return pythonGuardObject([&] {
        // Reading writes the unchanged value back, as the viewpoint wrapper does.
        return toPython(static_cast<std::int32_t>(PySample::payload(self)->access(true, [](int& v) { return v; })));
    });
}

int setValue(PyObject* self, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        std::int32_t number = 0;
        // Converted before access is entered: a value of the wrong type throws here, and nothing
        // is loaded or stored.
        fromPython(value, number);
        PySample::payload(self)->access(true, [&](int& v) {
            // The assignment comes before the throw on purpose of the check: for 13 the body fails
            // after it has changed the value, and access must still store that change.
            v = number;
            if (number == 13)
                throw python_value_error("unlucky");
        });
        return 0;
    });
}

PyGetSetDef sampleProperties[] = {
    {"value", getValue, setValue, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void sampleDealloc(PyObject* self) { PythonClass<PySample>::deallocSlot(self); }

}  // namespace

PyType_Slot PySample::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&sampleDealloc)},
    {Py_tp_getset, sampleProperties},
    {0, nullptr},
};

namespace {

struct Counters {
    int loads = 0;
    int stores = 0;
};

// Returns a new reference. The callbacks hold the source by shared_ptr but the counters by plain
// reference, so the counters must outlive the wrapper.
PyObject* bound(const std::shared_ptr<Source>& source, Counters& counters) {
    auto wrapper = std::make_unique<PySample>();
    wrapper->load = [source, &counters] {
        ++counters.loads;
        return source->value;
    };
    wrapper->store = [source, &counters](const int& v) {
        ++counters.stores;
        source->value = v;
    };
    return PythonClass<PySample>::wrap(std::move(wrapper));
}

// Runs statements with the object visible as w. The result is the text of the variable out, "ok"
// if the code sets none, or "TypeName: message" after a Python error. The caller holds the
// interpreter lock.
std::string run(PyObject* object, const std::string& code) {
    python::Ref globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "w", object);
    python::Ref result(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    if (!result) {
        PyObject *type, *value, *traceback;
        // Fetching clears the error and hands over the three references, which the Refs below
        // release. The value can be null, so it is tested before its text is taken.
        PyErr_Fetch(&type, &value, &traceback);
        python::Ref t(type), v(value), tb(traceback), text(value ? PyObject_Str(value) : nullptr);
        return std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
               (text ? pythonString(text.get()) : std::string());
    }
    // Borrowed from the dictionary and therefore not put in a Ref; the string made from it is new
    // and needs one.
    PyObject* out = PyDict_GetItemString(globals.get(), "out");
    return out ? pythonString(python::Ref(PyObject_Str(out)).get()) : "ok";
}

}  // namespace

TEST(ValueWrappers, BoundWrappersReadAndWriteTheirSource) {
    testEngine();
    python::GilLock lock;
    // Each wrapper test registers the type again and expects success, so the tests can run alone
    // or in any order.
    ASSERT_TRUE(PythonClass<PySample>::registerType("Sample", nullptr));
    EXPECT_EQ(PythonClass<PySample>::typeName, "Sample");

    auto source = std::make_shared<Source>();
    Counters counters;
    python::Ref object(bound(source, counters));
    EXPECT_EQ(run(object.get(), "w.value = 5"), "ok");
    EXPECT_EQ(source->value, 5);
    source->value = 8;
    EXPECT_EQ(run(object.get(), "out = w.value"), "8");
    // One store comes from the assignment and one from the read, which writes the unchanged 8
    // back.
    EXPECT_EQ(counters.stores, 2);

    // A conversion that fails writes nothing back; a body that fails still writes what it changed.
    const int storesBefore = counters.stores;
    EXPECT_EQ(run(object.get(), "w.value = 'x'"), "TypeError: integer value expected");
    EXPECT_EQ(counters.stores, storesBefore);
    // The error is reported to the script, yet 13 has reached the source, and the wrapper still
    // counts as in step with it.
    EXPECT_EQ(run(object.get(), "w.value = 13"), "ValueError: unlucky");
    EXPECT_EQ(source->value, 13);
    EXPECT_TRUE(PySample::payload(object.get())->synced);

    // A detached copy changes nothing else.
    python::Ref copy(PythonClass<PySample>::wrap(PySample::payload(object.get())->detachedCopy()));
    EXPECT_EQ(run(copy.get(), "w.value = 99"), "ok");
    EXPECT_EQ(source->value, 13);

    // The wrapper keeps its source alive.
    std::weak_ptr<Source> watch = source;
    // From here only the callbacks inside the wrapper keep the source alive.
    source.reset();
    EXPECT_FALSE(watch.expired());
    object.reset();
    copy.reset();
    // The source goes once both objects are gone; any callback left behind would still hold it.
    EXPECT_TRUE(watch.expired());
}

TEST(ValueWrappers, TransferMovesOneElement) {
    testEngine();
    python::GilLock lock;
    ASSERT_TRUE(PythonClass<PySample>::registerType("Sample", nullptr));
    auto source = std::make_shared<Source>();
    auto wrapper = std::make_unique<PySample>();
    // One callback serves both directions, chosen by toSource. The bounds-checked at() throws
    // std::out_of_range when the element no longer exists.
    wrapper->transfer = [source](int& v, bool toSource) {
        if (toSource)
            source->elements.at(1) = v;
        else
            v = source->elements.at(1);
    };
    python::Ref object(PythonClass<PySample>::wrap(std::move(wrapper)));
    EXPECT_EQ(run(object.get(), "out = w.value"), "20");
    EXPECT_EQ(run(object.get(), "w.value = 21"), "ok");
    EXPECT_EQ(source->elements, (std::vector<int>{10, 21, 30}));
    // With the list empty, at(1) throws on load. The script sees a general Exception; only the
    // start of the text is compared, because the message is the standard library's.
    source->elements.clear();
    // The source's own failure reaches the script, and nothing is changed.
    EXPECT_EQ(run(object.get(), "out = w.value").rfind("Exception: ", 0), 0u);
}

TEST(ValueWrappers, ObjectShapeReprAndCasts) {
    testEngine();
    python::GilLock lock;
    ASSERT_TRUE(PythonClass<PySample>::registerType("Sample", nullptr));
    // Built from a plain value without any callbacks, so the wrapper works on its own number.
    python::Ref object(PythonClass<PySample>::wrap(std::make_unique<PySample>(4)));
    EXPECT_EQ(run(object.get(), "out = repr(w)"), "<Sample 4>");
    // Changes the payload directly, behind Python's back. The aborted exception thrown by repr
    // reaches the script as KeyboardInterrupt.
    PySample::payload(object.get())->data = -1;
    EXPECT_EQ(run(object.get(), "out = repr(w)"), "KeyboardInterrupt: Stopped in repr");

    python::Ref other(PyLong_FromLong(3));
    // A foreign object or a null pointer yields a null payload, not an exception. Callers must
    // test the result before using it.
    EXPECT_EQ(PySample::payload(other.get()), nullptr);
    EXPECT_EQ(PySample::payload(nullptr), nullptr);
    EXPECT_EQ(PySample::cast(object.get(), PythonClass<PySample>::typeObject), PySample::payload(object.get()));
    // The cast goes by the type passed in: an object that is not of that type gives null.
    EXPECT_EQ(PySample::cast(object.get(), &PyLong_Type), nullptr);
    // The interpreter itself refuses the subclass, as the type is not marked as a base type.
    EXPECT_EQ(run(object.get(), "class Sub(type(w)): pass"), "TypeError: type 'Sample' is not an acceptable base type");
}

namespace {
// Deliberately not registered, so no Python type exists for it.
class PyUnregistered : public PythonClass<PyUnregistered> {};
}  // namespace

TEST(ValueWrappers, PayloadOfAClassNotYetMadeIsAFault) {
    // The same null argument gives a null result for a registered class, so the exception here
    // comes from the missing type.
    EXPECT_THROW(PyUnregistered::payload(nullptr), assertion_error);
}
