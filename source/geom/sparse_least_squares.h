#pragma once

// A linear least-squares problem in variables of which some are fixed to known values, collected one equation
// at a time: fixed variables move to the right-hand side, the free ones are numbered as matrix columns, and the
// problem is solved through the normal equations by a sparse Cholesky factorisation (or directly, or by
// conjugate gradients, for a square system).

#include "geom/sparse_matrix.h"

#include <cstdint>
#include <vector>

namespace geom {

class SparseLeastSquares {
public:
    struct Variable {
        double value = 0.0;
        int64_t column = -1;
        bool fixed = false;
    };

    SparseLeastSquares(size_t equations, size_t variables);

    // Numbers the free variables in ascending order and sizes the matrix; x takes the free variables' values.
    void prepare();
    // Adds sum coefficient * variable = rhs as the next row. The terms are rewritten (their indices become
    // columns, fixed terms are dropped). A variable number out of range, or an equation beyond the declared
    // count, throws std::out_of_range.
    void addEquation(SparseEntry* terms, size_t count, double rhs);
    // Normal equations; false (values unchanged) when the free variables are not determined.
    bool solve();
    bool solveSquare();
    bool solveIterative(int maxIterations, const std::vector<double>& x0, double tolerance);
    // The matrix with every row sorted by column.
    const SparseMatrix& matrix();
    void loadSolution(const std::vector<double>& values);
    void storeSolution(std::vector<double>& values) const;

    size_t equations;
    size_t variables;
    std::vector<Variable> records;
    std::vector<double> x;
    SparseMatrix A;
    std::vector<double> b;
    size_t nextRow = 0;

private:
    void writeBack();
};

}  // namespace geom
