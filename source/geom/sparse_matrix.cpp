/*
 * Keeps a matrix as one entry array per row and computes products, a stream form, conjugate
 * gradient and CHOLMOD solves from it. Rows may be unsorted and may name a column twice; products
 * add such entries up, and the conversion to CHOLMOD sorts and merges them. Functions that produce
 * a matrix build it in a local and move it over the destination last, so the destination may be an
 * operand and an exception leaves it as it was. Both direct solvers take the same path: convert,
 * check for finite values, factorise, solve. CholmodSolver splits that path, so factorize must
 * succeed before solve can.
 */
#include "geom/sparse_matrix.h"

#include "geom/cholmod_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace geom {

// Searches the row linearly, so filling a row of k distinct columns costs about k squared / 2
// comparisons. With entries {(2.0, 4)}, adding 1.5 at column 4 gives {(3.5, 4)}. A value of 0 is
// stored here too; the callers that want zeros dropped test for that first.
void SparseRow::add(size_t column, double value) {
    for (SparseEntry& e : entries)
        if (e.index == column) {
            e.value += value;
            return;
        }
    entries.push_back({value, column});
}

void SparseRow::reset(size_t n) { entries.assign(n, SparseEntry{}); }

// The terms must not lie inside this row's own entries, because vector::assign does not allow a
// range from itself.
void SparseRow::assign(const SparseEntry* terms, size_t count) { entries.assign(terms, terms + count); }

void SparseRow::sort() {
    // The sort is not stable: entries that share a column end up side by side but in no fixed
    // order among themselves.
    std::sort(entries.begin(), entries.end(), [](const SparseEntry& a, const SparseEntry& b) { return a.index < b.index; });
}

void SparseMatrix::resize(size_t rows, size_t cols) {
    // Without this the surviving rows would keep their old entries, whose columns may lie beyond
    // the new width.
    rowData_.clear();
    rows_ = rows;
    cols_ = cols;
    rowData_.resize(rows);
}

void SparseMatrix::clear() { resize(0, 0); }

// Keeps the dimensions and the capacity of each row, so a matrix can be refilled with the same
// pattern without new allocations.
void SparseMatrix::clearRows() {
    for (SparseRow& r : rowData_) r.entries.clear();
}

// Columns are not compared with cols_ here, which is why transposed and multiply test each index
// again before using it.
bool SparseMatrix::setRow(size_t row, const SparseEntry* terms, size_t count) {
    if (row >= rows_) return false;
    rowData_[row].assign(terms, count);
    return true;
}

void SparseMatrix::add(size_t row, size_t column, double value) {
    if (value == 0.0 || row >= rows_ || column >= cols_) return;
    rowData_[row].add(column, value);
}

// Counts stored entries, so explicit zeros and repeated columns are included.
size_t SparseMatrix::nonZeros() const {
    size_t n = 0;
    for (const SparseRow& r : rowData_) n += r.count();
    return n;
}

// Counts the entries per column first, so each output row is allocated once. Source rows are then
// visited in ascending order, which leaves every output row sorted: (5, column 2) in row 0 and (7,
// column 2) in row 1 become row 2 = {(5, 0), (7, 1)}. Entries beyond cols_ are dropped.
bool SparseMatrix::transposed(SparseMatrix& out) const {
    SparseMatrix t(cols_, rows_);
    std::vector<size_t> counts(cols_, 0);
    for (const SparseRow& r : rowData_)
        for (const SparseEntry& e : r.entries)
            if (e.index < cols_) ++counts[e.index];
    for (size_t c = 0; c < cols_; ++c) t.rowData_[c].entries.reserve(counts[c]);
    for (size_t i = 0; i < rows_; ++i)
        for (const SparseEntry& e : rowData_[i].entries)
            if (e.index < cols_) t.rowData_[e.index].entries.push_back({e.value, i});
    out = std::move(t);
    return true;
}

