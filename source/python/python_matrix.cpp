/*
 * Gives Python scripts a matrix of doubles, stored row after row in one flat vector. Construction
 * runs from matrixNew through wrapMatrix to fillFromArguments; afterwards each slot function
 * reaches the payload behind its Python object and works inside a guard that turns C++ exceptions
 * into Python errors. Code here keeps the length of values equal to rows times columns, and the
 * arithmetic indexes the vector on that basis. Only zeroing, setting the size and assigning
 * elements change an existing matrix; the other operations build new objects. The tables near the
 * end connect these functions to the Python type.
 */
#include "python/python_matrix.h"

#include "geom/dense_solvers.h"
#include "python/python_converters.h"
#include "python/scripting_payloads.h"

#include <cmath>
#include <sstream>

// Neither count may be negative, since the conversion to size_t would make it huge. A source must
// hold at least rowCount * columnCount values in row order; a null source gives zeros.
MatrixData::MatrixData(std::int32_t rowCount, std::int32_t columnCount, const double* source)
    : columns(columnCount), rows(rowCount) {
    const size_t n = static_cast<size_t>(rowCount) * static_cast<size_t>(columnCount);
    if (source)
        values.assign(source, source + n);
    else
        values.assign(n, 0.0);
}

namespace {

using Matrix = MatrixData;

// Fills the payload from the constructor's arguments: only the first positional argument counts, a
// sequence of rows of equal length.
void fillFromArguments(Matrix& matrix, PyObject* args) {
    // Starting from a default matrix means that a missing argument or an empty outer sequence
    // needs no further handling.
    matrix = Matrix();
    if (!args || PyTuple_GET_SIZE(args) == 0)
        return;
    std::vector<std::vector<double>> rowValues;
    fromPython(PyTuple_GET_ITEM(args, 0), rowValues);
    if (rowValues.empty())
        return;
    const size_t columns = rowValues.front().size();
    // All row lengths are checked before the payload is touched, so ragged input raises TypeError
    // without leaving a half-filled matrix.
    for (const auto& row : rowValues)
        if (row.size() != columns)
            throw python_type_error("numeric sequences have different sizes");
    matrix.rows = static_cast<std::int32_t>(rowValues.size());
    matrix.columns = static_cast<std::int32_t>(columns);
    // Appending the rows one after another sets the storage order. [[1,2,3],[4,5,6]] becomes rows
    // 2, columns 3 and values 1 to 6, with element (1,0) at index 1 * 3 + 0 = 3.
    matrix.values.reserve(rowValues.size() * columns);
    for (const auto& row : rowValues)
        matrix.values.insert(matrix.values.end(), row.begin(), row.end());
}

// Throws instead of returning null, so it has to be called inside a guard. The reference points
// into the Python object and is valid only while that object lives.
Matrix& self(PyObject* object) {
    Matrix* matrix = Matrix::payload(object);
    if (!matrix)
        throw python_type_error("invalid object");
    return *matrix;
}

PyObject* newMatrix(Matrix value) {
    return PythonClass<Matrix>::wrap(std::make_unique<Matrix>(std::move(value)));
}

PyObject* newVector(std::vector<double> values) {
    return makeVector(std::move(values));
}

// Null means that the object is not a vector, or that the vector type has not been set up yet, in
// which case payload must not be asked. The result is borrowed from the object.
const std::vector<double>* vectorValues(PyObject* object) {
    PyVector* vector = PyVector::typeObject ? PyVector::payload(object) : nullptr;
    return vector ? &vector->values : nullptr;
}

// Expects a square matrix of at most four rows, which requireSquareUpTo4 ensures: the last case
// reads sixteen values whatever the row count. An empty matrix gives 0. For [[1,2],[3,4]] the
// result is 1 * 4 - 2 * 3 = -2.
double determinant(const Matrix& m) {
    const double* a = m.values.data();
    switch (m.rows) {
    case 0:
        return 0.0;
    case 1:
        return a[0];
    case 2:
        return a[0] * a[3] - a[1] * a[2];
    case 3:
        return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
               a[2] * (a[3] * a[7] - a[4] * a[6]);
    default: {
        // Laplace expansion along the first two rows: 2x2 minors of rows 0-1 times the complementary minors
        // of rows 2-3.
        const double s0 = a[0] * a[5] - a[1] * a[4];
        const double s1 = a[0] * a[6] - a[2] * a[4];
        const double s2 = a[0] * a[7] - a[3] * a[4];
        const double s3 = a[1] * a[6] - a[2] * a[5];
        const double s4 = a[1] * a[7] - a[3] * a[5];
        const double s5 = a[2] * a[7] - a[3] * a[6];
        // Each c minor uses the two columns that its s partner leaves out: s0 covers columns 0 and
        // 1, so c5 covers 2 and 3; s1 covers 0 and 2, so c4 covers 1 and 3.
        const double c5 = a[10] * a[15] - a[11] * a[14];
        const double c4 = a[9] * a[15] - a[11] * a[13];
        const double c3 = a[9] * a[14] - a[10] * a[13];
        const double c2 = a[8] * a[15] - a[11] * a[12];
        const double c1 = a[8] * a[14] - a[10] * a[12];
        const double c0 = a[8] * a[13] - a[9] * a[12];
        // A product is subtracted when the column numbers of its s minor plus the row numbers 0
        // and 1 add up to an odd number. That holds for s1 (columns 0 and 2) and s4 (columns 1 and
        // 3).
        return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    }
    }
}

// Has the same size precondition as determinant. The result starts as zeros, and what a singular
// matrix gives depends on its size, so callers cannot rely on one common sign of failure.
Matrix inverse(const Matrix& m) {
    Matrix result(m.rows, m.columns);
    const double* a = m.values.data();
    double* out = result.values.data();
    switch (m.rows) {
    case 0:
        break;
    case 1:
        out[0] = 1.0 / a[0];
        break;
    case 2: {
        // A singular 2x2 matrix is not tested for: its inverse holds infinities or NaN.
        const double f = 1.0 / (a[0] * a[3] - a[1] * a[2]);
        // Swaps the diagonal, negates the other two and divides by the determinant. For
        // [[1,2],[3,4]], f is -0.5 and the output is -2, 1, 1.5, -0.5.
        out[0] = a[3] * f;
        out[1] = -a[1] * f;
        out[2] = -a[2] * f;
        out[3] = a[0] * f;
        break;
    }
    case 3: {
        matrix3x3<double> in;
        // The nine values go in and come out in the same linear order. Whether matrix3x3 counts by
        // rows or by columns therefore does not matter, because the inverse of a transpose is the
        // transpose of the inverse.
        std::copy(a, a + 9, in.m);
        matrix3x3<double> inv;
        // When the inversion reports failure, nothing is copied and the caller receives the zero
        // matrix.
        if (invertMatrix3x3(in, inv))
            std::copy(inv.m, inv.m + 9, out);
        break;
    }
    default:
        // The zero matrix stays in place when the determinant is exactly zero.
        invertMatrix4x4(a, out);
        break;
    }
    return result;
}

// A matrix without rows and columns passes this test, which is why determinant and inverse have a
// case for 0. The failure reaches the script as AttributeError, not ValueError.
void requireSquareUpTo4(const Matrix& m, const char* message) {
    if (m.rows != m.columns || m.rows > 4)
        throw python_attribute_error(message);
}

void require4x4(const Matrix& m, const char* message) {
    if (m.rows != 4 || m.columns != 4)
        throw python_attribute_error(message);
}

// Only the first argument is read and further ones are ignored. The message covers a missing
// argument; a value of the wrong kind is reported by the conversion itself.
std::vector<double> listArgument(PyObject* args, const char* message) {
    if (!args || PyTuple_GET_SIZE(args) < 1)
        throw python_attribute_error(message);
    std::vector<double> values;
    fromPython(PyTuple_GET_ITEM(args, 0), values);
    return values;
}

// Relies on the constructor having zeroed the elements off the diagonal. The size follows the
// list, so an empty list gives a 0 by 0 matrix.
Matrix diagonal(const std::vector<double>& values) {
    const auto n = static_cast<std::int32_t>(values.size());
    Matrix result(n, n);
    for (std::int32_t i = 0; i < n; ++i)
        result.at(i, i) = values[i];
    return result;
}

// The homogeneous transform of a point (with translation and divide) or of a direction (neither).
std::vector<double> transformHomogeneous(const Matrix& m, const std::vector<double>& v, bool point) {
    // The vector is one shorter than a matrix row because its last homogeneous coordinate is
    // implied: 1 for a point, 0 for a direction. The matrix need not be square; the result has one
    // value fewer than it has rows.
    const auto n = static_cast<std::int32_t>(v.size());
    if (m.columns != n + 1)
        throw python_attribute_error("matrix * vector: vector length does not match matrix row size minus 1");
    // Must come before the last row is read and before the result is sized, as both use m.rows -
    // 1.
    if (m.rows < 1)
        return {};
    // Starting the sum with the last column is the same as multiplying that column by the implied
    // 1. With a row (1, 0, 0, 10), the point (1, 2, 3) gives 10 + 1 = 11 and the direction gives
    // 1.
    auto rowTimes = [&](std::int32_t r) {
        double sum = point ? m.at(r, n) : 0.0;
        for (std::int32_t j = 0; j < n; ++j)
            sum += m.at(r, j) * v[j];
        return sum;
    };
    double f = 1.0;
    if (point) {
        const double w = rowTimes(m.rows - 1);
        // A point whose w is exactly 0 has no finite image; the factor 0 makes all its finite
        // coordinates 0 instead of dividing by zero.
        f = w != 0.0 ? 1.0 / w : 0.0;
    }
    std::vector<double> result(static_cast<size_t>(m.rows - 1));
    for (std::int32_t k = 0; k + 1 < m.rows; ++k)
        result[k] = rowTimes(k) * f;
    return result;
}

// ---- methods ----

PyObject* matrixDet(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        // Has to precede determinant, which trusts the row count alone and would read past the end
        // of a smaller non-square matrix.
        requireSquareUpTo4(m, "Matrix.det(): only square matrices up to 4x4 size are supported");
        return PyFloat_FromDouble(determinant(m));
    });
}

