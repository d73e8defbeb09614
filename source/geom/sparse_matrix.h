#pragma once

// A row-compressed sparse matrix of doubles in which every row is its own array of (value, column) entries, with
// its products, a binary stream form, a Jacobi-preconditioned conjugate gradient and sparse Cholesky solves
// (CHOLMOD, 64-bit indices, simplicial).
//
// Binary form, little-endian, no header: rows (int32), cols (int32), then per row: count (int32) and count
// times (column int32, value float64). Reading checks every count and column against the dimensions and the
// stream's length before anything is allocated, and leaves the matrix unchanged when the stream is refused.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <vector>

namespace geom {

struct SparseEntry {
    double value = 0.0;
    size_t index = 0;  // the column (in a row) or the variable (in a term list)
};

class SparseRow {
public:
    std::vector<SparseEntry> entries;

    size_t count() const { return entries.size(); }
    // Adds to the first entry of that column, or appends (value, column).
    void add(size_t column, double value);
    void addNonZero(size_t column, double value) {
        if (value != 0.0) add(column, value);
    }
    // n entries (0.0, 0).
    void reset(size_t n);
    void assign(const SparseEntry* terms, size_t count);
    void sort();
};

class SparseMatrix {
public:
    SparseMatrix() = default;
    SparseMatrix(size_t rows, size_t cols) { resize(rows, cols); }

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    const SparseRow& row(size_t i) const { return rowData_[i]; }
    SparseRow& row(size_t i) { return rowData_[i]; }

    void resize(size_t rows, size_t cols);
    void clear();
    void clearRows();
    // False, nothing changed, for a row out of range; else the row becomes a copy of the terms (kept as given,
    // a column named twice stays twice).
    bool setRow(size_t row, const SparseEntry* terms, size_t count);
    // Adds value at (row, column) when value is not 0 (NaN counts) and both indices are in range.
    void add(size_t row, size_t column, double value);
    size_t nonZeros() const;

    bool transposed(SparseMatrix& out) const;
    // out = this * B, rows x rows (the normal matrix when this is A^T and B is A); entries of each row in first-touch
    // order, exact zeros kept. Columns of B must be below rows.
    bool multiplySquare(const SparseMatrix& B, SparseMatrix& out) const;
    bool multiply(const std::vector<double>& x, std::vector<double>& y) const;
    // y = S x for the symmetric S whose upper triangle is stored (entries below the diagonal are ignored).
    bool multiplySymmetric(const std::vector<double>& x, std::vector<double>& y) const;
    void sortRows();

    bool write(std::ostream& out) const;
    // Throws std::runtime_error for a damaged or truncated stream (the matrix is then unchanged).
    bool read(std::istream& in);

    // Conjugate gradient with the inverse diagonal as preconditioner on the square SPD matrix. maxIterations 0
    // means 5 n; x0 empty starts from 0, else x0 must have x's size ("solve_cg: x.size() != x0.size()"). Stops
    // when r.r < tolerance^2 b.b, when the limit is reached, or when the search direction carries no curvature
    // (p.q = 0: the current x already solves the system). Always true.
    bool solve_cg(std::vector<double>& x, const std::vector<double>& b, int maxIterations,
                  const std::vector<double>& x0, double tolerance) const;
    // One-shot sparse Cholesky solve of the symmetric matrix given by the entries on and above the diagonal of
    // each row (columns >= row). False, x untouched, for a matrix that is not square, not positive definite or holds
    // a value that is not finite.
    bool solveCholesky(std::vector<double>& x, const std::vector<double>& b, bool allowSupernodal) const;

private:
    size_t rows_ = 0;
    size_t cols_ = 0;
    std::vector<SparseRow> rowData_;
};

// Factorises one matrix once and solves any number of right-hand sides, also from many threads at once: each
// solve works in its own CHOLMOD common block. The matrix is kept by reference and must not change.
class CholmodSolver {
public:
    explicit CholmodSolver(const SparseMatrix& matrix);
    ~CholmodSolver();
    CholmodSolver(const CholmodSolver&) = default;
    CholmodSolver& operator=(const CholmodSolver&) = default;

    // False for a matrix that is not square, not positive definite or not finite. A second call replaces the
    // factor.
    bool factorize();
    // False before a successful factorize.
    bool solve(std::vector<double>& x, const std::vector<double>& b) const;

    struct CholmodSolverImpl;

private:
    std::shared_ptr<CholmodSolverImpl> impl_;
};

}  // namespace geom