// Row i of the product is the sum of the rows of B named by row i of this matrix, each scaled by
// its entry. The sums gather in a dense accumulator, while touched records which columns were
// reached.
bool SparseMatrix::multiplySquare(const SparseMatrix& B, SparseMatrix& out) const {
    SparseMatrix product(rows_, rows_);
    std::vector<double> accumulator(rows_, 0.0);
    // Holds i + 1 of the last row that reached a column. 0 therefore means never reached, and
    // nothing has to be cleared between rows.
    std::vector<size_t> marker(rows_, 0);
    std::vector<size_t> touched;
    touched.reserve(rows_);
    for (size_t i = 0; i < rows_; ++i) {
        touched.clear();
        for (const SparseEntry& a : rowData_[i].entries) {
            if (a.index >= B.rows_) continue;
            for (const SparseEntry& v : B.rowData_[a.index].entries) {
                // The accumulator has only rows_ slots, so a larger column would write past its
                // end.
                if (v.index >= rows_) throw std::out_of_range("multiplySquare: column beyond the product size");
                if (marker[v.index] != i + 1) {
                    marker[v.index] = i + 1;
                    touched.push_back(v.index);
                }
                accumulator[v.index] += v.value * a.value;
            }
        }
        std::vector<SparseEntry>& row = product.rowData_[i].entries;
        row.reserve(touched.size());
        // Only the reached slots are copied and zeroed, so the cost follows the entries present
        // instead of rows_ for each row.
        for (size_t c : touched) {
            row.push_back({accumulator[c], c});
            accumulator[c] = 0.0;
        }
    }
    out = std::move(product);
    return true;
}

bool SparseMatrix::multiply(const std::vector<double>& x, std::vector<double>& y) const {
    if (x.size() < cols_) throw std::invalid_argument("multiply: vector shorter than the column count");
    // y must be a different vector from x, since this overwrites it before x is read.
    y.assign(rows_, 0.0);
    for (size_t i = 0; i < rows_; ++i) {
        double s = 0.0;
        for (const SparseEntry& e : rowData_[i].entries)
            if (e.index < cols_) s += x[e.index] * e.value;
        y[i] = s;
    }
    return true;
}

// Each stored entry above the diagonal serves twice, once for its mirror image, and a diagonal
// entry once. For rows {2, 1} and {3} on the diagonal with x = (1, 2): row 0 gives y0 = 2 + 2 = 4
// and y1 = 1, row 1 adds 6, so y = (4, 7).
bool SparseMatrix::multiplySymmetric(const std::vector<double>& x, std::vector<double>& y) const {
    if (x.size() < std::max(rows_, cols_)) throw std::invalid_argument("multiplySymmetric: vector too short");
    y.assign(rows_, 0.0);
    for (size_t i = 0; i < rows_; ++i)
        for (const SparseEntry& e : rowData_[i].entries) {
            if (e.index < i || e.index >= rows_) continue;
            y[i] += x[e.index] * e.value;
            if (e.index > i) y[e.index] += x[i] * e.value;
        }
    return true;
}

void SparseMatrix::sortRows() {
    for (SparseRow& r : rowData_) r.sort();
}

