#pragma once

// `Corvantis.Matrix`: an m-by-n matrix of doubles with element access, arithmetic, transposition,
// determinant, inverse, singular value decomposition and the parts of 4x4 homogeneous transforms. It is
// also the Python form of the program's fixed-size matrices.

#include "geom/matrix.h"
#include "python/python_class.h"

#include <cstdint>
#include <memory>
#include <vector>

class MatrixData : public PythonClass<MatrixData> {
public:
    // Row-major: element (r, c) at r * columns + c. values.size() == rows * columns.
    std::vector<double> values;
    std::int32_t columns = 0;
    std::int32_t rows = 0;

    MatrixData() = default;
    // Zeros without values.
    MatrixData(std::int32_t rows, std::int32_t columns, const double* values = nullptr);
    explicit MatrixData(const matrix4x4<double>& m) : MatrixData(4, 4, m.data()) {}
    explicit MatrixData(const matrix3x3<double>& m) : MatrixData(3, 3, m.data()) {}
    explicit MatrixData(const matrix2x3<double>& m) : MatrixData(2, 3, m.data()) {}

    double at(std::int32_t r, std::int32_t c) const { return values[static_cast<size_t>(r) * columns + c]; }
    double& at(std::int32_t r, std::int32_t c) { return values[static_cast<size_t>(r) * columns + c]; }

    // The representation text of repr().
    PyObject* repr();

    static PyType_Slot typeSlots[];
};

// Allocates a Matrix object of the type that owns the payload; with an argument tuple the payload is first
// filled as the constructor fills it. Null with the Python error set on failure (the payload is deleted).
PyObject* wrapMatrix(PyTypeObject* type, std::unique_ptr<MatrixData> payload, PyObject* args = nullptr);