PyObject* matrixTransposed(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        // The dimensions are swapped as well as the indices: a 2 by 3 matrix becomes 3 by 2, and
        // element (0,2) moves to (2,0).
        Matrix result(m.columns, m.rows);
        for (std::int32_t r = 0; r < m.rows; ++r)
            for (std::int32_t c = 0; c < m.columns; ++c)
                result.at(c, r) = m.at(r, c);
        return newMatrix(std::move(result));
    });
}

PyObject* matrixInverse(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        requireSquareUpTo4(m, "Matrix.inv(): only square matrices up to 4x4 size are supported");
        return newMatrix(inverse(m));
    });
}

PyObject* matrixZero(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        Matrix& m = self(object);
        // Works in place, so every script variable that refers to this object sees the zeros. The
        // dimensions stay as they are.
        std::fill(m.values.begin(), m.values.end(), 0.0);
        return toPythonNone();
    });
}

PyObject* matrixCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        return newMatrix(Matrix(m.rows, m.columns, m.values.data()));
    });
}

PyObject* matrixRow(PyObject* object, PyObject* args) {
    int index = 0;
    // Parsing stays outside the guard because PyArg_ParseTuple reports failure by setting the
    // Python error itself, and null is all that has to be returned.
    if (!PyArg_ParseTuple(args, "i:row", &index))
        return nullptr;
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        // Negative indices are refused, not counted from the end as Python lists do.
        if (index < 0 || index >= m.rows)
            throw python_index_error("out of range index");
        // A row is contiguous, so a range copy is enough. Row 1 of a 2 by 3 matrix is the range
        // from index 3 up to but not including 6. The vector is a copy, and changing it leaves the
        // matrix alone.
        return newVector(std::vector<double>(m.values.begin() + static_cast<size_t>(index) * m.columns,
                                             m.values.begin() + static_cast<size_t>(index + 1) * m.columns));
    });
}