namespace {

// Callers spell out T, which fixes the width of the field whatever type the argument had.
template <class T>
void put(std::ostream& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.write(bytes, sizeof(T));
}

template <class T>
T take(std::istream& in) {
    char bytes[sizeof(T)];
    // A short read throws, so no partly filled value is ever returned.
    if (!in.read(bytes, sizeof(T))) throw std::runtime_error("Sparse matrix stream ends early");
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Refuses anything above 2147483647, which would otherwise turn into a negative or wrong number in
// the stream.
int32_t narrow(size_t v) {
    if (v > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("Sparse matrix too large for its stream form");
    return static_cast<int32_t>(v);
}

// Bytes left in the stream, or the largest value when the stream cannot tell.
uint64_t remainingBytes(std::istream& in) {
    const std::streampos here = in.tellg();
    // With this result the length checks in read cannot fail, and a truncated stream is noticed by
    // take instead.
    if (here < 0) return std::numeric_limits<uint64_t>::max();
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    // Measuring moved the read position to the end; reading has to go on from where it was.
    in.seekg(here);
    if (end < here) return 0;
    return static_cast<uint64_t>(end - here);
}

}  // namespace

// Entries go out in stored order, repeated columns and zeros included. read accepts the result
// only if every column is below cols_. narrow can throw midway, after earlier fields have been
// written.
bool SparseMatrix::write(std::ostream& out) const {
    put<int32_t>(out, narrow(rows_));
    put<int32_t>(out, narrow(cols_));
    for (const SparseRow& r : rowData_) {
        put<int32_t>(out, narrow(r.count()));
        for (const SparseEntry& e : r.entries) {
            put<int32_t>(out, narrow(e.index));
            put<double>(out, e.value);
        }
    }
    // A failed stream stays failed, so one test at the end covers all the writes.
    return static_cast<bool>(out);
}

bool SparseMatrix::read(std::istream& in) {
    // The budget of bytes still available. Each field is charged to it before being read, so a
    // false count is refused before it sizes an array.
    uint64_t left = remainingBytes(in);
    auto consume = [&](uint64_t bytes) {
        if (bytes > left) throw std::runtime_error("Sparse matrix stream ends early");
        left -= bytes;
    };
    consume(8);
    const int32_t rows = take<int32_t>(in);
    const int32_t cols = take<int32_t>(in);
    if (rows < 0 || cols < 0) throw std::runtime_error("Sparse matrix stream with a negative dimension");
    // Every row needs at least its count.
    if (static_cast<uint64_t>(rows) * 4 > left) throw std::runtime_error("Sparse matrix stream ends early");
    SparseMatrix m(static_cast<size_t>(rows), static_cast<size_t>(cols));
    for (int32_t i = 0; i < rows; ++i) {
        consume(4);
        const int32_t count = take<int32_t>(in);
        if (count < 0) throw std::runtime_error("Sparse matrix stream with a negative entry count");
        // An entry takes 4 bytes for the column and 8 for the value, so a count of 3 needs 36
        // bytes. The 64-bit product cannot overflow for any int32 count.
        consume(static_cast<uint64_t>(count) * 12);
        std::vector<SparseEntry>& row = m.rowData_[static_cast<size_t>(i)].entries;
        row.resize(static_cast<size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            const int32_t column = take<int32_t>(in);
            const double value = take<double>(in);
            if (column < 0 || column >= cols) throw std::runtime_error("Sparse matrix stream with a column out of range");
            row[static_cast<size_t>(k)] = {value, static_cast<size_t>(column)};
        }
    }
    *this = std::move(m);
    return true;
}

// The matrix must be square, as the loops read cols_ values from products that have rows_ values.
// x must already have its size on entry. Throughout the loop r follows b - A x, z is r scaled by
// the inverse diagonal, and rho is r.z. For A = [4], b = [8] from 0: r = 8, z = p = 2, rho = 16, q
// = 8, alpha = 16 / 16 = 1, giving x = 2 and r = 0.
bool SparseMatrix::solve_cg(std::vector<double>& x, const std::vector<double>& b, int maxIterations,
                            const std::vector<double>& x0, double tolerance) const {
    if (maxIterations < 0) throw std::invalid_argument("solve_cg: negative iteration limit");
    const size_t n = cols_;
    if (x.size() < n || b.size() < n) throw std::invalid_argument("solve_cg: vectors shorter than the matrix");
    // Computed in 64 bits, because 5 n leaves the int range from about 430 million columns.
    const int64_t limit = maxIterations == 0 ? 5 * static_cast<int64_t>(n) : maxIterations;
    auto dot = [n](const std::vector<double>& a, const std::vector<double>& c) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += a[i] * c[i];
        return s;
    };
    // A row whose diagonal is absent or 0 keeps the factor 1, so that unknown is simply not
    // preconditioned.
    std::vector<double> d(n, 1.0);
    for (size_t j = 0; j < n && j < rows_; ++j)
        for (const SparseEntry& e : rowData_[j].entries)
            if (e.index == j) {
                if (e.value != 0.0) d[j] = 1.0 / e.value;
                break;
            }
    // Comparing squares saves a root per iteration: tolerance 0.001 with b.b = 4 gives 4e-6. For b
    // = 0 this is 0 and the strict test below cannot succeed; a start from 0 then ends through pq
    // = 0.
    const double epsilon = tolerance * tolerance * dot(b, b);
    if (x0.empty()) {
        std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    } else {
        if (x0.size() != x.size()) throw std::runtime_error("solve_cg: x.size() != x0.size()");
        x = x0;
    }
    std::vector<double> q, r(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)), z(n), p(n);
    multiply(x, q);
    for (size_t i = 0; i < n; ++i) {
        r[i] -= q[i];
        z[i] = d[i] * r[i];
    }
    p = z;
    double rho = dot(r, z);
    for (int64_t iteration = 0; iteration < limit; ++iteration) {
        multiply(p, q);
        const double pq = dot(p, q);
        // No curvature along p: either r is already 0 or the matrix is not positive definite there; either way
        // x is the best this method has.
        if (pq == 0.0 || !std::isfinite(pq)) break;
        const double alpha = rho / pq;
        for (size_t i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * q[i];
        }
        if (dot(r, r) < epsilon) break;
        for (size_t i = 0; i < n; ++i) z[i] = d[i] * r[i];
        const double rhoNew = dot(r, z);
        // The ratio of new to old rho makes the next direction conjugate to the last one, so
        // progress already made is not undone.
        const double beta = (1.0 / rho) * rhoNew;
        for (size_t i = 0; i < n; ++i) p[i] = beta * p[i] + z[i];
        rho = rhoNew;
    }
    return true;
}

