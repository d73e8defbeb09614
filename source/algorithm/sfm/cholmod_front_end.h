#pragma once

// The solver's sparse Cholesky layer over CHOLMOD (64-bit indices): the symmetric block-sparse matrix, given by
// its upper block triangle, is handed to CHOLMOD as the lower triangle of a sorted, packed matrix, factorised
// and solved, or selectively inverted. Every call works in its own CholmodContext, so concurrent solves never
// share CHOLMOD's status and workspace.
//
// CHOLMOD statuses become results: 0 success; a warning (a matrix that is not positive definite) a false
// result without a message; the errors -1 .. -5 the exceptions of checkCholmodStatus.

#include "algorithm/sfm/block_matrix.h"

#include <memory>

struct cholmod_common_struct;
struct cholmod_sparse_struct;
struct cholmod_dense_struct;

// One CHOLMOD common block. It is finished by finishCholmodContext or, at the latest, by the destructor, so that
// every exit path releases CHOLMOD's workspace.
class CholmodContext {
public:
    CholmodContext();
    ~CholmodContext();
    CholmodContext(const CholmodContext&) = delete;
    CholmodContext& operator=(const CholmodContext&) = delete;

    cholmod_common_struct* common() { return common_.get(); }
    bool started() const { return started_; }
    int status() const;
    void setStatus(int status);

private:
    friend void startCholmodContext(CholmodContext& context);
    friend void finishCholmodContext(CholmodContext& context);
    std::unique_ptr<cholmod_common_struct> common_;
    bool started_ = false;
};

void startCholmodContext(CholmodContext& context);
void finishCholmodContext(CholmodContext& context);

// Throws for a negative status: -1 "Method not installed", -2 std::bad_alloc, -3 "Problem too large",
// -4 "Invalid input", -5 "GPU fatal error" (std::runtime_error otherwise). Other values return.
void checkCholmodStatus(CholmodContext& context, int status);

// CHOLMOD's lower-triangle copy of the upper triangle of A (rows sorted within each column); null when the row
// and column block sizes do not add up to the same total or CHOLMOD cannot allocate. A stored diagonal block that
// is not square is refused with "Invalid input" before anything is allocated. The caller frees the result with
// cholmod_l_free_sparse.
cholmod_sparse_struct* toCholmodSparse(CholmodContext& context, const BlockSparseMatrix& A);
// An n x 1 dense copy of v; null when CHOLMOD cannot allocate it.
cholmod_dense_struct* toCholmodDense(CholmodContext& context, const double* v, uint64_t n);

// Solves A x = b (x and b hold the sum of the row block sizes). True when every CHOLMOD step succeeded and x
// was written; false, x untouched, for a matrix that is not positive definite or holds a value that is not
// finite. upperTriangle false throws "Lower triangular matrix: not implemented" before anything is allocated.
bool solveSparseCholesky(CholmodContext& context, const BlockSparseMatrix& A, const double* b, double* x,
                         bool upperTriangle);

// Writes into every stored block of P the matching elements of A^-1 (P has A's scalar size; its block partition
// may differ). The inverse is formed only on the pattern of the factor L + L^T, by the Takahashi recurrences; a
// requested element outside that pattern is refused with std::runtime_error, never answered with zero. False,
// P untouched, when the factorisation fails.
bool sparseInverseBlocks(CholmodContext& context, const BlockSparseMatrix& A, BlockSparseMatrix& P,
                         bool upperTriangle);