PyObject* matrixColumn(PyObject* object, PyObject* args) {
    int index = 0;
    if (!PyArg_ParseTuple(args, "i:col", &index))
        return nullptr;
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        if (index < 0 || index >= m.columns)
            throw python_index_error("out of range index");
        // Column elements lie m.columns apart in storage, so they are gathered one at a time.
        std::vector<double> column(static_cast<size_t>(m.rows));
        for (std::int32_t r = 0; r < m.rows; ++r)
            column[r] = m.at(r, index);
        return newVector(std::move(column));
    });
}

PyObject* transformArgument(PyObject* object, PyObject* args, const char* format, bool point) {
    PyObject* vector = nullptr;
    // The format demands an instance of the vector type and also carries the method name for error
    // messages. This type check is what allows the result of vectorValues to be dereferenced
    // below. The parsed pointer is borrowed from args.
    if (!PyArg_ParseTuple(args, format, PyVector::typeObject, &vector))
        return nullptr;
    return pythonGuardObject([&] {
        return newVector(transformHomogeneous(self(object), *vectorValues(vector), point));
    });
}

PyObject* matrixMulp(PyObject* object, PyObject* args) { return transformArgument(object, args, "O!:mulp", true); }
PyObject* matrixMulv(PyObject* object, PyObject* args) { return transformArgument(object, args, "O!:mulv", false); }

