/*
 * Solves symmetric positive definite block-sparse systems through CHOLMOD and computes those
 * entries of the matrix inverse that a given block pattern asks for. Both entry points start the
 * context if needed, expand the upper block triangle into a scalar sparse matrix, analyse and
 * factorise it, and go on to a step only while the shared status is still CHOLMOD_OK. The solve
 * then back-substitutes one right-hand side, whereas the inverse runs a recurrence over the
 * pattern of an LDL' factor and maps the result back through the ordering permutation. Non-finite
 * values or a matrix that is not positive definite give a false return; negative CHOLMOD statuses
 * become exceptions, raised after the CHOLMOD objects of the call have been freed.
 */
#include "algorithm/sfm/cholmod_front_end.h"

#include "geom/cholmod_support.h"

#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// The supernodal factorisation runs on the BLAS that CHOLMOD was linked with. A threaded OpenBLAS spins up all its
// threads for the small dense fronts of a reduced camera system, which costs far more than it gains and fights the
// solver's own OpenMP threads; its team is scaled to the system's size for the duration of one factorisation.
class BlasThreads {
public:
    // Allows one thread per started 4000 unknowns, capped at the OpenMP maximum: 10000 unknowns
    // give 10000 / 4000 + 1 = 3 threads.
    explicit BlasThreads(uint64_t unknowns) {
        // The symbols are looked up at run time, once per process, so there is no link dependency
        // on OpenBLAS. With another BLAS the pointers are null and the object does nothing.
        static const auto functions = [] {
            using Set = void (*)(int);
            using Get = int (*)();
            return std::pair<Set, Get>(reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")),
                                       reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads")));
        }();
        set_ = functions.first;
        // Without the getter the old count could not be restored, so the setter is not called
        // either; previous_ stays 0 and the destructor leaves the count alone.
        if (!set_ || !functions.second) return;
        previous_ = functions.second();
        const uint64_t wanted = unknowns / 4000 + 1;
        const int available = omp_get_max_threads();
        set_(wanted < static_cast<uint64_t>(available) ? static_cast<int>(wanted) : available);
    }
    ~BlasThreads() {
        if (set_ && previous_ > 0) set_(previous_);
    }
    BlasThreads(const BlasThreads&) = delete;
    BlasThreads& operator=(const BlasThreads&) = delete;

private:
    void (*set_)(int) = nullptr;
    int previous_ = 0;
};

// Running sums with the total as an extra last element: sizes {3, 2, 4} give {0, 3, 5, 9}, so
// block i covers scalars start[i] up to but excluding start[i + 1].
std::vector<uint64_t> prefixStarts(const std::vector<uint64_t>& sizes) {
    std::vector<uint64_t> start(sizes.size() + 1, 0);
    for (size_t i = 0; i < sizes.size(); ++i) start[i + 1] = start[i] + sizes[i];
    return start;
}

// Frees whatever of the four CHOLMOD objects exists, on every exit path.
struct CholmodObjects {
    // Borrowed, not owned. The common struct must still be started when this object is destroyed,
    // because the free calls use it.
    cholmod_common* c;
    cholmod_sparse* S = nullptr;
    cholmod_dense* B = nullptr;
    cholmod_dense* X = nullptr;
    cholmod_factor* L = nullptr;
    explicit CholmodObjects(cholmod_common* common) : c(common) {}
    ~CholmodObjects() {
        if (L) cholmod_l_free_factor(&L, c);
        if (S) cholmod_l_free_sparse(&S, c);
        if (X) cholmod_l_free_dense(&X, c);
        if (B) cholmod_l_free_dense(&B, c);
    }
};

// The symmetric pattern of L + L^T of a simplicial factor with the selected inverse on it. Column c holds its
// rows ascending: the rows above c (mirrors of lower entries), c itself, then the rows below c.
struct SelectedInverse {
    std::vector<int64_t> start;
    std::vector<int64_t> rows;
    // Runs parallel to rows: z[q] is the inverse element at row rows[q] of the column containing
    // q.
    std::vector<double> z;
    std::vector<int64_t> perm;     // permuted index -> original index
    std::vector<int64_t> inverse;  // original index -> permuted index

