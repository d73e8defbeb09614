/*
 * Converts between Variant values and Python objects in both directions. Towards Python the
 * variant's type tag picks the form: built-in geometry first, then the table of registered kinds,
 * then plain scalars, texts and arrays. From Python the object's class decides in a fixed order,
 * and variantFromPythonAs lets an expected type settle the forms that the object alone leaves
 * open. The kinds table is shared state that other code extends through registerVariantPythonKind,
 * so a kind must be registered before its values can be converted.
 */
#include "python/variant_python.h"

#include "document/information.h"
#include "geom/bbox.h"
#include "python/python_matrix.h"
#include "python/scripting_payloads.h"

#include <cstring>
#include <mutex>

namespace {

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A local static is constructed on first use, so a registration made during static initialisation
// finds the table ready. It starts with the information list kind.
std::vector<VariantPythonKind>& kinds() {
    static std::vector<VariantPythonKind> all = {
        informationListKind<Information::Item>(&Information::Item::name, &Information::Item::value,
                                               &Information::Item::children),
    };
    return all;
}

std::mutex& kindsMutex() {
    static std::mutex mutex;
    return mutex;
}

// The corner lists carry the dimension: two numbers each for a flat box, three for a box in space.
// geometricFromPython reads the dimension back from these lengths.
PyObject* bboxObject(std::vector<double> min, std::vector<double> max) {
    auto payload = std::make_unique<PyBBox>();
    payload->min = std::move(min);
    payload->max = std::move(max);
    return PythonClass<PyBBox>::wrap(std::move(payload));
}

template <class T>
bool isTag(const Variant& value) {
    return value.type() == Variant::typeTag<T>();
}

// The geometric kinds that have a Python form of their own, and the index pair list.
PyObject* builtinCustomToPython(const Variant& value, bool& handled) {
    // Needed because null has two meanings here: with handled true the conversion itself failed
    // and a Python error is set, with handled false no built-in kind matched and the registered
    // kinds are still to be tried.
    handled = true;
    if (isTag<vector2<double>>(value))
        return toPython(value.value<vector2<double>>());
    if (isTag<vector3<double>>(value))
        return toPython(value.value<vector3<double>>());
    if (isTag<vector4<double>>(value))
        return toPython(value.value<vector4<double>>());
    if (isTag<matrix2x3<double>>(value))
        return toPython(value.value<matrix2x3<double>>());
    if (isTag<matrix3x3<double>>(value))
        return toPython(value.value<matrix3x3<double>>());
    if (isTag<matrix4x4<double>>(value))
        return toPython(value.value<matrix4x4<double>>());
    if (isTag<bbox2<double>>(value)) {
        const auto box = value.value<bbox2<double>>();
        return bboxObject({box.x0, box.y0}, {box.x1, box.y1});
    }
    if (isTag<bbox3<double>>(value)) {
        const auto box = value.value<bbox3<double>>();
        return bboxObject({box.min.x, box.min.y, box.min.z}, {box.max.x, box.max.y, box.max.z});
    }
    if (isTag<PairList>(value))
        return toPython(value.value<PairList>());
    handled = false;
    return nullptr;
}

// One element of a built-in kind as a Python number; `tag` is the element's scalar kind.
PyObject* elementToPython(std::uint32_t tag, const unsigned char* p) {
    // Copies the bytes instead of casting the pointer, so the read makes no assumption about
    // alignment. The argument serves only to choose the type and with it the number of bytes.
    auto load = [p](auto v) {
        std::memcpy(&v, p, sizeof(v));
        return v;
    };
    switch (tag) {
    // The cast fixes the sign, which plain char leaves to the platform: the byte 200 reads as -56
    // everywhere.
    case Variant::Char: return PyLong_FromLong(static_cast<signed char>(load(char{})));
    case Variant::Int8: return PyLong_FromLong(load(std::int8_t{}));
    case Variant::UInt8: return PyLong_FromUnsignedLong(load(std::uint8_t{}));
    case Variant::Int16: return PyLong_FromLong(load(std::int16_t{}));
    case Variant::UInt16: return PyLong_FromUnsignedLong(load(std::uint16_t{}));
    case Variant::Int32: return PyLong_FromLong(load(std::int32_t{}));
    case Variant::UInt32: return PyLong_FromUnsignedLong(load(std::uint32_t{}));
    case Variant::Int64: return PyLong_FromLongLong(load(long{}));
    case Variant::UInt64: return PyLong_FromUnsignedLongLong(load((unsigned long){}));
    case Variant::LongLong: return PyLong_FromLongLong(load((long long){}));
    case Variant::ULongLong: return PyLong_FromUnsignedLongLong(load((unsigned long long){}));
    case Variant::Half: return PyFloat_FromDouble(static_cast<float>(load(half{})));
    case Variant::Float: return PyFloat_FromDouble(load(float{}));
    case Variant::Double: return PyFloat_FromDouble(load(double{}));
    default: Py_RETURN_NONE;
    }
}

PyObject* elementsToList(const Variant& value, std::uint32_t elementTag) {
    const size_t width = Variant::elementSize(elementTag);
    const auto* p = static_cast<const unsigned char*>(value.data());
    const auto count = static_cast<Py_ssize_t>(value.count());
    python::Ref list(PyList_New(count));
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = elementToPython(elementTag, p + static_cast<size_t>(i) * width);
        if (!item)
            return nullptr;
        // The list takes over the reference to the item, so it is not released here. If a later
        // element fails, dropping the list releases the items stored so far.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

// The integer of an object through int(); "invalid value type" when it has none.
python::Ref integerOf(PyObject* object) {
    // int() cuts off fractions, so 2.9 becomes 2. It would also parse text such as "12", which is
    // why the callers sort out strings beforehand.
    python::Ref number(PyNumber_Long(object));
    if (!number) {
        PyErr_Clear();
        throw python_type_error("invalid value type");
    }
    return number;
}

// An int as a signed 64-bit value; "invalid value type" when it does not fit.
long long int64OrInvalid(PyObject* integer) {
    const long long wide = PyLong_AsLongLong(integer);
    // -1 is both a proper value and the failure result; the pending error tells them apart.
    if (wide == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw python_type_error("invalid value type");
    }
    return wide;
}

// The low 32 bits of an int that fits 64 bits.
std::int32_t lowInt32(PyObject* integer) {
    // Larger values lose their upper half without an error: 4294967295 becomes -1, which has the
    // same 32 bits, and 4294967301 becomes 5.
    return static_cast<std::int32_t>(int64OrInvalid(integer));
}

template <class Integer>
void integerArray(const std::vector<PyObject*>& items, Variant& out) {
    // Elements start at zero, and one that is neither an int nor another number keeps it: None
    // followed by 3 gives 0 and 3. A float in an integer list goes through int().
    std::vector<Integer> values(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        if (PyLong_Check(item)) {
            numberFromPython(item, values[i]);
        } else if (PyNumber_Check(item) && !isString(item)) {
            python::Ref number = integerOf(item);
            numberFromPython(number.get(), values[i]);
        }
    }
    out = Variant(values.data(), values.size());
}

void sequenceVariant(PyObject* object, Variant& out) {
    // For a list or tuple this is the object itself, for another iterable a new list. The item
    // pointers gathered below are borrowed from it, so it must live until the function ends.
    python::Ref sequence(PySequence_Fast(object, "argument is not a sequence"));
    if (!sequence) {
        PyErr_Clear();
        throw python_type_error("argument is not a sequence");
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    std::vector<PyObject*> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        items[static_cast<size_t>(i)] = PySequence_Fast_GET_ITEM(sequence.get(), i);

    // The last element that says something decides the kind of the whole list.
    Variant::Type kind = Variant::UInt32;
    // The order of the elements matters: 1 then 2.5 gives doubles, 2.5 then 1 gives the integers 2
    // and 1. Elements such as None leave the kind as it is, and bools count as ints because Python
    // derives bool from int.
    for (PyObject* item : items) {
        if (PyLong_Check(item))
            kind = Variant::Int32;
        else if (PyFloat_Check(item))
            kind = Variant::Double;
        else if (isString(item))
            kind = Variant::String;
        else if (PyNumber_Check(item))
            kind = Variant::Int32;
    }
    switch (kind) {
    case Variant::Int32:
        integerArray<std::int32_t>(items, out);
        break;
    case Variant::Double: {
        std::vector<double> values(items.size(), 0.0);
        for (size_t i = 0; i < items.size(); ++i)
            numberFromPython(items[i], values[i]);
        out = Variant(values.data(), values.size());
        break;
    }
    case Variant::String: {
        std::vector<std::string> values(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            fromPython(items[i], values[i]);
        out = Variant(values);
        break;
    }
    default:
        // Reached for an empty sequence or one without a number or text in it, so the result is an
        // unsigned array that is empty or all zeros; two None elements give two zeros.
        integerArray<std::uint32_t>(items, out);
        break;
    }
}

// Copies without a size check, so the caller must have compared rows and columns with M first; a
// larger matrix would write past the end of the result. Both sides must hold their elements in the
// same order.
template <class M>
M fixedMatrixOf(const MatrixData& matrix) {
    M result;
    std::copy(matrix.values.begin(), matrix.values.end(), result.data());
    return result;
}

// Vectors, matrices and boxes of the shapes the program has; other shapes leave `out` empty. Answers whether
// the object was one of the three classes.
bool geometricFromPython(PyObject* object, Variant& out) {
    // The class may not exist yet, so its type object is tested before the payload is asked for.
    if (PyVector* vector = PyVector::typeObject ? PyVector::payload(object) : nullptr) {
        const auto& v = vector->values;
        if (v.size() == 2)
            out = Variant::fromValue(vector2<double>(v[0], v[1]));
        else if (v.size() == 3)
            out = Variant::fromValue(vector3<double>(v[0], v[1], v[2]));
        else if (v.size() == 4)
            out = Variant::fromValue(vector4<double>(v[0], v[1], v[2], v[3]));
        // True even when the size fits none of the shapes. The caller then stops with an empty
        // variant, instead of going on to read the vector as a number or a sequence.
        return true;
    }
    if (MatrixData* matrix = MatrixData::typeObject ? MatrixData::payload(object) : nullptr) {
        if (matrix->rows == 2 && matrix->columns == 3)
            out = Variant::fromValue(fixedMatrixOf<matrix2x3<double>>(*matrix));
        else if (matrix->rows == 3 && matrix->columns == 3)
            out = Variant::fromValue(fixedMatrixOf<matrix3x3<double>>(*matrix));
        else if (matrix->rows == 4 && matrix->columns == 4)
            out = Variant::fromValue(fixedMatrixOf<matrix4x4<double>>(*matrix));
        return true;
    }
    if (PyBBox* box = PyBBox::typeObject ? PyBBox::payload(object) : nullptr) {
        if (box->min.size() == 2 && box->max.size() == 2)
            out = Variant::fromValue(bbox2<double>(box->min[0], box->min[1], box->max[0], box->max[1]));
        else if (box->min.size() == 3 && box->max.size() == 3)
            out = Variant::fromValue(bbox3<double>({box->min[0], box->min[1], box->min[2]},
                                                   {box->max[0], box->max[1], box->max[2]}));
        return true;
    }
    return false;
}

// The bound kinds of a role, in the order they were bound.
bool boundFromPython(PyObject* object, Variant& out, VariantPythonKind::Role role) {
    // The first kind that accepts the object wins, so when two kinds could take it the order of
    // registration decides.
    for (const VariantPythonKind& kind : kinds())
        if (kind.role == role && kind.fromPython(object, out))
            return true;
    return false;
}

}  // namespace

void registerVariantPythonKind(VariantPythonKind kind) {
    std::lock_guard lock(kindsMutex());
    // A tag has at most one entry: registering it again replaces the kind in place and keeps its
    // position in the search order.
    for (VariantPythonKind& existing : kinds())
        if (existing.tag == kind.tag) {
            existing = std::move(kind);
            return;
        }
    kinds().push_back(std::move(kind));
}

// The pointer leads into the table, and an appended registration may move the entries. It is meant
// for immediate use and should not be stored across registrations.
const VariantPythonKind* findVariantPythonKind(std::uint32_t tag) {
    std::lock_guard lock(kindsMutex());
    for (const VariantPythonKind& kind : kinds())
        if (kind.tag == tag)
            return &kind;
    return nullptr;
}

PyObject* variantToPython(const Variant& value) {
    if (value.isCustom()) {
        bool handled = false;
        PyObject* result = builtinCustomToPython(value, handled);
        // Returned even when null, so that a Python error raised during the conversion reaches the
        // caller and is not covered by a result of None.
        if (handled)
            return result;
        if (const VariantPythonKind* kind = findVariantPythonKind(value.type()))
            return kind->toPython(value);
        // Palettes, file paths and the other program types have no Python form here.
        Py_RETURN_NONE;
    }
    switch (value.type()) {
    case Variant::Bool:
        return PyBool_FromLong(value.toBool() ? 1 : 0);
    case Variant::Char:
    case Variant::Int8:
    case Variant::UInt8:
    case Variant::Int16:
    case Variant::UInt16:
    case Variant::Int32:
    case Variant::UInt32:
    case Variant::Int64:
    case Variant::UInt64:
    case Variant::LongLong:
    case Variant::ULongLong:
    case Variant::Half:
    case Variant::Float:
    case Variant::Double:
        // With no elements there is nothing to read at the data pointer.
        if (value.count() == 0)
            Py_RETURN_NONE;
        return elementToPython(value.type(), static_cast<const unsigned char*>(value.data()));
    case Variant::String:
        return toPython(value.toString());
    case Variant::StringList:
        return toPython(value.toStringList());
    default:
        // Each array kind lies 16 above the kind of its elements, so DoubleArray minus 16 is
        // Double. This and variantArrayToTuple depend on that spacing in the enumeration.
        if (value.type() >= Variant::CharArray && value.type() <= Variant::DoubleArray)
            return elementsToList(value, value.type() - 16);
        Py_RETURN_NONE;
    }
}

// The order of the tests is part of the behaviour. Registered classes come before numbers, because
// an object of theirs may also pass as an int; bool comes before int, since True is an int in
// Python; text comes before sequences, since a string is a sequence too. When nothing fits, a type
// error is thrown.
void variantFromPython(PyObject* object, Variant& out) {
    out = Variant();
    if (!object)
        throw python_type_error("invalid value type");
    if (geometricFromPython(object, out))
        return;
    if (boundFromPython(object, out, VariantPythonKind::Role::Wrapper))
        return;
    if (boundFromPython(object, out, VariantPythonKind::Role::Enumeration))
        return;
    if (PyBool_Check(object)) {
        out = Variant(object == Py_True);
        return;
    }
    if (PyLong_Check(object)) {
        out = Variant(lowInt32(object));
        return;
    }
    if (PyFloat_Check(object)) {
        out = Variant(PyFloat_AsDouble(object));
        return;
    }
    if (isString(object)) {
        out = Variant(pythonString(object));
        return;
    }
    // Takes objects that are numbers without being int or float. They are stored as integers, so
    // Decimal("2.7") becomes 2.
    if (PyNumber_Check(object)) {
        python::Ref number = integerOf(object);
        out = Variant(lowInt32(number.get()));
        return;
    }
    if (PySequence_Check(object)) {
        sequenceVariant(object, out);
        return;
    }
    throw python_type_error("invalid value type");
}

// Uses the expected type for information lists, palettes and pair lists, and otherwise falls back
// to variantFromPython. The result need not have the expected type: a Python int stays an Int32
// even where a Double is expected, and setTaskArgument converts it afterwards.
void variantFromPythonAs(PyObject* object, Variant& out, const Variant& expected) {
    out = Variant();
    const VariantPythonKind* kind = expected.isCustom() ? findVariantPythonKind(expected.type()) : nullptr;
    // variantFromPython tries the wrapper and enumeration roles and not this one, so an
    // information list is recognised only when it is expected.
    if (kind && kind->role == VariantPythonKind::Role::InformationList) {
        kind->fromPython(object, out);
        return;
    }
    if (expected.type() == Variant::typeTag<Palette>() && object && PyDict_Check(object)) {
        Palette palette;
        fromPython(object, palette);
        out = Variant::fromValue(palette);
        return;
    }
    // Without the expected type, a list of tuples would be read element by element; a tuple is no
    // number, so a list with the one pair (0, 1) would turn into a single zero.
    if (expected.type() == Variant::typeTag<PairList>()) {
        PairList pairs;
        fromPython(object, pairs);
        out = Variant::fromValue(pairs);
        return;
    }
    variantFromPython(object, out);
}

// Gives the elements of an array kind, or of a numeric scalar kind, as a tuple. Types outside both
// ranges, such as strings, give None.
PyObject* variantArrayToTuple(const Variant& value) {
    std::uint32_t elementTag = value.type();
    if (elementTag >= Variant::CharArray && elementTag <= Variant::DoubleArray)
        elementTag -= 16;
    else if (elementTag < Variant::Char || elementTag > Variant::Double)
        Py_RETURN_NONE;
    const size_t width = Variant::elementSize(elementTag);
    const auto* p = static_cast<const unsigned char*>(value.data());
    const auto count = static_cast<Py_ssize_t>(value.count());
    python::Ref tuple(PyTuple_New(count));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const unsigned char* element = p + static_cast<size_t>(i) * width;
        PyObject* item = nullptr;
        if (elementTag == Variant::UInt64 || elementTag == Variant::ULongLong) {
            // The unsigned 64-bit kinds come back with their bit pattern read as signed.
            long long signedValue = 0;
            // Copies the eight bytes unchanged, so 18446744073709551615 comes back as -1 and
            // values below 2 to the power 63 stay as they are.
            std::memcpy(&signedValue, element, sizeof(signedValue));
            item = PyLong_FromLongLong(signedValue);
        } else {
            item = elementToPython(elementTag, element);
        }
        if (!item)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

// Reads a sequence into an array of signed 64-bit integers, or of doubles as soon as one element
// is a float. An empty sequence gives an empty integer array.
void variantArrayFromPython(PyObject* object, Variant& out) {
    out = Variant();
    python::Ref sequence(object ? PySequence_Fast(object, "object is not a sequence") : nullptr);
    if (!sequence) {
        PyErr_Clear();
        throw python_type_error("object is not a sequence");
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    // Both lists are filled in the same pass, because a float may turn up after several ints: 1
    // then 2.5 must give 1.0 and 2.5. Elements that are neither int nor float stay zero in both.
    std::vector<long long> integers(static_cast<size_t>(n), 0);
    std::vector<double> doubles(static_cast<size_t>(n), 0.0);
    bool anyFloat = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
        if (PyLong_Check(item)) {
            // An int beyond 64 bits throws here, even if a float elsewhere would make the result
            // an array of doubles.
            const long long v = int64OrInvalid(item);
            integers[static_cast<size_t>(i)] = v;
            doubles[static_cast<size_t>(i)] = static_cast<double>(v);
        } else if (PyFloat_Check(item)) {
            anyFloat = true;
            doubles[static_cast<size_t>(i)] = PyFloat_AsDouble(item);
        }
    }
    if (anyFloat)
        out = Variant(doubles.data(), doubles.size());
    else
        out = Variant(integers.data(), integers.size());
}
