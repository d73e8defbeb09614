#pragma once

// The shared vocabulary of the scripting classes: `fromPython` reads a program value from a borrowed Python
// object (never keeping it) and throws python_type_error / python_value_error with a fixed short text on
// failure; `toPython` builds a new Python object from a program value (null when the interpreter cannot
// allocate it). Everything here needs the interpreter lock.
//
// Two families of number readers exist on purpose. The argument readers (`fromPython` of a bool, an int32 or
// a double) say what was expected ("integer value expected", a TypeError); the element readers
// (`numberFromPython`, used for the items of sequences, tuples and unsigned arguments) say "value is not a
// number" (a ValueError) and keep only the low bits of what the interpreter's 64-bit conversion gives.

#include "core/data_type.h"
#include "core/palette.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "python/python_exceptions.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class Camera;
class Marker;
class Shape;
class ShapeGroup;
class Component;
class Chunk;
class Frame;
class OrthoProjection;

using RgbColor = std::array<std::uint8_t, 3>;
using RgbaColor = std::array<std::uint8_t, 4>;

// ---- predicates and small helpers ----

inline bool isNull(PyObject* object) { return object == nullptr; }
inline bool isNone(PyObject* object) { return object == Py_None; }
inline bool isString(PyObject* object) { return object && PyUnicode_Check(object); }
inline bool isSequence(PyObject* object) { return object && PySequence_Check(object); }

// The class's full name as the class object records it ("Corvantis.Chunk").
std::string typeNameOf(PyTypeObject* type);

// The string reader under its own name, for messages and representations.
std::string pythonString(PyObject* object);

// Stores the value under the key and drops both references whatever the outcome; the interpreter's result.
int setDictItemStealing(PyObject* dict, PyObject* key, PyObject* value);
int setDictItemStealing(PyObject* dict, const char* key, PyObject* value);

// The interpreter's keyword-argument parser; false with the Python error set on failure.
template <class... Outputs>
bool parseArguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                    Outputs... outputs) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), outputs...) != 0;
}

// ---- element readers ----

void numberFromPython(PyObject* object, std::int8_t& value);
void numberFromPython(PyObject* object, std::uint8_t& value);
void numberFromPython(PyObject* object, std::int16_t& value);
void numberFromPython(PyObject* object, std::uint16_t& value);
void numberFromPython(PyObject* object, std::int32_t& value);
void numberFromPython(PyObject* object, std::uint32_t& value);
void numberFromPython(PyObject* object, std::int64_t& value);
void numberFromPython(PyObject* object, std::uint64_t& value);
void numberFromPython(PyObject* object, float& value);
void numberFromPython(PyObject* object, double& value);

// Pairs: only a tuple (or a tuple subclass) of exactly two items, "value is not a tuple" otherwise.
void fromPython(PyObject* object, std::pair<std::int32_t, std::int32_t>& value);
void fromPython(PyObject* object, std::pair<std::uint32_t, std::uint32_t>& value);

// ---- argument readers ----

void fromPython(PyObject* object, bool& value);
void fromPython(PyObject* object, std::int32_t& value);
void fromPython(PyObject* object, std::uint32_t& value);
void fromPython(PyObject* object, std::uint64_t& value);
void fromPython(PyObject* object, double& value);
void fromPython(PyObject* object, float& value);
void fromPython(PyObject* object, half& value);
void fromPython(PyObject* object, std::string& value);

void fromPython(PyObject* object, RgbColor& value);
void fromPython(PyObject* object, RgbaColor& value);
void fromPython(PyObject* object, Palette& value);

// A `Vector` (its components), else any sequence of numbers.
void fromPython(PyObject* object, std::vector<double>& value);
void fromPython(PyObject* object, vector2<double>& value);
void fromPython(PyObject* object, vector3<double>& value);
void fromPython(PyObject* object, vector4<double>& value);
void fromPython(PyObject* object, vector2<float>& value);
void fromPython(PyObject* object, vector3<float>& value);
void fromPython(PyObject* object, vector3<std::uint32_t>& value);

