/*
 * Converts values between Python objects and the C++ types of the document, in both directions.
 * The readers fill a reference argument and throw a C++ exception when a conversion fails; the
 * builders return a new reference, or null with the interpreter's error left pending. Readers of
 * compound types go through the sequence helpers down to numberFromPython or to another
 * fromPython, so nested types are put together from the same few steps. Readers that accept a
 * wrapper class look for its payload first, and only once that class has been built, because
 * asking earlier is a program fault.
 */
#include "python/python_converters.h"

#include "document/camera.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/shape.h"
#include "document/shape_group.h"
#include "python/python_matrix.h"
#include "python/scripting_payloads.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The interpreter's fast-sequence view of an object: a list or tuple itself, any other iterable made into a
// list. Released with the holder.
class FastSequence {
public:
    explicit FastSequence(PyObject* object)
        : sequence_(object ? PySequence_Fast(object, "object is not a sequence") : nullptr) {
        // The interpreter's error is replaced by our own exception, whatever it was, so an error
        // raised while iterating is also reported as "not a sequence". A null object takes the
        // same path.
        if (!sequence_) {
            PyErr_Clear();
            throw python_type_error("object is not a sequence");
        }
    }
    Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(sequence_.get()); }
    // Borrowed.
    PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(sequence_.get(), i); }

private:
    // Keeps the list or tuple alive, and with it the borrowed elements that operator[] hands out.
    python::Ref sequence_;
};

// The interpreter's signed 64-bit conversion; -1 counts as a failure only with an error pending.
bool readInt64(PyObject* object, long long& value) {
    // An integer outside the signed 64-bit range fails as well, since the interpreter then raises
    // an overflow error.
    value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool readDouble(PyObject* object, double& value) {
    // Python integers are accepted too, and a real -1.0 is told from a failure by the pending
    // error, as in readInt64.
    value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Reads at 64 bits and then narrows without a range check, so the smaller types keep the low bits:
// 300 read into a std::uint8_t gives 44, and -1 gives 255. A caller that needs a range has to
// check it itself.
template <class Integer>
void integerElement(PyObject* object, Integer& value) {
    long long wide = 0;
    if (!readInt64(object, wide))
        throw python_value_error("value is not a number");
    value = static_cast<Integer>(wide);
}

// The vector is cleared first and filled as the elements convert, so after a failure it holds
// those read before the bad one: [1, 2, "a"] leaves 1 and 2. A caller that must keep its old value
// on failure reads into a local vector, as setFromPython does.
template <class Element>
void sequenceFromPython(PyObject* object, std::vector<Element>& values) {
    values.clear();
    FastSequence sequence(object);
    const Py_ssize_t n = sequence.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Element element{};
        // Arithmetic elements go to numberFromPython, so a bad one is reported as a value error.
        // Through fromPython a bad integer or double could be a type error instead.
        if constexpr (std::is_arithmetic_v<Element>)
            numberFromPython(sequence[i], element);
        else
            fromPython(sequence[i], element);
        values.push_back(std::move(element));
    }
}

// Reads the doubles of a `Vector` or of a sequence, keeping at most `capacity` of them in `out`, and answers
// the count the object holds. Elements beyond the capacity are still checked, so that a bad element is
// reported before a wrong count, but nothing is stored for them: a huge sequence given for a 3-vector costs
// no memory.
size_t readDoubles(PyObject* object, double* out, size_t capacity) {
    // A `Vector` is read straight from its payload, without going through the sequence protocol.
    if (PyVector::typeObject) {
        if (PyVector* vector = PyVector::payload(object)) {
            for (size_t i = 0; i < vector->values.size() && i < capacity; ++i)
                out[i] = vector->values[i];
            // The full length is returned even when less was copied, so a `Vector` of 4 given for
            // 3 is seen as a wrong count and not silently cut.
            return vector->values.size();
        }
    }
    FastSequence sequence(object);
    const Py_ssize_t n = sequence.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        double value = 0.0;
        numberFromPython(sequence[i], value);
        if (static_cast<size_t>(i) < capacity)
            out[i] = value;
    }
    return static_cast<size_t>(n);
}