PyObject* matrixRotation(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        require4x4(m, "Matrix.rotation(): only 4x4 matrices are supported");
        double scale[3];
        // Computes the reciprocal length of each of the first three columns. A column (0, 2, 0)
        // has squared length 4, length 2 and factor 0.5, so it becomes (0, 1, 0). A zero column
        // keeps the factor 0 and stays zero.
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int r = 0; r < 3; ++r)
                s += m.at(r, j) * m.at(r, j);
            if (s > 0.0)
                s = std::sqrt(s);
            if (s != 0.0)
                s = 1.0 / s;
            scale[j] = s;
        }
        // Columns are scaled but not made perpendicular to each other, so shear or mirroring in
        // the input remains in the result.
        Matrix result(3, 3);
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 3; ++j)
                result.at(r, j) = m.at(r, j) * scale[j];
        return newMatrix(std::move(result));
    });
}

PyObject* matrixTranslation(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        require4x4(m, "Matrix.translation(): only 4x4 matrices are supported");
        // The last column is divided by the corner element, so a matrix multiplied as a whole by a
        // factor gives the same translation: (2, 4, 6) with corner 2 yields (1, 2, 3).
        const double w = 1.0 / m.at(3, 3);
        return newVector({m.at(0, 3) * w, m.at(1, 3) * w, m.at(2, 3) * w});
    });
}

PyObject* matrixScale(PyObject* object, PyObject*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        require4x4(m, "Matrix.scale(): only 4x4 matrices are supported");
        double q = 0.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                q += m.at(r, c) * m.at(r, c);
        // One number stands for all three axes: the root mean square of the column lengths. A
        // uniform scale of 2 sums to 12, and 12 / 3 = 4 gives 2; scales 1, 2 and 3 sum to 14 and
        // give about 2.16. The corner element is not taken into account.
        return PyFloat_FromDouble(q > 0.0 ? std::sqrt(q / 3.0) : 0.0);
    });
}

PyObject* matrixSvd(PyObject* object, PyObject*) {
    // The return type is spelled out because the body returns both nullptr and a PyObject*, from
    // which no single type can be deduced.
    return pythonGuardObject([&]() -> PyObject* {
        const Matrix& m = self(object);
        const int rows = m.rows;
        const int columns = m.columns;
        const int k = std::min(rows, columns);
        // The decomposition gets a working copy, so the script's matrix is unaffected whatever
        // happens to this buffer.
        std::vector<double> a = m.values;
        std::vector<double> w(static_cast<size_t>(std::max(k, 0)), 0.0);
        std::vector<double> uT(static_cast<size_t>(rows) * rows, 0.0);
        std::vector<double> vT(static_cast<size_t>(columns) * columns, 0.0);
        std::vector<double> work(static_cast<size_t>(rows + 2 * columns), 0.0);
        if (k > 0)
            // A value that has not converged after the sweep limit is kept as it stands, without an error.
            decomposeDense(a.data(), columns, rows, columns, w.data(), uT.data(), rows, vT.data(), columns,
                           work.data());
        // uT holds the columns of u as its rows, hence the swapped indices while copying. The same
        // applies to vT and v below.
        Matrix u(rows, rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < rows; ++c)
                u.at(r, c) = uT[static_cast<size_t>(c) * rows + r];
        Matrix v(columns, columns);
        for (int r = 0; r < columns; ++r)
            for (int c = 0; c < columns; ++c)
                v.at(r, c) = vT[static_cast<size_t>(c) * columns + r];
        // One value per column is returned although only k were computed; the rest stay 0. For a 2
        // by 3 matrix k is 2, so s has three entries, the last of them 0, while u is 2 by 2 and v
        // is 3 by 3. The copy fits because k never exceeds columns.
        std::vector<double> s(static_cast<size_t>(columns), 0.0);
        std::copy(w.begin(), w.end(), s.begin());

        python::Ref uObject(newMatrix(std::move(u)));
        python::Ref sObject(newVector(std::move(s)));
        python::Ref vObject(newMatrix(std::move(v)));
        if (!uObject || !sObject || !vObject)
            return nullptr;
        // PyTuple_Pack takes its own references, so the three Refs can release theirs on return.
        return PyTuple_Pack(3, uObject.get(), sObject.get(), vObject.get());
    });
}

// The elements are plain numbers with nothing nested to follow, so a deep copy equals an ordinary
// one and the memo argument is not needed.
PyObject* matrixDeepCopy(PyObject* object, PyObject*) { return matrixCopy(object, nullptr); }

PyObject* matrixDiag(PyObject*, PyObject* args) {
    return pythonGuardObject([&] {
        return newMatrix(diagonal(
            listArgument(args, "Matrix.diag(): expected a Vector object or list of floats as a parameter")));
    });
}