namespace {

// The CHOLMOD lower-triangle matrix whose column j is row j of A restricted to columns >= j, sorted, with
// repeated columns summed. Null when CHOLMOD cannot allocate it.
cholmod_sparse* toCholmod(const SparseMatrix& A, cholmod_common* c) {
    const size_t n = A.rows();
    std::vector<std::vector<SparseEntry>> columns(n);
    size_t nnz = 0;
    // In a symmetric matrix row j right of the diagonal equals column j below it, so rows can be
    // used as columns without transposing. Only rows() sets the size; callers check squareness
    // first.
    for (size_t j = 0; j < n; ++j) {
        std::vector<SparseEntry>& col = columns[j];
        for (const SparseEntry& e : A.row(j).entries)
            if (e.index >= j && e.index < n) col.push_back(e);
        std::sort(col.begin(), col.end(), [](const SparseEntry& a, const SparseEntry& b) { return a.index < b.index; });
        // Merges in place. w counts the distinct columns written and never passes k, so no unread
        // entry is overwritten: (3, 1.0), (3, 2.0), (5, 4.0) becomes (3, 3.0), (5, 4.0) with w =
        // 2.
        size_t w = 0;
        for (size_t k = 0; k < col.size(); ++k) {
            if (w > 0 && col[w - 1].index == col[k].index) col[w - 1].value += col[k].value;
            else col[w++] = col[k];
        }
        col.resize(w);
        nnz += w;
    }
    // The flags promise sorted and packed columns, and -1 says that only the lower triangle is
    // stored. The loops below must keep to all three.
    cholmod_sparse* S = cholmod_l_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_REAL, c);
    if (!S) return nullptr;
    auto* p = static_cast<SuiteSparse_long*>(S->p);
    auto* i = static_cast<SuiteSparse_long*>(S->i);
    auto* x = static_cast<double*>(S->x);
    size_t k = 0;
    for (size_t j = 0; j < n; ++j) {
        p[j] = static_cast<SuiteSparse_long>(k);
        for (const SparseEntry& e : columns[j]) {
            i[k] = static_cast<SuiteSparse_long>(e.index);
            x[k] = e.value;
            ++k;
        }
    }
    // Column j spans p[j] to p[j + 1], so the last column needs this closing offset.
    p[n] = static_cast<SuiteSparse_long>(k);
    return S;
}

// Ties start and finish to a scope. Whatever is allocated through c must be freed before this
// object ends, and a copy would finish the same workspace twice.
struct Common {
    cholmod_common c;
    Common() { cholmod_l_start(&c); }
    ~Common() { cholmod_l_finish(&c); }
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;
};

// Solves with a factor made elsewhere, in the caller's common block.
bool solveWith(cholmod_factor* L, const std::vector<double>& b, std::vector<double>& x, cholmod_common* c) {
    const size_t n = L->n;
    if (b.size() < n) return false;
    cholmod_dense* B = cholmod_l_allocate_dense(n, 1, n, CHOLMOD_REAL, c);
    if (!B) return false;
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), static_cast<double*>(B->x));
    cholmod_dense* X = cholmod_l_solve(CHOLMOD_A, L, B, c);
    bool ok = X != nullptr;
    if (ok) {
        const double* xs = static_cast<const double*>(X->x);
        // x is written only after every value has proved finite, so a failed solve leaves it as it
        // was.
        for (size_t k = 0; k < n && ok; ++k) ok = std::isfinite(xs[k]);
        if (ok) {
            // A longer x keeps its size and its values past n.
            if (x.size() < n) x.resize(n);
            std::copy(xs, xs + n, x.begin());
        }
        cholmod_l_free_dense(&X, c);
    }
    cholmod_l_free_dense(&B, c);
    return ok;
}