// The callers pass uninitialised arrays. That works because they are used only after the count has
// matched N, when every slot has been written.
template <size_t N>
void fixedVector(PyObject* object, double (&values)[N], const char* message) {
    if (readDoubles(object, values, N) != N)
        throw python_type_error(message);
}

// A `Matrix` of exactly rows x columns, or a sequence of rows of that many values.
void fixedMatrix(PyObject* object, double* out, int rows, int columns, const char* message) {
    // The class check comes first because payload() fails hard while the `Matrix` class does not
    // exist yet.
    if (MatrixData::typeObject) {
        if (MatrixData* matrix = MatrixData::payload(object)) {
            if (matrix->rows != rows || matrix->columns != columns)
                throw python_type_error(message);
            std::copy(matrix->values.begin(), matrix->values.end(), out);
            return;
        }
    }
    FastSequence sequence(object);
    // The number of rows is checked before any element is read, so here a wrong row count is
    // reported ahead of a bad element. Within a row readDoubles keeps the opposite order.
    if (sequence.size() != rows)
        throw python_type_error(message);
    // Rows are written one after another: in a 2x3 matrix, row 1 starts at out + 3. `out` must
    // have room for rows * columns doubles. A row may be a `Vector` as well as a plain sequence.
    for (int r = 0; r < rows; ++r)
        if (readDoubles(sequence[r], out + static_cast<size_t>(r) * columns, columns) != static_cast<size_t>(columns))
            throw python_type_error(message);
}

// Works like readDoubles: elements past N are converted and dropped, and `count` gets the true
// length. Slots past the end of a short sequence keep what the caller put there, so the caller
// must check `count` before using the bytes.
template <size_t N>
void colorBytes(PyObject* object, std::uint8_t (&bytes)[N], size_t& count) {
    FastSequence sequence(object);
    const Py_ssize_t n = sequence.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint8_t byte = 0;
        numberFromPython(sequence[i], byte);
        if (static_cast<size_t>(i) < N)
            bytes[i] = byte;
    }
    count = static_cast<size_t>(n);
}

// Takes a share in the document object held by a Python wrapper. `member` chooses which pointer of
// the payload is read, which lets one Python class serve two C++ types, as PyChunk does for Chunk
// and Frame.
template <class Payload, class Object, class Member>
void documentObject(PyObject* object, std::shared_ptr<Object>& value, Member member, const char* message) {
    Payload* payload = Payload::typeObject ? Payload::payload(object) : nullptr;
    // A wrapper of the right class whose pointer is empty is refused with the same message, so
    // after a successful read `value` is never null.
    if (!payload || !(payload->*member))
        throw python_value_error(message);
    value = payload->*member;
}

// The values travel as long long, which holds every std::uint32_t and color byte without loss.
PyObject* tupleOf(std::initializer_list<long long> values) {
    python::Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple)
        return nullptr;
    Py_ssize_t i = 0;
    for (long long v : values) {
        PyObject* item = PyLong_FromLongLong(v);
        // Returning here releases the half-filled tuple through its holder, along with the items
        // already placed. Slots still empty are null, which the tuple's deallocation accepts.
        if (!item)
            return nullptr;
        // The macro takes over the reference to `item`, so it is not released here.
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple.release();
}

// `make` must return a new reference, which the list takes over, or null with the Python error
// set. On null the list is dropped with the items built so far, and the error stays pending for
// the caller.
template <class Values, class Make>
PyObject* listOf(const Values& values, Make make) {
    python::Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = make(values[i]);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* makeMatrix(int rows, int columns, const double* values) {
    return PythonClass<MatrixData>::wrap(std::make_unique<MatrixData>(rows, columns, values));
}

}  // namespace

// ---- helpers ----

std::string typeNameOf(PyTypeObject* type) {
    // A null type or a type without a name gives an empty string, because building a std::string
    // from a null pointer is not allowed.
    return type && type->tp_name ? type->tp_name : "";
}

std::string pythonString(PyObject* object) {
    std::string value;
    fromPython(object, value);
    return value;
}

