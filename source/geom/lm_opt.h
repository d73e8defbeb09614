#pragma once

// A small dense Levenberg-Marquardt least-squares solver with a plain callback interface, and the parameter
// covariance from the Jacobian at the solution. It minimises E = sum of (target - f(x))^2 (or f(x)^2 without a
// target) over the n parameters, on the caller's thread, keeping all state in the problem and one workspace.

#include <cstdint>

struct lm_problem;

// Writes the m model values at x; nonzero aborts the solve with that value.
using lm_residuals_fn = int (*)(const lm_problem* problem, const double* x, double* values);
// Writes the derivatives of the m model values by the n parameters: m rows of n when byResidual is nonzero,
// n rows of m otherwise. Nonzero aborts the solve.
using lm_jacobian_fn = int (*)(const lm_problem* problem, const double* x, double* J, int byResidual);
// Writes the candidate parameters from x and the step; its result is ignored.
using lm_update_fn = int (*)(const lm_problem* problem, double* candidate, const double* x, const double* step);

struct lm_problem {
    uint64_t n = 0;                    // parameters
    uint64_t m = 0;                    // residuals
    int32_t jacobian_by_residual = 0;  // layout of the analytic Jacobian, see lm_jacobian_fn
    double* x = nullptr;               // start values in, solution out
    const double* target = nullptr;    // m observed values, or null for zeros
    lm_residuals_fn residuals = nullptr;
    lm_jacobian_fn jacobian = nullptr;  // null: forward differences
    lm_update_fn update = nullptr;      // null: candidate = x + step
    void* user = nullptr;               // the caller's context, never read by the solver
    int32_t verbosity = 0;              // 0 or less silent, 1 one progress line, 2 or more one line per step
    double tolerance = 0.0;             // stop when the relative parameter change is not above it
    int32_t max_iterations = 0;         // trial steps, accepted and rejected together; 0 or less behaves as 1
};

// 0 when the solve ended normally (converged or out of trials), 1 when the workspace cannot be allocated
// (also for sizes that do not fit), otherwise the first nonzero callback result. x holds the last accepted
// parameters.
int lm_opt(lm_problem* problem);

// out (n x n, row-major, symmetric) = pseudo-inverse of J^T J at the current x. Needs the jacobian callback.
// Returns 0, 1 when its buffers cannot be allocated or no jacobian is set, or the callback's nonzero result
// (out untouched in both failure cases).
int lm_covariance(const lm_problem* problem, double* out);

// Bytes of workspace lm_opt needs: 8 (n (2n + 3) + m (n + 1)), and 16 m more without a jacobian; the largest
// 64-bit value when that does not fit.
uint64_t lm_workspace_size(const lm_problem* problem);