PyObject* matrixMakeRotation(PyObject*, PyObject* args) {
    PyObject* rotation = nullptr;
    if (!PyArg_ParseTuple(args, "O!:rotation", Matrix::typeObject, &rotation))
        return nullptr;
    return pythonGuardObject([&] {
        const Matrix& r = self(rotation);
        // Only the size is checked. The values are taken as given, without a test that they form a
        // rotation.
        if (r.rows != 3 || r.columns != 3)
            throw python_attribute_error("Matrix.rotation(): expected a 3x3 matrix as a parameter");
        // Beginning with the identity supplies the zero last row and column and the corner 1; only
        // the upper left block is then replaced.
        Matrix result = diagonal({1.0, 1.0, 1.0, 1.0});
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                result.at(i, j) = r.at(i, j);
        return newMatrix(std::move(result));
    });
}

PyObject* matrixMakeTranslation(PyObject*, PyObject* args) {
    return pythonGuardObject([&] {
        std::vector<double> t =
            listArgument(args, "Matrix.translation(): expected a Vector object or list of floats as a parameter");
        // The added 1 makes the matrix one larger than the list and is also what the loop writes
        // into the corner. (5, 6, 7) gives a 4 by 4 identity whose last column is 5, 6, 7, 1.
        // Other lengths work the same way.
        t.push_back(1.0);
        Matrix result = diagonal(std::vector<double>(t.size(), 1.0));
        for (size_t i = 0; i < t.size(); ++i)
            result.at(static_cast<std::int32_t>(i), static_cast<std::int32_t>(t.size() - 1)) = t[i];
        return newMatrix(std::move(result));
    });
}

PyObject* matrixMakeScale(PyObject*, PyObject* args) {
    return pythonGuardObject([&] {
        std::vector<double> s =
            listArgument(args, "Matrix.scale(): expected a Vector object or list of floats as a parameter");
        // The extra 1 is the homogeneous corner, so (2, 3, 4) gives a 4 by 4 matrix with the
        // diagonal 2, 3, 4, 1.
        s.push_back(1.0);
        return newMatrix(diagonal(s));
    });
}

// ---- properties ----

PyObject* matrixGetSize(PyObject* object, void*) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        return Py_BuildValue("(ii)", m.rows, m.columns);
    });
}

int matrixSetSize(PyObject* object, PyObject* value, void*) {
    return pythonGuardStatus([&] {
        Matrix& m = self(object);
        // Python calls a setter with a null value when the attribute is deleted, so this also
        // refuses del on the size.
        if (!value || !PyTuple_Check(value))
            throw python_type_error("expected a tuple value");
        if (PyTuple_GET_SIZE(value) != 2)
            throw python_type_error("tuple must contain 2 indices");
        std::int32_t rows = 0;
        std::int32_t columns = 0;
        fromPython(PyTuple_GET_ITEM(value, 0), rows);
        fromPython(PyTuple_GET_ITEM(value, 1), columns);
        // A negative dimension is not an error: it counts as 0 and the elements are dropped, which
        // keeps their number equal to rows times columns.
        if (rows < 0) {
            rows = 0;
            if (columns < 0)
                columns = 0;
            m.values.clear();
        } else if (columns < 0) {
            columns = 0;
            m.values.clear();
        } else {
            // The values keep their linear order; they are not rearranged to the new shape.
            m.values.resize(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0.0);
        }
        // The dimensions are written only after the resize, so a failed allocation leaves the old
        // shape with the old values. Resizing 1 to 6 from 2 by 3 to 3 by 2 gives the rows (1,2),
        // (3,4), (5,6).
        m.rows = rows;
        m.columns = columns;
        return 0;
    });
}

// ---- protocols ----

PyObject* matrixNew(PyTypeObject* type, PyObject* args, PyObject*) {
    // Passing type along lets a Python subclass get an instance of its own class. Keyword
    // arguments are ignored.
    return wrapMatrix(type, std::make_unique<Matrix>(), args);
}

Py_ssize_t matrixLength(PyObject* object) {
    // Counts elements, not rows: the length of a 2 by 3 matrix is 6.
    return pythonGuard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(self(object).values.size()); });
}

PyObject* matrixItem(PyObject* object, Py_ssize_t index) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        // The IndexError is also what ends a Python for loop: the type has no iterator slot, so
        // iteration asks for linear indices 0, 1, 2 and so on until this is raised.
        if (index < 0 || static_cast<size_t>(index) >= m.values.size())
            throw python_index_error("out of range index");
        return PyFloat_FromDouble(m.values[static_cast<size_t>(index)]);
    });
}