// Takes over both references whether or not it succeeds, so results of the builders can be passed
// in directly, unchecked. If one of them is null, the other is still released and -1 is returned,
// with the failed builder's error still pending.
int setDictItemStealing(PyObject* dict, PyObject* key, PyObject* value) {
    python::Ref keyRef(key);
    python::Ref valueRef(value);
    if (!dict || !key || !value)
        return -1;
    // PyDict_SetItem takes references of its own, so the holders may release ours on return.
    return PyDict_SetItem(dict, key, value);
}

// The same contract for a C string key, which is not owned; only `value` is taken over.
int setDictItemStealing(PyObject* dict, const char* key, PyObject* value) {
    python::Ref valueRef(value);
    if (!dict || !value)
        return -1;
    return PyDict_SetItemString(dict, key, value);
}

// ---- element readers ----

void numberFromPython(PyObject* object, std::int8_t& value) { integerElement(object, value); }
// The element readers expect a non-null object. The null checks are in the argument readers below,
// where an argument may be absent.
void numberFromPython(PyObject* object, std::uint8_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::int16_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::uint16_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::int32_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::uint32_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::int64_t& value) { integerElement(object, value); }
void numberFromPython(PyObject* object, std::uint64_t& value) { integerElement(object, value); }

void numberFromPython(PyObject* object, float& value) {
    // Converts through double, so the value is rounded to the nearest float only at the end.
    double wide = 0.0;
    numberFromPython(object, wide);
    value = static_cast<float>(wide);
}

void numberFromPython(PyObject* object, double& value) {
    if (!readDouble(object, value))
        throw python_value_error("value is not a number");
}

// Only a tuple of exactly two is taken; a list such as [1, 2] is refused, unlike for vectors and
// colors. `first` is already written when `second` fails to convert.
template <class Integer>
static void pairFromPython(PyObject* object, std::pair<Integer, Integer>& value) {
    if (!object || !PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2)
        throw python_type_error("value is not a tuple");
    numberFromPython(PyTuple_GET_ITEM(object, 0), value.first);
    numberFromPython(PyTuple_GET_ITEM(object, 1), value.second);
}

void fromPython(PyObject* object, std::pair<std::int32_t, std::int32_t>& value) { pairFromPython(object, value); }
void fromPython(PyObject* object, std::pair<std::uint32_t, std::uint32_t>& value) { pairFromPython(object, value); }

// ---- argument readers ----

void fromPython(PyObject* object, bool& value) {
    long long wide = 0;
    if (!object || !readInt64(object, wide))
        throw python_type_error("boolean value expected");
    // Any integer is accepted, not just True and False, and the low 32 bits decide: 2 reads as
    // true.
    value = static_cast<std::uint32_t>(wide) != 0;
}

// A bad argument is a type error here, whereas numberFromPython reports the same object as a value
// error. The unsigned readers below keep the value error.
void fromPython(PyObject* object, std::int32_t& value) {
    long long wide = 0;
    if (!object || !readInt64(object, wide))
        throw python_type_error("integer value expected");
    value = static_cast<std::int32_t>(wide);
}

void fromPython(PyObject* object, std::uint32_t& value) {
    if (!object)
        throw python_value_error("value is not a number");
    numberFromPython(object, value);
}

void fromPython(PyObject* object, std::uint64_t& value) {
    if (!object)
        throw python_value_error("value is not a number");
    numberFromPython(object, value);
}

// `value` is overwritten even when the read fails: it then holds the -1.0 that the interpreter
// returned.
void fromPython(PyObject* object, double& value) {
    if (!object || !readDouble(object, value))
        throw python_type_error("floating point value expected");
}

void fromPython(PyObject* object, float& value) {
    double wide = 0.0;
    fromPython(object, wide);
    value = static_cast<float>(wide);
}