    // Position of row r in column c, or -1.
    int64_t find(int64_t r, int64_t c) const {
        // Both indices are in permuted order. The binary search relies on ascending rows within
        // the column, and the result indexes rows and z directly, not relative to the column
        // start.
        const auto first = rows.begin() + start[c];
        const auto last = rows.begin() + start[c + 1];
        const auto it = std::lower_bound(first, last, r);
        return it != last && *it == r ? static_cast<int64_t>(it - rows.begin()) : -1;
    }
};

// Computes the inverse Z of the permuted matrix on the pattern of L + L^T only, from a simplicial
// LDL' factor with unit diagonal L. For j from last to first, Z_ij = -sum L_kj Z_ik for i > j and
// Z_jj = 1 / D_j - sum L_kj Z_kj, with k over the rows below j in column j. Example: {{4, 2}, {2,
// 3}} has D = (4, 2) and L_10 = 0.5, so Z_11 = 0.5, Z_10 = -0.5 * 0.5 = -0.25 and Z_00 = 0.25 +
// 0.5 * 0.25 = 0.375.
void takahashiInverse(const cholmod_factor* L, SelectedInverse& out) {
    const int64_t n = static_cast<int64_t>(L->n);
    const auto* Lp = static_cast<const SuiteSparse_long*>(L->p);
    const auto* Li = static_cast<const SuiteSparse_long*>(L->i);
    const auto* Lx = static_cast<const double*>(L->x);
    const auto* Lnz = static_cast<const SuiteSparse_long*>(L->nz);
    const auto* Perm = static_cast<const SuiteSparse_long*>(L->Perm);

    // Each column of L sorted, diagonal first (LDL': it holds D).
    std::vector<int64_t> lowerStart(n + 1, 0);
    std::vector<std::pair<int64_t, double>> entries;
    std::vector<int64_t> lowerRows;
    std::vector<double> lowerValues;
    for (int64_t j = 0; j < n; ++j) {
        entries.clear();
        // The column length comes from nz rather than from Lp[j + 1], because a simplicial factor
        // may have slack between its columns.
        for (SuiteSparse_long k = Lp[j]; k < Lp[j] + Lnz[j]; ++k) entries.emplace_back(Li[k], Lx[k]);
        std::sort(entries.begin(), entries.end());
        // No row above j belongs in column j, so after sorting the diagonal has to come first.
        // Later loops rely on this when they start at lowerStart[j] + 1 to skip it.
        if (entries.empty() || entries.front().first != j)
            throw std::runtime_error("Sparse inverse: factor column without diagonal");
        for (const auto& e : entries) {
            lowerRows.push_back(e.first);
            lowerValues.push_back(e.second);
        }
        lowerStart[j + 1] = static_cast<int64_t>(lowerRows.size());
    }

    // Symmetric layout with the mirror of every strict lower entry.
    std::vector<int64_t> upperCount(n, 0);
    // An entry at row r of column j also appears as row j of column r, so each strict lower entry
    // adds one slot to column r.
    for (int64_t j = 0; j < n; ++j)
        for (int64_t t = lowerStart[j] + 1; t < lowerStart[j + 1]; ++t) ++upperCount[lowerRows[t]];
    out.start.assign(n + 1, 0);
    for (int64_t c = 0; c < n; ++c)
        out.start[c + 1] = out.start[c] + upperCount[c] + (lowerStart[c + 1] - lowerStart[c]);
    out.rows.assign(out.start[n], 0);
    out.z.assign(out.start[n], 0.0);
    // Next free slot of each column, shared by the two passes below. The mirrors must go in first:
    // j ascends, so they land in ascending order above the diagonal, and the second pass appends
    // the diagonal and the rows below it. Swapping the passes would break the order that find and
    // the merge depend on.
    std::vector<int64_t> fill(out.start.begin(), out.start.end() - 1);
    std::vector<int64_t> lowerPosition(lowerRows.size());  // position of lower entry t in the symmetric layout
    // Stays -1 for diagonal entries, which have no mirror.
    std::vector<int64_t> mirrorPosition(lowerRows.size(), -1);
    for (int64_t j = 0; j < n; ++j)
        for (int64_t t = lowerStart[j] + 1; t < lowerStart[j + 1]; ++t) {
            const int64_t r = lowerRows[t];
            mirrorPosition[t] = fill[r];
            out.rows[fill[r]++] = j;
        }
    for (int64_t j = 0; j < n; ++j)
        for (int64_t t = lowerStart[j]; t < lowerStart[j + 1]; ++t) {
            lowerPosition[t] = fill[j];
            out.rows[fill[j]++] = lowerRows[t];
        }

    bool open = false;  // a pattern that is not closed under fill cannot come from a symbolic factorisation
    // Descending order is required: column j reads Z_ik with i and k both greater than j, and
    // those were finished when column min(i, k) was handled.
    for (int64_t j = n - 1; j >= 0 && !open; --j) {
        const int64_t first = lowerStart[j] + 1;
        const int64_t last = lowerStart[j + 1];
        // The rows of one column can be computed in parallel: each iteration writes only its own
        // element and its mirror, both involving index j, while the sums read elements whose two
        // indices are greater than j. Columns of up to 64 entries run on one thread.
        const int64_t count = last - first;
#pragma omp parallel for schedule(dynamic, 8) if (count > 64)
        for (int64_t t = first; t < last; ++t) {
            const int64_t i = lowerRows[t];
            // sum over k in struct(L_:j) of L_kj Z_ik: merge column i of Z with the rows of column j.
            double s = 0.0;
            // Both row lists ascend, so q only moves forward and the merge is linear in the two
            // lengths. Column i holds mirrors as well, so k may lie on either side of i.
            int64_t q = out.start[i];
            const int64_t qEnd = out.start[i + 1];
            for (int64_t u = first; u < last; ++u) {
                const int64_t k = lowerRows[u];
                while (q < qEnd && out.rows[q] < k) ++q;
                // The partial sum stored after this break is not used, since the flag ends the
                // outer loop and leads to the exception below it.
                if (q == qEnd || out.rows[q] != k) {
#pragma omp atomic write
                    open = true;
                    break;
                }
                s += lowerValues[u] * out.z[q];
            }
            out.z[lowerPosition[t]] = -s;
            out.z[mirrorPosition[t]] = -s;
        }
        double s = 0.0;
        for (int64_t t = first; t < last; ++t) s += lowerValues[t] * out.z[lowerPosition[t]];
        // The diagonal comes last because it needs the off-diagonal elements of column j just
        // computed. lowerValues at the column start is D_j, not a diagonal element of L.
        out.z[lowerPosition[lowerStart[j]]] = 1.0 / lowerValues[lowerStart[j]] - s;
    }
    if (open) throw std::runtime_error("Sparse inverse: factor pattern is not closed");

    out.perm.resize(n);
    out.inverse.resize(n);
    for (int64_t k = 0; k < n; ++k) {
        // A null Perm is taken as the identity ordering.
        out.perm[k] = Perm ? Perm[k] : k;
        out.inverse[out.perm[k]] = k;
    }
}

}  // namespace