int matrixSetItem(PyObject* object, Py_ssize_t index, PyObject* value) {
    return pythonGuardStatus([&] {
        Matrix& m = self(object);
        double number = 0.0;
        // Only a type mismatch gets the message of this slot; other conversion errors pass through
        // unchanged. The index is checked after the value, so a bad value is reported first.
        try {
            fromPython(value, number);
        } catch (const python_type_error&) {
            throw python_type_error("expected float value");
        }
        if (index < 0 || static_cast<size_t>(index) >= m.values.size())
            throw python_index_error("out of range index");
        m.values[static_cast<size_t>(index)] = number;
        return 0;
    });
}

// The (row, column) pair of a subscript key; TypeError for anything else.
std::pair<std::int32_t, std::int32_t> subscriptKey(const Matrix& m, PyObject* key) {
    // Python prefers the mapping slot for square brackets, so m[3] arrives here and is refused,
    // while m[1, 2] arrives as a tuple.
    if (!PyTuple_Check(key))
        throw python_type_error("expected tuple of indices");
    if (PyTuple_GET_SIZE(key) != 2)
        throw python_type_error("tuple must contain 2 indices");
    std::int32_t r = 0;
    std::int32_t c = 0;
    fromPython(PyTuple_GET_ITEM(key, 0), r);
    fromPython(PyTuple_GET_ITEM(key, 1), c);
    // Negative indices do not wrap around. An index outside the matrix raises TypeError here,
    // unlike the IndexError of the linear access.
    if (r < 0 || r >= m.rows || c < 0 || c >= m.columns)
        throw python_type_error("invalid index");
    return {r, c};
}

PyObject* matrixSubscript(PyObject* object, PyObject* key) {
    return pythonGuardObject([&] {
        const Matrix& m = self(object);
        const auto [r, c] = subscriptKey(m, key);
        return PyFloat_FromDouble(m.at(r, c));
    });
}

int matrixSetSubscript(PyObject* object, PyObject* key, PyObject* value) {
    return pythonGuardStatus([&] {
        Matrix& m = self(object);
        double number = 0.0;
        try {
            fromPython(value, number);
        } catch (const python_type_error&) {
            throw python_type_error("expected floating point value");
        }
        // Both the value and the key are validated before the write, so a failed assignment
        // changes nothing.
        const auto [r, c] = subscriptKey(m, key);
        m.at(r, c) = number;
        return 0;
    });
}

PyObject* elementwise(PyObject* left, PyObject* right, double sign) {
    return pythonGuardObject([&] {
        // Python may call a number slot with the foreign object on either side, so neither operand
        // can be assumed to be a matrix.
        Matrix* a = Matrix::payload(left);
        Matrix* b = Matrix::payload(right);
        if (!a || !b)
            throw python_attribute_error("invalid arguments");
        if (a->rows != b->rows || a->columns != b->columns)
            throw python_attribute_error("matrices have different dimensions");
        Matrix result(a->rows, a->columns);
        // Equal dimensions guarantee equal storage order, so one linear pass is enough. The sign
        // is 1 for addition and -1 for subtraction.
        for (size_t i = 0; i < result.values.size(); ++i)
            result.values[i] = a->values[i] + sign * b->values[i];
        return newMatrix(std::move(result));
    });
}

PyObject* matrixAdd(PyObject* left, PyObject* right) { return elementwise(left, right, 1.0); }
PyObject* matrixSubtract(PyObject* left, PyObject* right) { return elementwise(left, right, -1.0); }

PyObject* matrixMultiply(PyObject* left, PyObject* right) {
    return pythonGuardObject([&] {
        Matrix* a = Matrix::payload(left);
        Matrix* b = Matrix::payload(right);
        // The cases are tried in order: matrix by matrix, matrix by vector, then matrix by number.
        // The inner dimensions must agree, so 2 by 3 times 3 by 4 gives 2 by 4.
        if (a && b) {
            if (a->columns != b->rows)
                throw python_attribute_error("invalid size of matrices");
            Matrix result(a->rows, b->columns);
            for (std::int32_t i = 0; i < a->rows; ++i)
                for (std::int32_t j = 0; j < b->columns; ++j) {
                    double sum = 0.0;
                    for (std::int32_t k = 0; k < a->columns; ++k)
                        sum += a->at(i, k) * b->at(k, j);
                    result.at(i, j) = sum;
                }
            return newMatrix(std::move(result));
        }
        if (a) {
            // A vector is looked for only on the right, where it acts as a column. [[1,2],[3,4]]
            // times (5, 6) gives 5 + 12 = 17 and 15 + 24 = 39.
            if (const std::vector<double>* v = vectorValues(right)) {
                if (static_cast<size_t>(a->columns) != v->size())
                    throw python_attribute_error("matrix * vector: vector length does not match matrix row size");
                std::vector<double> result(static_cast<size_t>(a->rows), 0.0);
                for (std::int32_t i = 0; i < a->rows; ++i)
                    for (std::int32_t k = 0; k < a->columns; ++k)
                        result[i] += a->at(i, k) * (*v)[k];
                return newVector(std::move(result));
            }
        }
        // Scaling does not depend on the order, so the number may stand on either side of the
        // matrix.
        Matrix* matrix = a ? a : b;
        PyObject* other = a ? right : left;
        double factor = 0.0;
        if (!matrix || !PyNumber_Check(other))
            throw python_type_error("unsupported types");
        try {
            fromPython(other, factor);
        } catch (const python_type_error&) {
            throw python_type_error("unsupported types");
        }
        Matrix result(matrix->rows, matrix->columns);
        for (size_t i = 0; i < result.values.size(); ++i)
            result.values[i] = matrix->values[i] * factor;
        return newMatrix(std::move(result));
    });
}