// Converts the 32-bit pattern of a float to the 16-bit pattern of a half, with 5 exponent bits and
// 10 mantissa bits. Values too large become infinity, values too small become a signed zero, and
// everything between is rounded to nearest, ties to even. For example, 1.0 has exponent 0 after
// removing the bias and an empty mantissa, so the result is 15 << 10, or 0x3C00.
std::uint16_t roundToHalfBits(float value) {
    std::uint32_t bits = 0;
    // Copying the bytes is the well-defined way to see the bit pattern; reading the float through
    // an integer pointer would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof(bits));
    // The sign moves from bit 31 to bit 15 and is put on every result, so -0.0 stays negative
    // zero.
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    const std::uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 0xFF) {
        if (mantissa == 0)
            return sign | 0x7C00u;
        // A NaN keeps its sign and its top ten mantissa bits, and stays a NaN when those are all zero.
        std::uint16_t top = static_cast<std::uint16_t>(mantissa >> 13);
        if (top == 0)
            top = 1;
        return sign | 0x7C00u | top;
    }
    const int e = static_cast<int>(exponent) - 127;
    // From 2^16 upwards nothing can round back into range, as the largest finite half is 65504.
    if (e >= 16)
        return sign | 0x7C00u;
    if (e >= -14) {
        // Normal: keep 10 mantissa bits, round the 13 dropped ones to nearest, ties to even. A carry out of
        // the mantissa moves into the exponent, which is what makes 65520 become infinity.
        std::uint32_t half = (static_cast<std::uint32_t>(e + 15) << 10) | (mantissa >> 13);
        const std::uint32_t rest = mantissa & 0x1FFFu;
        // 65520 shows the carry: its kept bits are 0x7BFF and the rest is exactly 0x1000. It is a
        // tie with an odd last bit, so it rounds up to 0x7C00, the pattern of infinity.
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
            ++half;
        if (half >= 0x7C00u)
            return sign | 0x7C00u;
        return sign | static_cast<std::uint16_t>(half);
    }
    // Below 2^-25 a value is less than half of the smallest subnormal, 2^-24, and rounds to zero.
    // 2^-25 itself must go on, since larger values with the same exponent round up.
    if (e < -25)
        return sign;
    // Subnormal: the full significand shifted to units of 2^-24, rounded the same way.
    const std::uint32_t significand = mantissa | 0x800000u;
    const std::uint32_t shift = static_cast<std::uint32_t>(-e - 1);  // 14 for 2^-15 ... 24 for 2^-25
    // For exactly 2^-25 the shift is 24: `half` is 0 and the rest equals `halfway`, a tie that
    // stays at the even 0. With any lower mantissa bit set the rest is greater and the result is
    // 1. If rounding carries out of the ten mantissa bits, the result is 0x0400, the smallest
    // normal half, so no extra case is needed.
    std::uint32_t half = significand >> shift;
    const std::uint32_t rest = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u)))
        ++half;
    return sign | static_cast<std::uint16_t>(half);
}

void fromPython(PyObject* object, half& value) {
    double wide = 0.0;
    if (!object || !readDouble(object, wide))
        throw python_value_error("value is not a number");
    // The double is first rounded to float, because roundToHalfBits works on the 32-bit pattern.
    value.setBits(roundToHalfBits(static_cast<float>(wide)));
}

void fromPython(PyObject* object, std::string& value) {
    if (!isString(object))
        throw python_value_error("value is not a string");
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) {
        PyErr_Clear();
        throw python_value_error("value is not a string");
    }
    // The buffer belongs to the Python string, so the text is copied before the object can go
    // away.
    value = text;
}

void fromPython(PyObject* object, RgbColor& value) {
    std::uint8_t bytes[3] = {};
    size_t count = 0;
    colorBytes(object, bytes, count);
    if (count != 3)
        throw python_type_error("invalid value type");
    value = {bytes[0], bytes[1], bytes[2]};
}

void fromPython(PyObject* object, RgbaColor& value) {
    std::uint8_t bytes[4] = {0, 0, 0, 255};
    size_t count = 0;
    colorBytes(object, bytes, count);
    // Three or four components are accepted, and a missing alpha means opaque: (10, 20, 30)
    // becomes 10, 20, 30, 255.
    if (count != 3 && count != 4)
        throw python_type_error("invalid value type");
    value = {bytes[0], bytes[1], bytes[2], count == 3 ? std::uint8_t(255) : bytes[3]};
}