CholmodContext::CholmodContext() : common_(std::make_unique<cholmod_common>()) {}

// Calls finish only on a started context; finishCholmodContext clears the flag, so an explicit
// finish is not repeated here.
CholmodContext::~CholmodContext() {
    if (started_) cholmod_l_finish(common_.get());
}

int CholmodContext::status() const { return common_->status; }
void CholmodContext::setStatus(int status) { common_->status = status; }

// Idempotent, so every entry point can call it first; an already running context keeps its
// settings and workspace.
void startCholmodContext(CholmodContext& context) {
    if (context.started_) return;
    cholmod_l_start(context.common_.get());
    context.started_ = true;
}

void finishCholmodContext(CholmodContext& context) {
    if (!context.started_) return;
    cholmod_l_finish(context.common_.get());
    context.started_ = false;
}

// Only negative statuses are errors. Positive ones such as CHOLMOD_NOT_POSDEF are warnings and
// return normally, which lets the callers report them as false.
void checkCholmodStatus(CholmodContext&, int status) {
    switch (status) {
    case CHOLMOD_NOT_INSTALLED: throw std::runtime_error("Method not installed");
    case CHOLMOD_OUT_OF_MEMORY: throw std::bad_alloc();
    case CHOLMOD_TOO_LARGE: throw std::runtime_error("Problem too large");
    case CHOLMOD_INVALID: throw std::runtime_error("Invalid input");
    case CHOLMOD_GPU_PROBLEM: throw std::runtime_error("GPU fatal error");
    default:
        if (status < 0) throw std::runtime_error("CHOLMOD error " + std::to_string(status));
    }
}