// Analyses and factorises S in c; null when it is not positive definite.
cholmod_factor* factorise(cholmod_sparse* S, cholmod_common* c) {
    cholmod_factor* L = cholmod_l_analyze(S, c);
    if (!L) return nullptr;
    // Keeps CHOLMOD from printing or calling an error handler when the matrix is not positive
    // definite; that is an expected outcome here.
    c->try_catch = 1;
    // All three tests are needed: the call can return true with a not-positive-definite status,
    // and a simplicial LDL^T can finish normally with negative pivots.
    const bool ok = cholmod_l_factorize(S, L, c) && c->status == CHOLMOD_OK && cholmodPivotsPositive(L);
    // Freeing also sets L to null, which is what the caller then receives.
    if (!ok) cholmod_l_free_factor(&L, c);
    return L;
}

}  // namespace

bool SparseMatrix::solveCholesky(std::vector<double>& x, const std::vector<double>& b, bool allowSupernodal) const {
    if (rows_ != cols_) return false;
    // Declared before S and L are made, so it outlives both; they are freed through it below.
    Common common;
    cholmod_common* c = &common.c;
    if (!allowSupernodal) c->supernodal = CHOLMOD_SIMPLICIAL;
    cholmod_sparse* S = toCholmod(*this, c);
    if (!S) return false;
    bool ok = false;
    if (cholmodValuesFinite(S)) {
        cholmod_factor* L = factorise(S, c);
        if (L) {
            ok = solveWith(L, b, x, c);
            cholmod_l_free_factor(&L, c);
        }
    }
    cholmod_l_free_sparse(&S, c);
    return ok;
}

// State shared by all copies of a solver. The matrix is borrowed, while sparse and factor belong
// to common and are freed through it.
struct CholmodSolver::CholmodSolverImpl {
    const SparseMatrix* matrix = nullptr;
    cholmod_sparse* sparse = nullptr;
    cholmod_factor* factor = nullptr;
    size_t size = 0;
    size_t nonZeros = 0;
    Common common;

    // Runs before the members are destroyed, so common is still started when the two objects are
    // freed.
    ~CholmodSolverImpl() { release(); }
    void release() {
        if (factor) cholmod_l_free_factor(&factor, &common.c);
        if (sparse) cholmod_l_free_sparse(&sparse, &common.c);
    }
};

// Only notes the matrix, which must outlive the solver and its copies; no factor exists yet.
// Copies share one impl_, so factorize on one replaces the factor for all.
CholmodSolver::CholmodSolver(const SparseMatrix& matrix) : impl_(std::make_shared<CholmodSolverImpl>()) {
    impl_->matrix = &matrix;
    impl_->size = matrix.cols();
    impl_->nonZeros = matrix.nonZeros();
    impl_->common.c.supernodal = CHOLMOD_SIMPLICIAL;
}

CholmodSolver::~CholmodSolver() = default;

bool CholmodSolver::factorize() {
    CholmodSolverImpl& s = *impl_;
    // Dropping the old factor first means that after a failed call solve returns false instead of
    // using an outdated factor. No solve may be running on any copy meanwhile.
    s.release();
    if (s.matrix->rows() != s.matrix->cols()) return false;
    s.sparse = toCholmod(*s.matrix, &s.common.c);
    if (!s.sparse) return false;
    if (!cholmodValuesFinite(s.sparse)) return false;
    s.factor = factorise(s.sparse, &s.common.c);
    return s.factor != nullptr;
}

bool CholmodSolver::solve(std::vector<double>& x, const std::vector<double>& b) const {
    const CholmodSolverImpl& s = *impl_;
    // The matrix is consulted again at each solve, so it must still exist even though the factor
    // holds the numbers.
    if (s.matrix->rows() != s.matrix->cols() || !s.sparse || !s.factor) return false;
    // The factor is only read; CHOLMOD's status and workspace live in a common block of this call.
    Common common;
    return solveWith(s.factor, b, x, &common.c);
}

}  // namespace geom