// Anything but a dict, None included, gives an empty palette without an error. In a dict, each key
// is a level and each value must be a tuple of three numbers; a list is refused. Entries follow
// the order of the dict.
void fromPython(PyObject* object, Palette& value) {
    value.entries.clear();
    if (!object || !PyDict_Check(object))
        return;
    PyObject* key = nullptr;
    PyObject* color = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next hands out borrowed references and keeps its place in `position`, which must
    // start at 0 and not be changed in the loop.
    while (PyDict_Next(object, &position, &key, &color)) {
        double level = 0.0;
        fromPython(key, level);
        if (!PyTuple_Check(color))
            throw python_type_error("value is not a tuple");
        if (PyTuple_GET_SIZE(color) != 3)
            throw python_type_error("tuple must contain 3 values");
        PaletteEntry entry;
        entry.value = static_cast<float>(level);
        numberFromPython(PyTuple_GET_ITEM(color, 0), entry.red);
        numberFromPython(PyTuple_GET_ITEM(color, 1), entry.green);
        numberFromPython(PyTuple_GET_ITEM(color, 2), entry.blue);
        // An entry is added only when its level and all three components have been read, so a
        // failure leaves the earlier entries but no partial one.
        value.entries.push_back(entry);
    }
}

void fromPython(PyObject* object, std::vector<double>& value) {
    value.clear();
    if (PyVector::typeObject) {
        if (PyVector* vector = PyVector::payload(object)) {
            // The components are copied, so later changes to the `Vector` do not reach `value`.
            value = vector->values;
            return;
        }
    }
    sequenceFromPython(object, value);
}

void fromPython(PyObject* object, vector2<double>& value) {
    double v[2];
    fixedVector(object, v, "expected 2 component vector");
    value = {v[0], v[1]};
}

void fromPython(PyObject* object, vector3<double>& value) {
    double v[3];
    fixedVector(object, v, "expected 3 component vector");
    value = {v[0], v[1], v[2]};
}

void fromPython(PyObject* object, vector4<double>& value) {
    double v[4];
    fixedVector(object, v, "expected 4 component vector");
    value = {v[0], v[1], v[2], v[3]};
}

// Reading through the double version keeps its checks and its message, and leaves `value`
// untouched when the read fails.
void fromPython(PyObject* object, vector2<float>& value) {
    vector2<double> wide;
    fromPython(object, wide);
    value = {static_cast<float>(wide.x), static_cast<float>(wide.y)};
}

void fromPython(PyObject* object, vector3<float>& value) {
    vector3<double> wide;
    fromPython(object, wide);
    value = {static_cast<float>(wide.x), static_cast<float>(wide.y), static_cast<float>(wide.z)};
}

void fromPython(PyObject* object, vector3<std::uint32_t>& value) {
    FastSequence sequence(object);
    const Py_ssize_t n = sequence.size();
    std::uint32_t v[3] = {};
    // Every element is converted, also past the third, so a bad element is reported before a wrong
    // count, as in readDoubles.
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint32_t element = 0;
        numberFromPython(sequence[i], element);
        if (i < 3)
            v[i] = element;
    }
    if (n != 3)
        throw python_type_error("invalid value type");
    value = {v[0], v[1], v[2]};
}

void fromPython(PyObject* object, matrix2x3<double>& value) { fixedMatrix(object, value.data(), 2, 3, "expected 2x3 matrix"); }
void fromPython(PyObject* object, matrix3x3<double>& value) { fixedMatrix(object, value.data(), 3, 3, "expected 3x3 matrix"); }
void fromPython(PyObject* object, matrix4x4<double>& value) { fixedMatrix(object, value.data(), 4, 4, "expected 4x4 matrix"); }

void fromPython(PyObject* object, std::shared_ptr<Camera>& value) {
    documentObject<PyCamera>(object, value, &PyCamera::camera, "value is not a Camera object");
}
void fromPython(PyObject* object, std::shared_ptr<Marker>& value) {
    documentObject<PyMarker>(object, value, &PyMarker::marker, "value is not a Marker object");
}
void fromPython(PyObject* object, std::shared_ptr<Shape>& value) {
    documentObject<PyShape>(object, value, &PyShape::shape, "value is not a Shape object");
}
void fromPython(PyObject* object, std::shared_ptr<ShapeGroup>& value) {
    documentObject<PyShapeGroup>(object, value, &PyShapeGroup::group, "value is not a ShapeGroup object");
}
void fromPython(PyObject* object, std::shared_ptr<Component>& value) {
    documentObject<PyComponent>(object, value, &PyComponent::component, "value is not a Component object");
}
void fromPython(PyObject* object, std::shared_ptr<Chunk>& value) {
    documentObject<PyChunk>(object, value, &PyChunk::chunk, "value is not a Chunk object");
}
// A frame is given from Python as a Chunk object. One whose `frame` pointer is empty is refused
// with the message about Chunk.
void fromPython(PyObject* object, std::shared_ptr<Frame>& value) {
    documentObject<PyChunk>(object, value, &PyChunk::frame, "value is not a Chunk object");
}