// Expands the blocks on and above the diagonal into a scalar matrix that the caller must free.
// Returns null if the scalar matrix is not square or the allocation fails; the first case leaves
// the status untouched, so callers set CHOLMOD_INVALID themselves.
cholmod_sparse* toCholmodSparse(CholmodContext& context, const BlockSparseMatrix& A) {
    uint64_t Nr = 0, Nc = 0;
    for (uint64_t s : A.rowSizes) Nr += s;
    for (uint64_t s : A.columnSizes) Nc += s;
    if (Nr != Nc) return nullptr;
    const std::vector<uint64_t> rowStart = prefixStarts(A.rowSizes);
    const std::vector<uint64_t> colStart = prefixStarts(A.columnSizes);
    const uint64_t blockRows = A.blockRowCount();

    // Number of scalar entries to allocate: a 6x6 diagonal block adds 7 * 6 / 2 = 21, a 6x3 block
    // right of it adds 18. Blocks left of the diagonal, and those whose offset lies beyond the
    // values, count as absent.
    uint64_t predicted = 0;
    for (uint64_t I = 0; I < blockRows; ++I)
        for (uint64_t k = A.rowPointers[I]; k < A.rowPointers[I + 1]; ++k) {
            const uint64_t J = A.columnIndices[k];
            if (A.blockOffsets[k] >= A.values.size() || J < I) continue;
            if (J == I) {
                // The triangle of a diagonal block is only defined when the block is square.
                if (A.rowSizes[I] != A.columnSizes[I]) throw std::runtime_error("Invalid input");
                predicted += (A.rowSizes[I] + 1) * A.columnSizes[I] / 2;
            } else {
                predicted += A.rowSizes[I] * A.columnSizes[J];
            }
        }

    // The flags declare sorted, packed columns, and stype -1 says only the lower triangle is
    // stored. Scalar row r of the upper triangle is written as column r of the lower one, which is
    // the same data by symmetry and needs no transposition. The sorted flag holds only if the
    // column indices ascend within each block row.
    cholmod_sparse* S = cholmod_l_allocate_sparse(Nr, Nc, predicted, 1, 1, -1, CHOLMOD_REAL, context.common());
    if (!S) return nullptr;
    auto* p = static_cast<SuiteSparse_long*>(S->p);
    auto* ri = static_cast<SuiteSparse_long*>(S->i);
    auto* x = static_cast<double*>(S->x);
    uint64_t count = 0;
    std::vector<uint64_t> stored;
    for (uint64_t I = 0; I < blockRows; ++I) {
        stored.clear();
        for (uint64_t k = A.rowPointers[I]; k < A.rowPointers[I + 1]; ++k)
            if (A.blockOffsets[k] < A.values.size() && A.columnIndices[k] >= I) stored.push_back(k);
        for (uint64_t h = 0; h < A.rowSizes[I]; ++h) {
            const uint64_t row = rowStart[I] + h;
            p[row] = static_cast<SuiteSparse_long>(count);
            for (uint64_t k : stored) {
                const uint64_t J = A.columnIndices[k];
                const uint64_t cols = A.columnSizes[J];
                const double* block = A.values.data() + A.blockOffsets[k];
                for (uint64_t u = 0; u < cols; ++u) {
                    const uint64_t q = colStart[J] + u;
                    // Drops the part of a diagonal block left of the diagonal: with the block
                    // starting at 6 and h = 2, row is 8, so columns 6 and 7 are skipped. The
                    // second test keeps writes within the allocated entries.
                    if (q < row || count >= predicted) continue;
                    ri[count] = static_cast<SuiteSparse_long>(q);
                    // Block values are read row by row, cols values per row.
                    x[count] = block[h * cols + u];
                    ++count;
                }
            }
        }
    }
    // The closing pointer marks the end of the last column and takes the count actually written,
    // which may be below the allocated size.
    p[Nc] = static_cast<SuiteSparse_long>(count);
    return S;
}

