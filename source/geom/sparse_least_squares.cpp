/*
 * Turns equations over fixed and free variables into a sparse system over the free ones alone. The
 * flags and fixed values in records must be set before prepare, which assigns the columns;
 * addEquation then fills one row per call, and a solve call sorts the rows, computes x and copies
 * it back into records.
 */
#include "geom/sparse_least_squares.h"

#include <stdexcept>

namespace geom {

SparseLeastSquares::SparseLeastSquares(size_t equations_, size_t variables_)
    : equations(equations_), variables(variables_), records(variables_) {}

void SparseLeastSquares::prepare() {
    nextRow = 0;
    int64_t free = 0;
    // Fixed variables use up no column: with the second of three fixed, the first and third get
    // columns 0 and 1.
    for (Variable& v : records)
        if (!v.fixed) v.column = free++;
    x.assign(static_cast<size_t>(free), 0.0);
    b.assign(equations, 0.0);
    A.resize(equations, static_cast<size_t>(free));
    for (const Variable& v : records)
        if (!v.fixed) x[static_cast<size_t>(v.column)] = v.value;
}

void SparseLeastSquares::addEquation(SparseEntry* terms, size_t count, double rhs) {
    if (nextRow >= equations) throw std::out_of_range("More equations than the problem was prepared for");
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        if (terms[k].index >= records.size()) throw std::out_of_range("Equation term names an unknown variable");
        const Variable& v = records[terms[k].index];
        if (v.fixed) {
            // With y fixed at 2, the equation 2x + 3y = 12 is stored as 2x = 6.
            rhs -= terms[k].value * v.value;
            continue;
        }
        // kept never passes k, so compacting in place overwrites no term that is still to be read.
        terms[kept++] = {terms[k].value, static_cast<size_t>(v.column)};
    }
    A.setRow(nextRow, terms, kept);
    b[nextRow] = rhs;
    ++nextRow;
}

void SparseLeastSquares::writeBack() {
    for (Variable& v : records)
        if (!v.fixed && v.column >= 0 && static_cast<size_t>(v.column) < x.size()) v.value = x[static_cast<size_t>(v.column)];
}

bool SparseLeastSquares::solve() {
    A.sortRows();
    // Forms N = AtA and r = Atb; sortRows has to come before the transposition and the product.
    SparseMatrix At, N;
    A.transposed(At);
    At.multiplySquare(A, N);
    std::vector<double> r;
    At.multiply(b, r);
    const bool ok = N.solveCholesky(x, r, false);
    writeBack();
    return ok;
}

bool SparseLeastSquares::solveSquare() {
    A.sortRows();
    const bool ok = A.solveCholesky(x, b, false);
    writeBack();
    return ok;
}

bool SparseLeastSquares::solveIterative(int maxIterations, const std::vector<double>& x0, double tolerance) {
    A.sortRows();
    A.solve_cg(x, b, maxIterations, x0, tolerance);
    writeBack();
    return true;
}

const SparseMatrix& SparseLeastSquares::matrix() {
    A.sortRows();
    return A;
}

void SparseLeastSquares::loadSolution(const std::vector<double>& values) {
    for (Variable& v : records)
        if (!v.fixed && v.column >= 0 && static_cast<size_t>(v.column) < values.size())
            v.value = values[static_cast<size_t>(v.column)];
}

void SparseLeastSquares::storeSolution(std::vector<double>& values) const {
    for (const Variable& v : records)
        if (!v.fixed && v.column >= 0) {
            // The vector only grows, so entries that belong to no free column keep their old
            // contents.
            if (values.size() <= static_cast<size_t>(v.column)) values.resize(static_cast<size_t>(v.column) + 1);
            values[static_cast<size_t>(v.column)] = v.value;
        }
}

}  // namespace geom