void fromPython(PyObject* object, OrthoProjection& value) {
    if (PyOrthoProjection::typeObject) {
        if (PyOrthoProjection* projection = PyOrthoProjection::payload(object)) {
            // The wrapper may be bound to a value stored elsewhere, so its copy is refreshed
            // before it is read.
            projection->pull();
            value = projection->data;
            return;
        }
    }
    if (PyCoordinateSystem::typeObject) {
        if (PyCoordinateSystem* crs = PyCoordinateSystem::payload(object)) {
            crs->pull();
            // A bare coordinate system stands for a projection with the identity matrix, so
            // callers can pass either object.
            value = OrthoProjection(crs->data, matrix4x4<double>::identity());
            return;
        }
    }
    throw python_type_error("value is not OrthoProjection or CoordinateSystem object");
}

// A `bytes` object works here too, since iterating it yields integers.
void fromPython(PyObject* object, std::vector<std::uint8_t>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::int16_t>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::int32_t>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::uint32_t>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<float>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::pair<std::uint32_t, std::uint32_t>>& value) {
    sequenceFromPython(object, value);
}
// Each row goes through the std::vector<double> reader, so a row may be a `Vector`, and rows may
// differ in length.
void fromPython(PyObject* object, std::vector<std::vector<double>>& value) { sequenceFromPython(object, value); }
// A plain string is itself a sequence, so "ab" is read as the two strings "a" and "b".
void fromPython(PyObject* object, std::vector<std::string>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Camera>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Marker>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Shape>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<ShapeGroup>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Component>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Chunk>>& value) { sequenceFromPython(object, value); }
void fromPython(PyObject* object, std::vector<std::shared_ptr<Frame>>& value) { sequenceFromPython(object, value); }

// The set is replaced only after every number has been read, so a failure leaves the old one in
// place. Duplicates collapse: [3, 1, 3] gives 1 and 3.
template <class Integer>
static void setFromPython(PyObject* object, std::set<Integer>& value) {
    std::vector<Integer> numbers;
    sequenceFromPython(object, numbers);
    value = std::set<Integer>(numbers.begin(), numbers.end());
}

void fromPython(PyObject* object, std::set<std::int32_t>& value) { setFromPython(object, value); }

template <class Object>
void keysFromPython(PyObject* object, std::set<std::int32_t>& keys) {
    std::vector<std::shared_ptr<Object>> objects;
    sequenceFromPython(object, objects);
    // Clearing waits until all objects have been read, so a wrong object in the list leaves `keys`
    // as it was. The pointers need no null check, because documentObject refuses empty ones.
    keys.clear();
    for (const auto& item : objects)
        keys.insert(item->key());
}

// The template body is in this source file, so each type used from other files needs its own
// instantiation here; without one the program fails to link.
template void keysFromPython<Camera>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<Marker>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<Shape>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<ShapeGroup>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<Component>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<Chunk>(PyObject*, std::set<std::int32_t>&);
template void keysFromPython<Frame>(PyObject*, std::set<std::int32_t>&);
void fromPython(PyObject* object, std::set<std::uint32_t>& value) { setFromPython(object, value); }