// Copies v into a single-column matrix with leading dimension n; the caller frees the result.
cholmod_dense* toCholmodDense(CholmodContext& context, const double* v, uint64_t n) {
    cholmod_dense* D = cholmod_l_allocate_dense(n, 1, n, CHOLMOD_REAL, context.common());
    if (!D) return nullptr;
    std::copy(v, v + n, static_cast<double*>(D->x));
    return D;
}

// Solves A x = b and returns true only if x was written. On a false return or an exception raised
// here, x keeps its old contents.
bool solveSparseCholesky(CholmodContext& context, const BlockSparseMatrix& A, const double* b, double* x,
                         bool upperTriangle) {
    if (!upperTriangle) throw std::runtime_error("Lower triangular matrix: not implemented");
    startCholmodContext(context);
    cholmod_common* c = context.common();
    bool written = false;
    {
        CholmodObjects o(c);
        o.S = toCholmodSparse(context, A);
        if (!o.S && c->status == CHOLMOD_OK) c->status = CHOLMOD_INVALID;
        // Early returns inside this scope still free everything, through the destructor of o.
        if (c->status == CHOLMOD_OK && !geom::cholmodValuesFinite(o.S)) return false;
        const uint64_t n = o.S ? o.S->nrow : 0;
        if (c->status == CHOLMOD_OK) o.B = toCholmodDense(context, b, n);
        if (c->status == CHOLMOD_OK) o.L = cholmod_l_analyze(o.S, c);
        if (c->status == CHOLMOD_OK) {
            const BlasThreads threads(n);
            // Keeps CHOLMOD from printing or calling an error handler when factorisation fails;
            // the outcome is still in the status.
            c->try_catch = 1;
            cholmod_l_factorize(o.S, o.L, c);
            // An LDL' factorisation can finish with status OK despite negative pivots, so their
            // sign needs a separate test.
            if (c->status == CHOLMOD_OK && !geom::cholmodPivotsPositive(o.L)) c->status = CHOLMOD_NOT_POSDEF;
        }
        if (c->status == CHOLMOD_OK) {
            const BlasThreads threads(n);
            o.X = cholmod_l_solve(CHOLMOD_A, o.L, o.B, c);
            if (!o.X && c->status == CHOLMOD_OK) c->status = CHOLMOD_INVALID;
            if (o.X && c->status == CHOLMOD_OK) {
                const double* xs = static_cast<const double*>(o.X->x);
                // An ill-conditioned factor can still overflow during the solve, so the whole
                // result is tested before the first element reaches x.
                for (uint64_t k = 0; k < n; ++k)
                    if (!std::isfinite(xs[k])) return false;
                std::copy(xs, xs + n, x);
                written = true;
            }
        }
    }
    // Runs after the scope above, so the objects are already freed if this throws.
    // CHOLMOD_NOT_POSDEF is positive and falls through to the false return.
    if (c->status < 0) checkCholmodStatus(context, c->status);
    return written;
}

