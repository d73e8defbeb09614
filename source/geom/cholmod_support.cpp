/*
 * Two scans over CHOLMOD data that expect long indices and double values.
 */
#include "geom/cholmod_support.h"

#include <cmath>

namespace geom {

bool cholmodPivotsPositive(const cholmod_factor* L) {
    // LL' factors pass unread, because a non-positive pivot already makes that factorisation
    // report failure.
    if (L->is_super || L->is_ll) return true;
    const auto* Lp = static_cast<const SuiteSparse_long*>(L->p);
    const auto* Li = static_cast<const SuiteSparse_long*>(L->i);
    const auto* Lx = static_cast<const double*>(L->x);
    const auto* Lnz = static_cast<const SuiteSparse_long*>(L->nz);
    for (size_t j = 0; j < L->n; ++j) {
        bool found = false;
        // The diagonal entry of column j holds its pivot; a missing one or a NaN is refused as
        // well.
        for (SuiteSparse_long k = Lp[j]; k < Lp[j] + Lnz[j]; ++k)
            if (Li[k] == static_cast<SuiteSparse_long>(j)) {
                if (!(Lx[k] > 0.0)) return false;
                found = true;
            }
        if (!found) return false;
    }
    return true;
}

bool cholmodValuesFinite(const cholmod_sparse* A) {
    const auto* p = static_cast<const SuiteSparse_long*>(A->p);
    const auto* x = static_cast<const double*>(A->x);
    // p[ncol] equals the number of entries only in a packed matrix.
    const SuiteSparse_long n = p[A->ncol];
    for (SuiteSparse_long k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

}  // namespace geom