// A `Matrix` of the shape, else a sequence of rows (each a `Vector` or a sequence of numbers).
void fromPython(PyObject* object, matrix2x3<double>& value);
void fromPython(PyObject* object, matrix3x3<double>& value);
void fromPython(PyObject* object, matrix4x4<double>& value);

// Document objects: an instance of the class with an object behind it.
void fromPython(PyObject* object, std::shared_ptr<Camera>& value);
void fromPython(PyObject* object, std::shared_ptr<Marker>& value);
void fromPython(PyObject* object, std::shared_ptr<Shape>& value);
void fromPython(PyObject* object, std::shared_ptr<ShapeGroup>& value);
void fromPython(PyObject* object, std::shared_ptr<Component>& value);
void fromPython(PyObject* object, std::shared_ptr<Chunk>& value);
void fromPython(PyObject* object, std::shared_ptr<Frame>& value);
// An `OrthoProjection`, or a `CoordinateSystem` with the identity matrix.
void fromPython(PyObject* object, OrthoProjection& value);

// Sequences: any iterable (a dict gives its keys); each item through its element reader.
void fromPython(PyObject* object, std::vector<std::uint8_t>& value);
void fromPython(PyObject* object, std::vector<std::int16_t>& value);
void fromPython(PyObject* object, std::vector<std::int32_t>& value);
void fromPython(PyObject* object, std::vector<std::uint32_t>& value);
void fromPython(PyObject* object, std::vector<float>& value);
void fromPython(PyObject* object, std::vector<std::pair<std::uint32_t, std::uint32_t>>& value);
void fromPython(PyObject* object, std::vector<std::vector<double>>& value);
void fromPython(PyObject* object, std::vector<std::string>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Camera>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Marker>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Shape>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<ShapeGroup>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Component>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Chunk>>& value);
void fromPython(PyObject* object, std::vector<std::shared_ptr<Frame>>& value);

// The keys of document objects of one kind (Camera, Marker, Shape, ShapeGroup, Component, Chunk, Frame): a
// sequence converted as a list of those objects, then each object's key, ascending without duplicates.
template <class Object>
void keysFromPython(PyObject* object, std::set<std::int32_t>& keys);

// Sets of numbers: a sequence of integers, ascending without duplicates.
void fromPython(PyObject* object, std::set<std::int32_t>& value);
void fromPython(PyObject* object, std::set<std::uint32_t>& value);

// The bytes an object's read() gives: a str as UTF-8, else a sequence of integers (so bytes work).
std::string textFromStream(PyObject* stream);

// Half precision from a float, round to nearest with ties to even; the result's bits.
std::uint16_t roundToHalfBits(float value);

// ---- builders ----

PyObject* toPython(std::int32_t value);
PyObject* toPython(std::int64_t value);
PyObject* toPython(std::uint32_t value);
PyObject* toPython(std::uint64_t value);
PyObject* toPython(float value);
PyObject* toPython(double value);
PyObject* toPython(bool value);
PyObject* toPython(const char* text);
PyObject* toPython(const std::string& text);
PyObject* toPython(const std::vector<double>& values);
PyObject* toPython(const std::vector<float>& values);
PyObject* toPython(const std::vector<std::int32_t>& values);
PyObject* toPython(const std::vector<std::string>& values);
PyObject* toPython(const vector3<std::uint32_t>& values);
PyObject* toPython(const RgbColor& color);
PyObject* toPython(const RgbaColor& color);
PyObject* toPython(const vector2<double>& value);
PyObject* toPython(const vector3<double>& value);
PyObject* toPython(const vector4<double>& value);
PyObject* toPython(const vector2<float>& value);
PyObject* toPython(const vector3<float>& value);
PyObject* toPython(const matrix2x3<double>& value);
PyObject* toPython(const matrix3x3<double>& value);
PyObject* toPython(const matrix4x4<double>& value);
PyObject* toPython(const Palette& palette);
PyObject* toPython(const std::pair<std::uint32_t, std::uint32_t>& pair);
PyObject* toPython(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);
PyObject* toPythonNone();

// A new `Vector` with the components.
PyObject* makeVector(std::vector<double> components);
