/*
 * Fits global and per-point parameters by damped least squares, using one block of working memory
 * whose size is computed up front. Each outer pass linearises the model at the current parameters
 * and stores the undamped normal equation pieces; the inner loop then tries steps with varying
 * damping until one lowers the error or the trial budget runs out. Candidates are built in staging
 * arrays and copied to the caller's arrays only on acceptance. The size formula and the carving of
 * the block describe the same layout and must change together.
 */
#include "geom/sparse_lm.h"

#include "geom/dense_solvers.h"
#include "geom/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>

namespace geom {

namespace {

// No real byte count can equal this marker: the size check admits at most 2^61 - 1 doubles, which
// is 2^64 - 8 bytes.
constexpr uint64_t kNoFit = std::numeric_limits<uint64_t>::max();

// Checked arithmetic for the workspace size: any overflow turns the whole size into kNoFit.
struct Checked {
    uint64_t v;
    bool bad = false;
    Checked(uint64_t x) : v(x) {}  // NOLINT: implicit on purpose, keeps the formula readable
    friend Checked operator+(Checked a, Checked b) {
        Checked r(0);
        // The flag is sticky: once an operand is bad, each result built from it is bad too, so a
        // single test at the end of the formula is enough.
        r.bad = a.bad || b.bad || __builtin_add_overflow(a.v, b.v, &r.v);
        return r;
    }
    friend Checked operator*(Checked a, Checked b) {
        Checked r(0);
        r.bad = a.bad || b.bad || __builtin_mul_overflow(a.v, b.v, &r.v);
        return r;
    }
};

// Must equal the sum of the take calls in the driver. For example nA = 2, nB = 3, nE = 2, m = 10
// and stride 3 with a Jacobian callback give 3 + 8 + 188 + 27 + 330 = 556 doubles; without the
// callback the difference buffers add 10 + 40.
uint64_t workspaceDoubles(const SparseLmProblem& p) {
    const Checked nA = p.globalCount, nB = p.pointParamCount, nE = p.residualsPerPoint, m = p.pointCount,
                  stride = p.pointStride;
    const Checked M = std::max(p.globalCount, p.pointParamCount);
    Checked total = M + Checked(4) * nA + Checked(2) * (nA * nA + m * nB * nB) + M * (Checked(2) * M + 3) +
                    m * (nE * (nA + nB + 1) + Checked(2) * nB * (nA + 1) + stride);
    if (p.jacobian == nullptr) total = total + m + Checked(2) * m * nE;
    if (total.bad || total.v > kNoFit / sizeof(double)) return kNoFit;
    return total.v;
}

// The working arrays, carved in order from one block.
struct Work {
    double* e;          // residuals, N
    double* J;          // Jacobian blocks, N * (nA + nB)
    double* newGlobal;  // nA
    double* newPoints;  // m * stride
    double* U;          // nA * nA
    double* V;          // m * nB * nB
    double* Vinv;       // m * nB * nB
    double* S;          // damped reduced matrix, nA * nA
    double* W;          // m * nA * nB
    double* Y;          // m * nA * nB
    double* rhs;        // nA
    double* dA;         // nA
    double* dB;         // m * nB
    double* gA;         // nA
    double* gB;         // m * nB
    double* sv;         // M
    double* f1;         // M * M
    double* f2;         // M * M
    double* scratch;    // 3 * M
    double* base;       // N, forward differences only
    double* perturbed;  // N
    double* steps;      // m
};

// Reports progress on standard output; levels below 1 print nothing. Errors are divided by the
// number of points, not residuals, so a squared error of 40 over 10 points shows as 4 per point at
// level 2 and as its root, 2, in the closing summary.
class Tracer {
public:
    Tracer(int level, double points) : level_(level), points_(points) {}
    void start(double e0) {
        if (level_ == 1) std::cout << "LM sparse: " << std::flush;
        if (level_ >= 2) std::cout << "LM start, error " << e0 / points_ << " per point" << std::endl;
    }
    void singular() {
        if (level_ == 1) std::cout << "!" << std::flush;
        if (level_ >= 2) std::cout << "LM singlular" << std::endl;
    }
    void rejected() {
        if (level_ == 1) std::cout << "-" << std::flush;
        if (level_ >= 2) std::cout << "LM skip" << std::endl;
    }
    void accepted(double e, double change) {
        if (level_ == 1) std::cout << "x" << std::flush;
        if (level_ >= 2)
            std::cout << "LM update, error " << e / points_ << " per point " << change << " change" << std::endl;
    }
    void stop(double e0, double e) {
        if (level_ == 1) std::cout << " " << std::sqrt(e0 / points_) << " -> " << std::sqrt(e / points_) << std::endl;
        if (level_ >= 2) {
            std::cout << "LM end, error " << e / points_ << " per point" << std::endl;
            std::cout << "LM sparse: " << std::sqrt(e0 / points_) << " -> " << std::sqrt(e / points_) << std::endl;
        }
    }

private:
    int level_;
    double points_;
};

// Pseudo-inverse of the n x n matrix a (overwritten) into out, which may be a.
void pseudoInverse(double* a, int n, double* out, const Work& w) {
    // The factors go to the shared arrays sv, f1, f2 and scratch. These are sized by the larger of
    // nA and nB, so the same routine serves point blocks and the reduced matrix, but nothing kept
    // in them survives a call.
    decomposeDense(a, n, n, n, w.sv, w.f1, n, w.f2, n, w.scratch);
    solveSvd(n, n, w.sv, w.f1, n, w.f2, n, nullptr, n, n, out, n, w.scratch);
}

// Inverts the damped n x n block in place; false when a closed-form inverse meets a zero determinant.
bool invertBlock(double* block, int n, const Work& w) {
    // Only sizes 3 and 4 can report failure. Other sizes go through the pseudo-inverse and return
    // true, so status 2 can arise only with three or four parameters per point.
    if (n == 3) {
        matrix3x3<double> m;
        std::memcpy(m.m, block, sizeof m.m);
        if (!invertMatrix3x3(m, m)) return false;
        std::memcpy(block, m.m, sizeof m.m);
        return true;
    }
    if (n == 4) return invertMatrix4x4(block, block);
    pseudoInverse(block, n, block, w);
    return true;
}

}  // namespace

uint64_t sparseLmWorkspaceBytes(const SparseLmProblem& problem) {
    const uint64_t doubles = workspaceDoubles(problem);
    return doubles == kNoFit ? kNoFit : doubles * sizeof(double);
}

int sparseLevenbergMarquardt(SparseLmProblem& p) {
    const uint64_t nA = p.globalCount, nB = p.pointParamCount, nE = p.residualsPerPoint, m = p.pointCount,
                   stride = p.pointStride;
    const uint64_t doubles = workspaceDoubles(p);
    // A stride below nB would make neighbouring points share storage. The INT32_MAX limits exist
    // because the dense solvers take their dimension as int, and the casts further down rely on
    // them.
    if (doubles == kNoFit || stride < nB || p.model == nullptr || nA > static_cast<uint64_t>(INT32_MAX) ||
        nB > static_cast<uint64_t>(INT32_MAX))
        return 1;

    std::unique_ptr<double[]> owned;
    // A caller's block stays the caller's property, since owned is left empty in that case. Its
    // size is not checked here, so it must come from sparseLmWorkspaceBytes for the same counts
    // and the same choice of Jacobian.
    double* block = p.workspace;
    if (block == nullptr) {
        owned.reset(new (std::nothrow) double[doubles == 0 ? 1 : doubles]);
        if (!owned) return 1;
        block = owned.get();
    }

    // These products cannot wrap, because the checked size above already contains them as parts of
    // its sum.
    const uint64_t N = m * nE;
    const uint64_t cols = nA + nB;
    const uint64_t M = std::max(nA, nB);
    Work w{};
    {
        double* q = block;
        // Hands out consecutive slices without a bounds check; the total relies entirely on
        // workspaceDoubles. An array added here needs its term there as well.
        auto take = [&q](uint64_t count) {
            double* r = q;
            q += count;
            return r;
        };
        w.e = take(N);
        w.J = take(N * cols);
        w.newGlobal = take(nA);
        w.newPoints = take(m * stride);
        w.U = take(nA * nA);
        w.V = take(m * nB * nB);
        w.Vinv = take(m * nB * nB);
        w.S = take(nA * nA);
        w.W = take(m * nA * nB);
        w.Y = take(m * nA * nB);
        w.rhs = take(nA);
        w.dA = take(nA);
        w.dB = take(m * nB);
        w.gA = take(nA);
        w.gB = take(m * nB);
        w.sv = take(M);
        w.f1 = take(M * M);
        w.f2 = take(M * M);
        w.scratch = take(3 * M);
        if (p.jacobian == nullptr) {
            w.base = take(N);
            w.perturbed = take(N);
            w.steps = take(m);
        }
    }

    double* g = p.globalParams;
    double* P = p.pointParams;
    const double* obs = p.observations;
    // Turns predictions into residuals in place, observation minus prediction, and returns their
    // squared sum. An observed 5 with a predicted 3 leaves 2 and adds 4. This sign is what lets
    // the solved increments be added to the parameters.
    auto residualError = [&](double* r) {
        double E = 0.0;
        for (uint64_t i = 0; i < N; ++i) {
            r[i] = (obs != nullptr ? obs[i] : 0.0) - r[i];
            E += r[i] * r[i];
        }
        return E;
    };

    int status = p.model(&p, g, P, w.e);
    if (status != 0) return status;
    const double E0 = residualError(w.e);
    double E = E0;
    Tracer trace(p.verbosity, static_cast<double>(m));
    trace.start(E0);
    double lambda = 0.001;
    // Counts every trial across all linearisations, so the budget limits the total number of
    // trials and not the outer passes.
    int trials = 0;
    int trialStatus = 0;
    const int nAi = static_cast<int>(nA);
    const int nBi = static_cast<int>(nB);

    bool stop = false;
    while (!stop) {
        // Linearise at the current parameters.
        if (p.jacobian != nullptr) {
            status = p.jacobian(&p, g, P, w.J);
            if (status != 0) return status;
        } else {
            status = p.model(&p, g, P, w.base);
            if (status != 0) return status;
            for (uint64_t j = 0; j < nA; ++j) {
                const double saved = g[j];
                // The step is relative with a floor: a value of 5 moves by 5e-4, while anything of
                // magnitude 0.01 or less moves by 1e-6, so a zero parameter still gets a usable
                // step.
                const double h = std::max(1e-6, 1e-4 * std::fabs(saved));
                g[j] = saved + h;
                status = p.model(&p, g, P, w.perturbed);
                // The caller's value is restored before anything else, also when the model failed.
                g[j] = saved;
                if (status != 0) return status;
                for (uint64_t i = 0; i < m; ++i) {
                    // Blocks are column-major: point i starts at i * nE * cols, and each parameter
                    // owns nE consecutive derivatives within it. A Jacobian callback has to fill
                    // the same layout.
                    double* col = w.J + i * nE * cols + j * nE;
                    for (uint64_t r = 0; r < nE; ++r)
                        col[r] = (w.perturbed[i * nE + r] - w.base[i * nE + r]) / h;
                }
            }
            // Parameter k is shifted in all points at once. That works because a point's residuals
            // depend on no other point's block, and it costs one model call per k instead of one
            // per point and k.
            for (uint64_t k = 0; k < nB; ++k) {
                for (uint64_t i = 0; i < m; ++i) {
                    double& v = P[i * stride + k];
                    w.newPoints[i] = v;  // staging is free during linearisation: it keeps the exact values
                    w.steps[i] = std::max(1e-6, 1e-4 * std::fabs(v));
                    v += w.steps[i];
                }
                status = p.model(&p, g, P, w.perturbed);
                // Restoring comes before the status test, so a failing model leaves the caller's
                // points as they were. Copying the saved values back also avoids the rounding that
                // subtracting the step could leave.
                for (uint64_t i = 0; i < m; ++i) P[i * stride + k] = w.newPoints[i];
                if (status != 0) return status;
                for (uint64_t i = 0; i < m; ++i) {
                    double* col = w.J + i * nE * cols + (nA + k) * nE;
                    for (uint64_t r = 0; r < nE; ++r)
                        col[r] = (w.perturbed[i * nE + r] - w.base[i * nE + r]) / w.steps[i];
                }
            }
        }

        // Normal equation pieces.
        std::fill(w.U, w.U + nA * nA, 0.0);
        // U and gA are sums over all points and need clearing, while V, W and gB are assigned
        // afresh for each point below.
        std::fill(w.gA, w.gA + nA, 0.0);
        for (uint64_t i = 0; i < m; ++i) {
            const double* Jb = w.J + i * nE * cols;
            const double* ei = w.e + i * nE;
            double* Vi = w.V + i * nB * nB;
            double* Wi = w.W + i * nA * nB;
            double* gBi = w.gB + i * nB;
            auto dot = [nE](const double* a, const double* b) {
                double s = 0.0;
                for (uint64_t r = 0; r < nE; ++r) s += a[r] * b[r];
                return s;
            };
            for (uint64_t a = 0; a < nA; ++a) {
                // Only the upper triangle of U is filled. The trial loop and the covariance step
                // each mirror it when they need the full matrix.
                for (uint64_t b = a; b < nA; ++b) w.U[a * nA + b] += dot(Jb + a * nE, Jb + b * nE);
                for (uint64_t b = 0; b < nB; ++b) Wi[a * nB + b] = dot(Jb + a * nE, Jb + (nA + b) * nE);
                w.gA[a] += dot(Jb + a * nE, ei);
            }
            for (uint64_t a = 0; a < nB; ++a) {
                for (uint64_t b = 0; b < nB; ++b) Vi[a * nB + b] = dot(Jb + (nA + a) * nE, Jb + (nA + b) * nE);
                gBi[a] = dot(Jb + (nA + a) * nE, ei);
            }
        }

        // Trials at this linearisation until one is accepted or the budget is spent.
        for (;;) {
            ++trials;
            trialStatus = 0;
            bool singularTrial = false;

            // Damping is applied to copies, S and Vinv, so U and V stay intact and a rejected
            // trial can be repeated with another lambda without evaluating the Jacobian again.
            std::copy(w.U, w.U + nA * nA, w.S);
            // Only the diagonal is scaled: with lambda 0.001 an entry of 200 becomes 200.2. A zero
            // diagonal entry stays zero whatever lambda is.
            for (uint64_t a = 0; a < nA; ++a) w.S[a * nA + a] *= 1.0 + lambda;
            for (uint64_t i = 0; i < m && !singularTrial; ++i) {
                double* Vd = w.Vinv + i * nB * nB;
                std::copy(w.V + i * nB * nB, w.V + (i + 1) * nB * nB, Vd);
                for (uint64_t a = 0; a < nB; ++a) Vd[a * nB + a] *= 1.0 + lambda;
                if (!invertBlock(Vd, nBi, w)) {
                    singularTrial = true;
                    trialStatus = 2;
                }
            }

            if (!singularTrial) {
                std::copy(w.gA, w.gA + nA, w.rhs);
                for (uint64_t i = 0; i < m; ++i) {
                    const double* Wi = w.W + i * nA * nB;
                    const double* Vi = w.Vinv + i * nB * nB;
                    const double* gBi = w.gB + i * nB;
                    // Y = W * Vinv is formed once per point and used twice: Y * W^T is subtracted
                    // from S, and Y * gB from the right-hand side. What remains is a system in the
                    // global step alone. With scalars U = 4, W = 2, V = 2, gA = 3, gB = 1 and
                    // damping ignored, Y = 1, S = 2, rhs = 2 and dA = 1.
                    double* Yi = w.Y + i * nA * nB;
                    for (uint64_t a = 0; a < nA; ++a)
                        for (uint64_t b = 0; b < nB; ++b) {
                            double s = 0.0;
                            for (uint64_t k = 0; k < nB; ++k) s += Wi[a * nB + k] * Vi[k * nB + b];
                            Yi[a * nB + b] = s;
                        }
                    for (uint64_t a = 0; a < nA; ++a) {
                        for (uint64_t c = a; c < nA; ++c) {
                            double s = 0.0;
                            for (uint64_t k = 0; k < nB; ++k) s += Yi[a * nB + k] * Wi[c * nB + k];
                            w.S[a * nA + c] -= s;
                        }
                        double s = 0.0;
                        for (uint64_t k = 0; k < nB; ++k) s += Yi[a * nB + k] * gBi[k];
                        w.rhs[a] -= s;
                    }
                }
                // The elimination updated the upper triangle only, so the lower one still holds
                // stale values until this copy.
                for (uint64_t a = 0; a < nA; ++a)
                    for (uint64_t c = a + 1; c < nA; ++c) w.S[c * nA + a] = w.S[a * nA + c];
                // A failure here raises lambda like a singular point block does, but leaves
                // trialStatus at 0.
                if (!solveCholesky(w.S, w.rhs, w.dA, nAi)) singularTrial = true;
            }

            if (singularTrial) {
                trace.singular();
                lambda *= 10.0;
            } else {
                // Back-substitution: dB = Vinv * (gB - W^T * dA), separately for each point. In
                // the scalar example above this gives (1 - 2 * 1) / 2 = -0.5, which satisfies both
                // original equations: 4 - 1 = 3 and 2 - 1 = 1.
                for (uint64_t i = 0; i < m; ++i) {
                    const double* Wi = w.W + i * nA * nB;
                    const double* Vi = w.Vinv + i * nB * nB;
                    const double* gBi = w.gB + i * nB;
                    double* dBi = w.dB + i * nB;
                    double* t = w.scratch;  // nB <= M values
                    for (uint64_t b = 0; b < nB; ++b) {
                        double s = gBi[b];
                        for (uint64_t a = 0; a < nA; ++a) s -= Wi[a * nB + b] * w.dA[a];
                        t[b] = s;
                    }
                    for (uint64_t b = 0; b < nB; ++b) {
                        double s = 0.0;
                        for (uint64_t k = 0; k < nB; ++k) s += Vi[b * nB + k] * t[k];
                        dBi[b] = s;
                    }
                }

                if (p.update != nullptr) {
                    // Preloading the points carries over stored values that the callback does not
                    // write. The global candidates get no such copy, so the callback must write
                    // all nA of them.
                    std::copy(P, P + m * stride, w.newPoints);
                    p.update(&p, w.newGlobal, w.newPoints, g, P, w.dA, w.dB);
                } else {
                    for (uint64_t a = 0; a < nA; ++a) w.newGlobal[a] = g[a] + w.dA[a];
                    for (uint64_t i = 0; i < m; ++i)
                        for (uint64_t k = 0; k < stride; ++k)
                            w.newPoints[i * stride + k] = P[i * stride + k] + (k < nB ? w.dB[i * nB + k] : 0.0);
                }
                // This overwrites the residuals of the current parameters. It does no harm after a
                // rejection, because gA and gB are already formed and a new linearisation follows
                // only an accepted step, whose residuals are then in e.
                status = p.model(&p, w.newGlobal, w.newPoints, w.e);
                if (status != 0) return status;
                const double Enew = residualError(w.e);

                // The error must strictly drop. A NaN error fails this comparison too, so such a
                // candidate is rejected and the damping grows.
                if (E > Enew) {
                    double steps = 0.0, values = 0.0;
                    for (uint64_t a = 0; a < nA; ++a) {
                        steps += w.dA[a] * w.dA[a];
                        values += g[a] * g[a];
                    }
                    for (uint64_t i = 0; i < m; ++i)
                        for (uint64_t k = 0; k < nB; ++k) {
                            steps += w.dB[i * nB + k] * w.dB[i * nB + k];
                            values += P[i * stride + k] * P[i * stride + k];
                        }
                    // Length of the step relative to the parameters before it, so it has to be
                    // computed before the copies below. A step of (0.3, 0.4) from parameters (3,
                    // 4) gives 0.5 / 5 = 0.1. Extra stored values beyond nB do not count.
                    const double change = std::sqrt(steps / values);
                    std::copy(w.newGlobal, w.newGlobal + nA, g);
                    std::copy(w.newPoints, w.newPoints + m * stride, P);
                    trace.accepted(Enew, change);
                    lambda /= 10.0;
                    E = Enew;
                    // The negated comparison makes a NaN ratio stop the loop as well, where a
                    // plain less-or-equal test would let it continue.
                    if (trials >= p.maxIterations || !(change > p.tolerance)) stop = true;
                    break;  // relinearise, or stop
                }
                trace.rejected();
                lambda *= 10.0;
            }
            // Reached only after a singular or rejected trial, so g and P still hold the last
            // accepted parameters.
            if (trials >= p.maxIterations) {
                stop = true;
                break;
            }
        }
    }
    trace.stop(E0, E);

    // If the last trial was accepted, these pieces belong to the parameters from which that step
    // started. V, S and U may be overwritten from here on, since no further trial needs them.
    if (p.globalCovariance != nullptr || p.reservedOutput1 != nullptr || p.reservedOutput2 != nullptr) {
        // From the undamped pieces of the last linearisation.
        for (uint64_t i = 0; i < m; ++i) pseudoInverse(w.V + i * nB * nB, nBi, w.Vinv + i * nB * nB, w);
        for (uint64_t a = 0; a < nA; ++a)
            for (uint64_t c = 0; c < nA; ++c) w.S[a * nA + c] = c >= a ? w.U[a * nA + c] : w.U[c * nA + a];
        for (uint64_t i = 0; i < m; ++i) {
            const double* Wi = w.W + i * nA * nB;
            const double* Vi = w.Vinv + i * nB * nB;
            double* Yi = w.Y + i * nA * nB;
            for (uint64_t a = 0; a < nA; ++a)
                for (uint64_t b = 0; b < nB; ++b) {
                    double s = 0.0;
                    for (uint64_t k = 0; k < nB; ++k) s += Wi[a * nB + k] * Vi[k * nB + b];
                    Yi[a * nB + b] = s;
                }
            for (uint64_t a = 0; a < nA; ++a)
                for (uint64_t c = 0; c < nA; ++c) {
                    double s = 0.0;
                    for (uint64_t k = 0; k < nB; ++k) s += Yi[a * nB + k] * Wi[c * nB + k];
                    w.S[a * nA + c] -= s;
                }
        }
        // U can serve as the output because its contents were already copied into S. The result is
        // the pseudo-inverse of the reduced matrix, with the point parameters eliminated.
        pseudoInverse(w.S, nAi, w.U, w);
        // Copied as it is, without scaling by the residual error; a caller who wants that factor
        // has to apply it.
        if (p.globalCovariance != nullptr) std::copy(w.U, w.U + nA * nA, p.globalCovariance);
    }
    // Reflects the last trial only: a singular point block that a later trial got past leaves no
    // trace here.
    return trialStatus;
}

}  // namespace geom