// Fills the blocks present in P with the matching elements of the inverse of A. P supplies the
// pattern and its old values are overwritten; blocks on either side of the diagonal may be
// requested.
bool sparseInverseBlocks(CholmodContext& context, const BlockSparseMatrix& A, BlockSparseMatrix& P,
                         bool upperTriangle) {
    if (!upperTriangle) throw std::runtime_error("Lower triangular matrix: not implemented");
    startCholmodContext(context);
    cholmod_common* c = context.common();
    SelectedInverse inverse;
    bool factored = false;
    {
        CholmodObjects o(c);
        o.S = toCholmodSparse(context, A);
        if (!o.S && c->status == CHOLMOD_OK) c->status = CHOLMOD_INVALID;
        if (c->status == CHOLMOD_OK && !geom::cholmodValuesFinite(o.S)) return false;
        // The recurrences need the plain elimination pattern, whose columns are closed under fill.
        c->supernodal = CHOLMOD_SIMPLICIAL;
        if (c->status == CHOLMOD_OK) o.L = cholmod_l_analyze(o.S, c);
        if (c->status == CHOLMOD_OK) {
            c->try_catch = 1;
            cholmod_l_factorize(o.S, o.L, c);
            if (c->status == CHOLMOD_OK && !geom::cholmodPivotsPositive(o.L)) c->status = CHOLMOD_NOT_POSDEF;
        }
        // Converts to real, LDL' rather than LL', simplicial, packed, with columns in order.
        // takahashiInverse reads the first entry of a column as D_j, which an LL' factor would not
        // provide.
        if (c->status == CHOLMOD_OK) cholmod_l_change_factor(CHOLMOD_REAL, 0, 0, 1, 1, o.L, c);
        if (c->status == CHOLMOD_OK) {
            // The result is copied into vectors that outlive o, so the factor can be freed before
            // P is filled.
            takahashiInverse(o.L, inverse);
            factored = true;
        }
    }
    if (c->status < 0) checkCholmodStatus(context, c->status);
    if (!factored) return false;

    const std::vector<uint64_t> rowStart = prefixStarts(P.rowSizes);
    const std::vector<uint64_t> colStart = prefixStarts(P.columnSizes);
    const int64_t n = static_cast<int64_t>(inverse.perm.size());
    for (uint64_t I = 0; I < P.blockRowCount(); ++I)
        for (uint64_t k = P.rowPointers[I]; k < P.rowPointers[I + 1]; ++k) {
            const uint64_t J = P.columnIndices[k];
            const MatrixRef block = P.block(I, J);
            for (uint64_t a = 0; a < block.rows; ++a)
                for (uint64_t u = 0; u < block.cols; ++u) {
                    const int64_t i = static_cast<int64_t>(rowStart[I] + a);
                    const int64_t j = static_cast<int64_t>(colStart[J] + u);
                    // n is the scalar order of A, so a P that extends beyond it is rejected.
                    // Blocks visited earlier have already been overwritten by then.
                    if (i >= n || j >= n) throw std::runtime_error("Invalid input");
                    // Z is in factor order, so both indices are translated first. With perm {2, 0,
                    // 1}, inverse is {1, 2, 0}, and element (0, 2) of the result is found at row
                    // 1, column 0.
                    const int64_t pos = inverse.find(inverse.inverse[i], inverse.inverse[j]);
                    // The pattern of the factor covers that of A plus fill, so blocks that A
                    // stores are found; a block outside it was not computed, which does not mean
                    // it is zero.
                    if (pos < 0)
                        throw std::runtime_error("Sparse inverse: element outside the pattern of the factor");
                    block(a, u) = inverse.z[pos];
                }
        }
    return true;
}