// Calls read() without a size and accepts either kind of result: text is taken as UTF-8, and
// anything else is read as a sequence of byte values, which covers `bytes`.
std::string textFromStream(PyObject* stream) {
    python::Ref result(stream ? PyObject_CallMethod(stream, "read", nullptr) : nullptr);
    // A missing stream, an object without read() and an error raised inside read() all end in the
    // same type error; the original Python error is discarded.
    if (!result) {
        PyErr_Clear();
        throw python_type_error("stream object expected");
    }
    if (isString(result.get()))
        return pythonString(result.get());
    std::vector<std::uint8_t> bytes;
    sequenceFromPython(result.get(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// ---- builders ----

PyObject* toPython(std::int32_t value) { return PyLong_FromLong(value); }
PyObject* toPython(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* toPython(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }
PyObject* toPython(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
// Widening to double is exact, so Python shows the float's real value: 0.1f appears as
// 0.10000000149011612.
PyObject* toPython(float value) { return PyFloat_FromDouble(value); }
PyObject* toPython(double value) { return PyFloat_FromDouble(value); }
PyObject* toPython(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* toPython(const char* text) {
    if (!text)
        return toPythonNone();
    // With "replace", bytes that are not valid UTF-8 become replacement characters, so badly
    // encoded text does not make the call fail.
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

PyObject* toPython(const std::string& text) { return toPython(text.c_str()); }

PyObject* toPython(const std::vector<double>& values) {
    return listOf(values, [](double v) { return PyFloat_FromDouble(v); });
}
PyObject* toPython(const std::vector<float>& values) {
    return listOf(values, [](float v) { return PyFloat_FromDouble(v); });
}
PyObject* toPython(const std::vector<std::int32_t>& values) {
    return listOf(values, [](std::int32_t v) { return PyLong_FromLong(v); });
}
PyObject* toPython(const std::vector<std::string>& values) {
    return listOf(values, [](const std::string& v) { return toPython(v); });
}

PyObject* toPython(const vector3<std::uint32_t>& values) { return tupleOf({values.x, values.y, values.z}); }
PyObject* toPython(const RgbColor& color) { return tupleOf({color[0], color[1], color[2]}); }
PyObject* toPython(const RgbaColor& color) { return tupleOf({color[0], color[1], color[2], color[3]}); }

PyObject* toPython(const vector2<double>& value) { return makeVector({value.x, value.y}); }
PyObject* toPython(const vector3<double>& value) { return makeVector({value.x, value.y, value.z}); }
PyObject* toPython(const vector4<double>& value) { return makeVector({value.x, value.y, value.z, value.w}); }
PyObject* toPython(const vector2<float>& value) { return makeVector({value.x, value.y}); }
PyObject* toPython(const vector3<float>& value) { return makeVector({value.x, value.y, value.z}); }

PyObject* toPython(const matrix2x3<double>& value) { return makeMatrix(2, 3, value.data()); }
PyObject* toPython(const matrix3x3<double>& value) { return makeMatrix(3, 3, value.data()); }
PyObject* toPython(const matrix4x4<double>& value) { return makeMatrix(4, 4, value.data()); }

// Levels are stored as float and become double keys, so a palette read with the key 0.1 comes back
// with 0.10000000149011612. Entries with equal levels share one key, and the last one wins.
PyObject* toPython(const Palette& palette) {
    python::Ref dict(PyDict_New());
    if (!dict)
        return nullptr;
    for (const PaletteEntry& entry : palette.entries) {
        PyObject* color = tupleOf({entry.red, entry.green, entry.blue});
        // `color` may be null here: setDictItemStealing then releases the new key and answers -1,
        // so a separate check is not needed.
        if (setDictItemStealing(dict.get(), PyFloat_FromDouble(entry.value), color) < 0)
            return nullptr;
    }
    return dict.release();
}

PyObject* toPython(const std::pair<std::uint32_t, std::uint32_t>& pair) { return tupleOf({pair.first, pair.second}); }

PyObject* toPython(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    return listOf(pairs, [](const std::pair<std::uint32_t, std::uint32_t>& pair) { return toPython(pair); });
}

// Returns a new reference to None, so callers can treat it like the result of any other builder.
PyObject* toPythonNone() { Py_RETURN_NONE; }

// Takes the components by value and moves them on, so a temporary list of components is not copied
// again on its way into the payload.
PyObject* makeVector(std::vector<double> components) {
    return PythonClass<PyVector>::wrap(std::make_unique<PyVector>(std::move(components)));
}
