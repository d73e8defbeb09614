/*
 * Fits parameters to observed values by damped Gauss-Newton steps and derives a covariance from
 * the Jacobian at a solution. In lm_opt an outer loop linearises the model at x into JtJ and Jte,
 * and an inner loop solves the damped system and tries candidates until one lowers the error or
 * the trials run out. Apart from short probes for forward differences, x changes only on
 * acceptance, so an aborting callback leaves the last accepted parameters. lm_covariance runs
 * separately on the x it finds in the problem and needs an analytic Jacobian.
 */
#include "geom/lm_opt.h"

#include "geom/dense_solvers.h"
#include "geom/least_squares.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <new>

namespace {

// Serves as the "does not fit" result of lm_workspace_size and as the 64-bit limit behind the
// margin in sizesFit.
constexpr uint64_t kNoFit = std::numeric_limits<uint64_t>::max();

// Sizes the int-based dense kernels can take, with every product below the 64-bit byte limit.
bool sizesFit(uint64_t n, uint64_t m) {
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int>::max());
    if (n > limit || m > limit) return false;
    uint64_t mn;
    // Both sizes are below 2^31 here, so n * n cannot wrap. The bound of about 2^58 elements
    // leaves room for the factor 8 and for the sum over the arrays.
    return !__builtin_mul_overflow(m, n, &mn) && mn < kNoFit / 64 && n * n < kNoFit / 64;
}

// A zero count still gets one element, so null means failure and nothing else. The elements are
// uninitialised and must be written before they are read.
std::unique_ptr<double[]> allocate(uint64_t count) { return std::unique_ptr<double[]>(new (std::nothrow) double[count ? count : 1]); }

// The nine arrays of one solve, allocated together and freed together.
struct lm_workspace {
    std::unique_ptr<double[]> e, J, candidate, JtJ, A, Jte, step, f0, f1;
};

}  // namespace

uint64_t lm_workspace_size(const lm_problem* p) {
    if (!sizesFit(p->n, p->m)) return kNoFit;
    // The n term covers JtJ, A and three vectors, the m term J and e. For n = 3 and m = 10 that is
    // 8 * (27 + 40) = 536 bytes, or 696 with the two difference buffers.
    uint64_t bytes = 8 * (p->n * (2 * p->n + 3) + p->m * (p->n + 1));
    if (p->jacobian == nullptr) bytes += 16 * p->m;
    return bytes;
}