void matrixDealloc(PyObject* object) { PythonClass<Matrix>::deallocSlot(object); }

// Lowercase names such as rotation read a component from an instance, while the capitalised ones
// are class methods that build a new matrix; Python tells them apart by case alone. The flags must
// fit how Python calls each entry: __deepcopy__ receives a memo argument, __copy__ none. The null
// entry ends the table.
PyMethodDef matrixMethods[] = {
    {"det", matrixDet, METH_NOARGS,
     "det()\n\nReturn the determinant of a matrix.\n\n:return: Return a the determinant of a matrix.\n:rtype: float\n"},
    {"t", matrixTransposed, METH_NOARGS,
     "t()\n\nReturn a new, transposed matrix.\n\n:return: a transposed matrix\n:rtype: Corvantis.Matrix\n"},
    {"inv", matrixInverse, METH_NOARGS,
     "inv()\n\nReturns an inverted copy of the matrix.\n\n:return: inverted matrix.\n:rtype: Corvantis.Matrix\n"},
    {"zero", matrixZero, METH_NOARGS, "zero()\n\nSet all matrix elements to zero.\n"},
    {"copy", matrixCopy, METH_NOARGS,
     "copy()\n\nReturns a copy of this matrix.\n\n:return: an instance of itself\n:rtype: Corvantis.Matrix\n"},
    {"row", matrixRow, METH_VARARGS,
     "row(index)\n\nReturns row of the matrix.\n\n:return: matrix row.\n:rtype: Corvantis.Vector\n"},
    {"col", matrixColumn, METH_VARARGS,
     "col(index)\n\nReturns column of the matrix.\n\n:return: matrix column.\n:rtype: Corvantis.Vector\n"},
    {"mulp", matrixMulp, METH_VARARGS,
     "mulp(point)\n\nTransforms a point in homogeneous coordinates.\n\n:arg point: The point to be transformed.\n"
     ":type point: Corvantis.Vector\n:return: transformed point.\n:rtype: Corvantis.Vector\n"},
    {"mulv", matrixMulv, METH_VARARGS,
     "mulv(vector)\n\nTransforms vector in homogeneous coordinates.\n\n:arg vector: The vector to be transformed.\n"
     ":type vector: Corvantis.Vector\n:return: transformed vector.\n:rtype: Corvantis.Vector\n"},
    {"rotation", matrixRotation, METH_NOARGS,
     "rotation()\n\nReturns rotation component of the 4x4 matrix.\n\n:return: rotation component\n"
     ":rtype: Corvantis.Matrix\n"},
    {"translation", matrixTranslation, METH_NOARGS,
     "translation()\n\nReturns translation component of the 4x4 matrix.\n\n:return: translation component\n"
     ":rtype: Corvantis.Vector\n"},
    {"scale", matrixScale, METH_NOARGS,
     "scale()\n\nReturns scale component of the 4x4 matrix.\n\n:return: scale component\n:rtype: float\n"},
    {"svd", matrixSvd, METH_NOARGS,
     "svd()\n\nReturns singular value decomposition of the matrix.\n\n:return: u, s, v tuple where a = u * diag(s) * v\n"
     ":rtype: tuple[Corvantis.Matrix, Corvantis.Vector, Corvantis.Matrix]\n"},
    {"__copy__", matrixCopy, METH_NOARGS, nullptr},
    {"Diag", matrixDiag, METH_VARARGS | METH_CLASS,
     "Diag(vector)\n\nCreate a diagonal matrix.\n\n:arg vector: The vector of diagonal entries.\n"
     ":type vector: Corvantis.Vector | list[float]\n:return: A diagonal matrix.\n:rtype: Corvantis.Matrix\n"},
    {"Rotation", matrixMakeRotation, METH_VARARGS | METH_CLASS,
     "Rotation(matrix)\n\nCreate a rotation matrix.\n\n:arg matrix: The 3x3 rotation matrix.\n"
     ":type matrix: Corvantis.Matrix\n:return: 4x4 matrix representing rotation.\n:rtype: Corvantis.Matrix\n"},
    {"Translation", matrixMakeTranslation, METH_VARARGS | METH_CLASS,
     "Translation(vector)\n\nCreate a translation matrix.\n\n:arg vector: The translation vector.\n"
     ":type vector: Corvantis.Vector\n:return: A matrix representing translation.\n:rtype: Corvantis.Matrix\n"},
    {"Scale", matrixMakeScale, METH_VARARGS | METH_CLASS,
     "Scale(scale)\n\nCreate a scale matrix.\n\n:arg scale: The scale vector.\n:type scale: Corvantis.Vector\n"
     ":return: A matrix representing scale.\n:rtype: Corvantis.Matrix\n"},
    {"__deepcopy__", matrixDeepCopy, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef matrixProperties[] = {
    {"size", matrixGetSize, matrixSetSize, "Matrix dimensions.\n\n:type: tuple", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char matrixDoc[] =
    "m-by-n matrix\n\n>>> import Corvantis\n>>> m1 = Corvantis.Matrix.Diag( (1,2,3,4) )\n"
    ">>> m3 = Corvantis.Matrix( [[1,2,3,4], [1,2,3,4], [1,2,3,4], [1,2,3,4]] )\n>>> m2 = m1.inv()\n"
    ">>> m3 = m1 * m2\n>>> x = m3.det()\n>>> if x == 1:\n"
    "...     Corvantis.app.messageBox(\"Diagonal matrix dimensions: \" + str(m3.size))\n";

}  // namespace

PyObject* MatrixData::repr() {
    if (rows <= 0 || columns <= 0)
        return PyUnicode_FromString("Matrix()");
    std::string text = "Matrix([";
    for (std::int32_t r = 0; r < rows; ++r) {
        // Each row passes through a temporary Python list, so numbers appear exactly as Python
        // prints floats. [[1,2],[3,4]] shows the rows [1.0, 2.0] and [3.0, 4.0] on separate lines.
        python::Ref row(PyList_New(columns));
        if (!row)
            return nullptr;
        for (std::int32_t c = 0; c < columns; ++c) {
            PyObject* item = PyFloat_FromDouble(at(r, c));
            if (!item)
                return nullptr;
            // PyList_SET_ITEM takes over the reference to item, so it must not be released here.
            PyList_SET_ITEM(row.get(), c, item);
        }
        python::Ref rowText(PyObject_Repr(row.get()));
        if (!rowText)
            return nullptr;
        if (r > 0)
            text += ",\n       ";
        text += pythonString(rowText.get());
    }
    text += "])";
    return PyUnicode_FromString(text.c_str());
}

// Both the sequence and the mapping slots are filled: the first serve linear access and iteration,
// the second the (row, column) subscripts. The zero entry ends the list.
PyType_Slot MatrixData::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&matrixDealloc)},
    {Py_tp_doc, const_cast<char*>(matrixDoc)},
    {Py_tp_methods, matrixMethods},
    {Py_tp_getset, matrixProperties},
    {Py_tp_new, reinterpret_cast<void*>(&matrixNew)},
    {Py_nb_add, reinterpret_cast<void*>(&matrixAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(&matrixSubtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(&matrixMultiply)},
    {Py_sq_length, reinterpret_cast<void*>(&matrixLength)},
    {Py_sq_item, reinterpret_cast<void*>(&matrixItem)},
    {Py_sq_ass_item, reinterpret_cast<void*>(&matrixSetItem)},
    {Py_mp_length, reinterpret_cast<void*>(&matrixLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(&matrixSubscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&matrixSetSubscript)},
    {0, nullptr},
};

PyObject* wrapMatrix(PyTypeObject* type, std::unique_ptr<MatrixData> payload, PyObject* args) {
    // Null args keep the payload as the caller filled it. A tuple, even one without elements,
    // makes fillFromArguments replace it.
    if (args) {
        try {
            fillFromArguments(*payload, args);
        } catch (const std::exception& e) {
            // On failure the Python error is set here and the payload is freed with its
            // unique_ptr, so no object is created.
            translateException(e);
            return nullptr;
        }
    }
    return PythonClass<MatrixData>::wrapAs(type, std::move(payload));
}