int lm_opt(lm_problem* p) {
    const uint64_t n = p->n, m = p->m;
    if (!sizesFit(n, m)) return 1;
    lm_workspace w;
    w.e = allocate(m);
    w.J = allocate(m * n);
    w.candidate = allocate(n);
    w.JtJ = allocate(n * n);
    w.A = allocate(n * n);
    w.Jte = allocate(n);
    w.step = allocate(n);
    if (p->jacobian == nullptr) {
        w.f0 = allocate(m);
        w.f1 = allocate(m);
        if (!w.f0 || !w.f1) return 1;
    }
    if (!w.e || !w.J || !w.candidate || !w.JtJ || !w.A || !w.Jte || !w.step) return 1;

    double* x = p->x;
    double* e = w.e.get();
    double* J = w.J.get();
    double* JtJ = w.JtJ.get();
    double* Jte = w.Jte.get();
    const int ni = static_cast<int>(n);
    const double points = static_cast<double>(m);

    // Replaces model values by target - value in place and returns the sum of squares. J holds
    // derivatives of the model, so with this sign the solved step is added to x.
    auto errorOf = [&](double* values) {
        double E = 0.0;
        for (uint64_t i = 0; i < m; ++i) {
            values[i] = (p->target != nullptr ? p->target[i] : 0.0) - values[i];
            E += values[i] * values[i];
        }
        return E;
    };

    int status = p->residuals(p, x, e);
    if (status != 0) return status;
    const double E0 = errorOf(e);
    double E = E0;
    if (p->verbosity >= 2) std::cout << "LM start, error " << E / points << " per point" << std::endl;
    if (p->verbosity == 1) std::cout << "lm optimize: " << std::flush;

    double lambda = 0.001;
    int trials = 0;
    for (;;) {
        // Linearise at x.
        bool parameterMajor = true;
        if (p->jacobian != nullptr) {
            status = p->jacobian(p, x, J, p->jacobian_by_residual);
            if (status != 0) return status;
            parameterMajor = p->jacobian_by_residual == 0;
        } else {
            double* f0 = w.f0.get();
            double* f1 = w.f1.get();
            // e holds residuals rather than model values, so the base point is evaluated again;
            // one linearisation costs n + 1 calls.
            status = p->residuals(p, x, f0);
            if (status != 0) return status;
            for (uint64_t l = 0; l < n; ++l) {
                const double saved = x[l];
                // The floor takes over below |x| = 0.01: a parameter of 50 is probed with 0.005,
                // one of 0 with 0.000001.
                const double h = std::max(std::fabs(saved) * 0.0001, 0.000001);
                x[l] = saved + h;
                status = p->residuals(p, x, f1);
                // Restored before the status check, so a failing callback leaves x intact, and
                // from the saved value, so no rounding error builds up.
                x[l] = saved;
                if (status != 0) return status;
                for (uint64_t i = 0; i < m; ++i) J[l * m + i] = (f1[i] - f0[i]) / h;
            }
        }
        if (parameterMajor) {
            for (uint64_t l = 0; l < n; ++l) {
                for (uint64_t j = l; j < n; ++j) {
                    double s = 0.0;
                    for (uint64_t i = 0; i < m; ++i) s += J[l * m + i] * J[j * m + i];
                    JtJ[l * n + j] = s;
                    JtJ[j * n + l] = s;
                }
                double s = 0.0;
                for (uint64_t i = 0; i < m; ++i) s += J[l * m + i] * e[i];
                Jte[l] = s;
            }
        } else {
            // This layout adds one residual's row at a time, so the sums must start from zero; the
            // arrays still hold the previous linearisation.
            std::fill(JtJ, JtJ + n * n, 0.0);
            std::fill(Jte, Jte + n, 0.0);
            for (uint64_t i = 0; i < m; ++i) {
                const double* row = J + i * n;
                for (uint64_t j = 0; j < n; ++j) {
                    for (uint64_t l = 0; l < n; ++l) JtJ[j * n + l] += row[l] * row[j];
                    Jte[j] += row[j] * e[i];
                }
            }
        }

        // Trial steps until one is accepted or the budget is spent.
        bool finish = false;
        for (;;) {
            double* A = w.A.get();
            // Damping goes into a copy because a rejected trial uses the same JtJ again with a
            // larger lambda.
            std::copy(JtJ, JtJ + n * n, A);
            for (uint64_t i = 0; i < n; ++i) A[i * n + i] += lambda;
            double* step = w.step.get();
            solveGauss(A, Jte, step, ni);
            double* candidate = w.candidate.get();
            if (p->update != nullptr)
                p->update(p, candidate, x, step);
            else
                for (uint64_t i = 0; i < n; ++i) candidate[i] = x[i] + step[i];
            // Overwrites e even if the trial is rejected. That does no harm: Jte is already
            // formed, and the next linearisation follows an acceptance, when e belongs to the new
            // x.
            status = p->residuals(p, candidate, e);
            if (status != 0) return status;
            const double Enew = errorOf(e);
            ++trials;

            // A NaN error compares false and is rejected like an equal or larger one.
            if (E > Enew) {
                double moved = 0.0, size = 0.0;
                for (uint64_t i = 0; i < n; ++i) {
                    moved += (candidate[i] - x[i]) * (candidate[i] - x[i]);
                    size += x[i] * x[i];
                }
                // Squared change relative to the old x, hence computed before the copy. Starting
                // from all zeros it is infinite, and the solve goes on.
                const double c = moved / size;
                std::copy(candidate, candidate + n, x);
                if (p->verbosity >= 2)
                    std::cout << "LM update, error " << Enew / points << " per point " << std::sqrt(c) << " change"
                              << std::endl;
                if (p->verbosity == 1) std::cout << "x" << std::flush;
                lambda /= 10.0;
                E = Enew;
                // Moving x = (3, 4) by 0.05 gives a change of 0.01, which stops at a tolerance of
                // 0.02. The negated comparison also stops on NaN.
                if (trials >= p->max_iterations || !(std::sqrt(c) > p->tolerance)) finish = true;
                break;
            }
            if (p->verbosity >= 2) std::cout << "LM skip, error " << Enew / points << " per point" << std::endl;
            if (p->verbosity == 1) std::cout << "-" << std::flush;
            // A larger lambda shortens the step and turns it towards the gradient; lambda has no
            // upper limit, so the trial count alone ends a run of rejections.
            lambda *= 10.0;
            if (trials >= p->max_iterations) {
                finish = true;
                break;
            }
        }
        if (finish) break;
    }
    if (p->verbosity == 1) std::cout << " " << std::sqrt(E0 / points) << " -> " << std::sqrt(E / points) << std::endl;
    return 0;
}

int lm_covariance(const lm_problem* p, double* out) {
    const uint64_t n = p->n, m = p->m;
    if (p->jacobian == nullptr || !sizesFit(n, m)) return 1;
    auto J = allocate(m * n), JtJ = allocate(n * n), work = allocate(3 * n + 1), w = allocate(n), vT = allocate(n * n);
    if (!J || !JtJ || !work || !w || !vT) return 1;
    // Asks for rows by residual whatever jacobian_by_residual says, since the layout here is
    // fixed. No residuals are evaluated, so the result carries no noise variance factor.
    const int status = p->jacobian(p, p->x, J.get(), 1);
    if (status != 0) return status;
    const int ni = static_cast<int>(n);
    gramMatrixOfColumns(J.get(), ni, JtJ.get(), ni, nullptr, 0, 1.0, ni, static_cast<int>(m), 0);
    // J^T J is symmetric positive semi-definite, so its left singular vectors are the right ones.
    decomposeDense(JtJ.get(), ni, ni, ni, w.get(), nullptr, ni, vT.get(), ni, work.get());
    solveSvd(ni, ni, w.get(), vT.get(), ni, vT.get(), ni, nullptr, ni, ni, out, ni, work.get());
    return 0;
}
