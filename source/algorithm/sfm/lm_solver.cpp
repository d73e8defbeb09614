/*
 * Minimizes a least-squares cost by damped Gauss-Newton steps in which the point blocks are
 * eliminated first. solve builds the block pattern once; each iteration then sums the reduced
 * camera system S and its right-hand side, pins parameters without derivatives, solves for the
 * camera step, back-substitutes the point steps and halves the whole step until the cost drops
 * enough. Group ids below n_ are cameras and n_ + p is point p, a split the passes rely on.
 * Covariances, when requested, come after the last iteration from an undamped rebuild of S.
 */
#include "algorithm/sfm/lm_solver.h"

#include "algorithm/sfm/block_kernels.h"
#include "algorithm/sfm/cholmod_front_end.h"
#include "algorithm/sfm/progress.h"
#include "core/parallel_exception_holder.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace SFM {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return us < 0 ? 0.0 : static_cast<double>(us) * 1e-6;
}

// A whole line at once, so that lines of concurrent solvers never interleave.
void writeLine(const std::ostringstream& line) {
    std::cout << line.str() << std::flush;
}

void writeMark(const char* mark) { std::cout << mark << std::flush; }

// The contiguous chunk of [0, n) that thread k of T takes.
void threadChunk(uint64_t n, int T, int k, uint64_t& begin, uint64_t& end) {
    // The first n % T threads take one value more. With n = 10 and T = 4, q and m are both 2,
    // giving [0, 3), [3, 6), [6, 8) and [8, 10); thread 2 begins at 2 + 2 * 2 = 6. When T exceeds
    // n, the later chunks are empty.
    const uint64_t q = n / static_cast<uint64_t>(T);
    const uint64_t m = n % static_cast<uint64_t>(T);
    const uint64_t kk = static_cast<uint64_t>(k);
    begin = kk < m ? kk * (q + 1) : m + kk * q;
    end = begin + (kk < m ? q + 1 : q);
}

// Below this many values a parallel region costs more than it saves.
constexpr uint64_t kParallelValues = 65536;
// Points per thread below which the point passes stay on fewer threads.
constexpr uint64_t kPointsPerThread = 256;

// One thread plus one more for each full 256 items, capped at what OpenMP offers: 0 to 255 items
// give 1 thread, 1000 items give 1000 / 256 + 1 = 4.
int threadsFor(uint64_t items) {
    const uint64_t wanted = items / kPointsPerThread + 1;
    const int available = omp_get_max_threads();
    return wanted < static_cast<uint64_t>(available) ? static_cast<int>(wanted) : available;
}

void halveStep(BlockVector& step) {
    const uint64_t n = step.values.size();
    double* d = step.values.data();
#pragma omp parallel if (n > kParallelValues)
    {
        uint64_t begin, end;
        threadChunk(n, omp_get_num_threads(), omp_get_thread_num(), begin, end);
        for (uint64_t i = begin; i < end; ++i) d[i] *= 0.5;
    }
}

// Adds to dot and grad rather than setting them, so the caller passes zeros. Each thread sums its
// chunk privately and enters the critical section once; the order of these additions varies, so
// the last digits can differ between parallel runs.
void stepGradientDot(const BlockVector& gradient, const BlockVector& step, double& dot, double& grad) {
    const uint64_t n = gradient.values.size();
    const double* g = gradient.values.data();
    const double* d = step.values.data();
#pragma omp parallel if (n > kParallelValues)
    {
        uint64_t begin, end;
        threadChunk(n, omp_get_num_threads(), omp_get_thread_num(), begin, end);
        double localDot = 0.0, localGrad = 0.0;
        for (uint64_t i = begin; i < end; ++i) {
            localGrad += g[i] * g[i];
            localDot += g[i] * d[i];
        }
#pragma omp critical(sfm_line_search_products)
        {
            dot += localDot;
            grad += localGrad;
        }
    }
}

double partSquares(const BlockVector& v, uint64_t firstBlock, uint64_t lastBlock) {
    double s = 0.0;
    for (uint64_t b = firstBlock; b < lastBlock; ++b) {
        const VectorRef block = v.block(b);
        for (uint64_t i = 0; i < block.size; ++i) s += block[i] * block[i];
    }
    return s;
}

void sortUnique(std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Turns a camera group id into its row block index in W by binary search, so the list must have
// passed through sortUnique: in {2, 5, 9}, id 5 gives 1. A missing id throws, since any index
// returned for it would address the wrong block.
uint64_t findIn(const std::vector<uint64_t>& sorted, uint64_t value) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), value);
    if (it == sorted.end() || *it != value) throw std::runtime_error("Block not in the point's camera list");
    return static_cast<uint64_t>(it - sorted.begin());
}

// The groups and Jacobian of one residual, reused from item to item by one thread.
struct Evaluation {
    std::vector<uint64_t> groups;
    std::vector<uint64_t> sizes;
    BlockColumnMatrix JT;
    std::vector<double> r;

    // groups must be filled before this call, since the block sizes are taken from it; an id
    // beyond groupSizes gets size 0. JT and r are cleared because the reused buffers still hold
    // the previous residual.
    void prepare(const std::vector<uint64_t>& groupSizes, uint64_t m) {
        sizes.resize(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) sizes[i] = groups[i] < groupSizes.size() ? groupSizes[groups[i]] : 0;
        JT.resize(sizes, m);
        JT.setZero();
        r.assign(m, 0.0);
    }
    VectorRef residual() { return VectorRef(r.size(), r.empty() ? nullptr : r.data()); }
};

// One point's normal blocks: V (k x k), W (row block per camera of L), the point gradient.
struct PointScratch {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> allGroups;   // the groups of every observation, one after another
    std::vector<uint64_t> groupStart;  // observation o's groups are allGroups[groupStart[o] .. groupStart[o+1])
    std::vector<uint64_t> L;
    std::vector<uint64_t> Lsizes;
    BlockColumnMatrix W;
    BlockColumnMatrix T;
    std::vector<double> V;
    std::vector<double> b;
    Evaluation eval;

    uint64_t k = 0;

    // False for a disabled point; otherwise lists its observations and their groups, with L the sorted distinct
    // camera groups (ids below n), and zeroes the point's blocks.
    bool start(const Problem& problem, uint64_t p, uint64_t n, const std::vector<uint64_t>& groupSizes) {
        if (problem.isPointDisabled(p)) return false;
        k = groupSizes[n + p];
        gather(problem, p, n, groupSizes, k);
        return true;
    }
    void gather(const Problem& problem, uint64_t p, uint64_t n, const std::vector<uint64_t>& groupSizes, uint64_t k) {
        problem.pointResidualIds(p, ids);
        allGroups.clear();
        // The leading 0 makes each slice a half-open range. Observations with groups {0, 5, 9} and
        // {1, 5, 9} give allGroups 0 5 9 1 5 9 and groupStart 0 3 6; if n is 9, group 9 is a point
        // and L becomes {0, 1, 5}.
        groupStart.assign(1, 0);
        L.clear();
        for (uint64_t o : ids) {
            problem.pointResidualBlocks(p, o, eval.groups);
            for (uint64_t g : eval.groups) {
                allGroups.push_back(g);
                if (g < n) L.push_back(g);
            }
            groupStart.push_back(allGroups.size());
        }
        // The order matters beyond findIn: for a <= b, the pair (L[a], L[b]) lies in the upper
        // triangle of S.
        sortUnique(L);
        Lsizes.resize(L.size());
        for (size_t i = 0; i < L.size(); ++i) Lsizes[i] = groupSizes[L[i]];
        W.resize(Lsizes, k);
        W.setZero();
        V.assign(k * k, 0.0);
        b.assign(k, 0.0);
    }
    // Evaluates observation index oi of the gathered list into eval.
    void evaluate(const Problem& problem, uint64_t p, size_t oi, const std::vector<uint64_t>& groupSizes,
                  const BlockVector& noStep) {
        const uint64_t o = ids[oi];
        // gather leaves the groups of the last observation in eval, so those of observation oi are
        // restored before prepare reads their sizes.
        eval.groups.assign(allGroups.begin() + static_cast<std::ptrdiff_t>(groupStart[oi]),
                           allGroups.begin() + static_cast<std::ptrdiff_t>(groupStart[oi + 1]));
        eval.prepare(groupSizes, problem.pointResidualSize(p, o));
        problem.evaluatePointResidual(p, o, nullptr, eval.residual(), eval.JT.whole(), noStep);
    }
    MatrixRef Vref(uint64_t k) { return MatrixRef(k, k, V.empty() ? nullptr : V.data()); }
    VectorRef bref() { return VectorRef(b.size(), b.empty() ? nullptr : b.data()); }
};

// Test-and-set lock on one byte; released on every way out of its scope.
class ByteLock {
public:
    // Spins until the previous value was 0. Acquire here pairs with the release in the destructor,
    // so the thread that gets the lock sees the block values the former holder wrote.
    explicit ByteLock(std::atomic<uint8_t>& byte) : byte_(byte) {
        while (byte_.exchange(1, std::memory_order_acquire) != 0) __builtin_ia32_pause();
    }
    ~ByteLock() { byte_.store(0, std::memory_order_release); }
    ByteLock(const ByteLock&) = delete;
    ByteLock& operator=(const ByteLock&) = delete;

private:
    std::atomic<uint8_t>& byte_;
};

// A working copy of the off-diagonal part of S. values has the layout of S_.values, so
// S_.blockOffsets addresses both, and locks holds one byte per stored block. Diagonal blocks are
// summed in each thread's own D and stay zero here.
struct Partition {
    std::vector<double> values;
    std::unique_ptr<std::atomic<uint8_t>[]> locks;
};

void printSingularWarning(int verbosity, uint64_t singular) {
    if (singular != 0 && verbosity >= 1) {
        std::ostringstream line;
        line << "Warning: inverted " << singular << " singular matrices\n";
        writeLine(line);
    }
}

}  // namespace

LMSolver::LMSolver(Problem* problem) : problem_(problem) {}

MatrixRef LMSolver::cameraCovariance(uint64_t i, uint64_t j) const { return cameraCovariance_.block(i, j); }

MatrixRef LMSolver::pointCovariance(uint64_t p) const { return pointCovariance_.block(p); }

uint64_t LMSolver::pointCamerasOf(uint64_t p, std::vector<uint64_t>& cameras, std::vector<uint64_t>& scratch) const {
    std::vector<uint64_t> ids;
    problem_->pointResidualIds(p, ids);
    cameras.clear();
    uint64_t residuals = 0;
    for (uint64_t o : ids) {
        problem_->pointResidualBlocks(p, o, scratch);
        for (uint64_t g : scratch)
            if (g < n_) cameras.push_back(g);
        residuals += problem_->pointResidualSize(p, o);
    }
    sortUnique(cameras);
    return residuals;
}

// Has to run before anything that reads n_ or groupSizes_. Cameras come first in the numbering, so
// cameraSizes_ is the first n_ entries; with 3 cameras and 10 points, point 4 is group 7.
void LMSolver::setup() {
    n_ = problem_->reducedBlockCount();
    points_ = problem_->pointBlockCount();
    totalGroups_ = n_ + points_;
    groupSizes_.resize(totalGroups_);
    for (uint64_t g = 0; g < totalGroups_; ++g) groupSizes_[g] = problem_->blockSize(g);
    cameraSizes_.assign(groupSizes_.begin(), groupSizes_.begin() + static_cast<std::ptrdiff_t>(n_));
    cameraParams_ = 0;
    pointParams_ = 0;
    for (uint64_t g = 0; g < totalGroups_; ++g) (g < n_ ? cameraParams_ : pointParams_) += groupSizes_[g];
}

// Returns false for a problem without parameter groups and when the covariance stage meets a
// singular S. A run that stops without gain or uses up its iterations still returns true.
bool LMSolver::solve(Progress* progress) {
    setup();
    if (totalGroups_ == 0) return false;

    // Pattern of S: every pair of camera groups that meet in one residual or among the residuals of one point,
    // collected per block row without the dense n x n mask.
    uint64_t residualCount = 0;
    std::vector<std::vector<uint64_t>> pattern(n_);
    // Every camera gets its diagonal block even without residuals, because the merge in
    // buildNormalEquations and the pinning in fixZeroJacobianParams write to block (c, c).
    for (uint64_t a = 0; a < n_; ++a) pattern[a].push_back(a);
    std::vector<uint64_t> ids, groups, kept;
    problem_->residualIds(ids);
    for (uint64_t r : ids) {
        problem_->residualBlocks(r, groups);
        kept.clear();
        for (uint64_t g : groups)
            if (g < n_) kept.push_back(g);
        // kept follows the residual's own order here, so both orders of a pair are visited and the
        // test keeps the one with the lower id as row. The point loop below gets a sorted list and
        // can start at j = i.
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t j = 0; j < kept.size(); ++j)
                if (kept[i] <= kept[j]) pattern[kept[i]].push_back(kept[j]);
        residualCount += problem_->residualSize(r);
    }
    for (uint64_t p = 0; p < points_; ++p) {
        residualCount += pointCamerasOf(p, kept, groups);
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t j = i; j < kept.size(); ++j) pattern[kept[i]].push_back(kept[j]);
        // Removing duplicates every 1024 points limits the growth of the lists: if each point is
        // seen by 10 cameras it adds 55 pairs, about 56,000 entries per round.
        if ((p & 1023) == 1023)
            for (auto& row : pattern) sortUnique(row);
    }
    for (auto& row : pattern) sortUnique(row);
    S_.buildFromRows(cameraSizes_, cameraSizes_, pattern);
    pattern.clear();
    pattern.shrink_to_fit();
    rhs_.resize(cameraSizes_);
    gradient_.resize(groupSizes_);
    step_.resize(groupSizes_);
    problem_->residualIds(residualBlockIds_);

    const double parameters = static_cast<double>(cameraParams_ + pointParams_);
    const double rc = static_cast<double>(residualCount);
    // 1000 residuals and 400 parameters leave 600. Without a surplus the divisor becomes 1, which
    // avoids a division by zero and the root of a negative number. The 2 in the printed factors
    // treats the cost as half a sum of squares: f0 = 300 with dof = 600 gives 1.
    const double dof = rc - parameters > 0.0 ? rc - parameters : 1.0;

    const BlockVector noStep;
    const double f0 = problem_->cost(noStep);
    double f = f0;
    if (verbosity_ >= 2) {
        std::ostringstream line;
        line << "LM start, variance factor " << std::sqrt(2.0 * f0 / dof) << "\n";
        writeLine(line);
    } else if (verbosity_ == 1) {
        writeMark("adjusting: ");
    }

    // Damping starts at 0, which is a plain Gauss-Newton step. It rises while S cannot be factored
    // (0, 0.001, 0.01, ...) and falls by a factor of ten after an accepted step; a lambda of 0
    // stays 0 under that division.
    double lambda = 0.0;
    for (int iteration = 0; iteration < maxIterations_; ++iteration) {
        if (progress) progress->progress(100.0 * iteration / maxIterations_);
        const Clock::time_point start = Clock::now();

        // The order of these calls matters: pinning reads the finished S_ and rhs_, the camera
        // solve needs the pinned S_, and the point pass reads the camera part of step_. Both
        // passes get the same factor, otherwise the back-substitution would not belong to the
        // reduced system.
        buildNormalEquations(true, 1.0 + lambda);
        const double tS = secondsSince(start);
        fixZeroJacobianParams();
        // solvePoints skips disabled points, so their step has to be 0 from here.
        step_.setZero();
        if (!solveCameras()) {
            if (verbosity_ >= 2) {
                std::ostringstream line;
                line << "LM singular S\n";
                writeLine(line);
            } else if (verbosity_ == 1) {
                writeMark("!");
            }
            // A failed factorization uses up one iteration and leaves the parameters untouched;
            // the next round rebuilds S with the larger factor, 1.001 after a first failure.
            lambda = lambda == 0.0 ? 0.001 : lambda * 10.0;
            continue;
        }
        const double tA = secondsSince(start);
        solvePoints(1.0 + lambda);
        const double tB = secondsSince(start);

        double dot = 0.0, grad = 0.0;
        stepGradientDot(gradient_, step_, dot, grad);
        // Backtracking search: a step is accepted when the cost falls by at least 0.001 of the
        // linear prediction. dot belongs to the full step, so alpha scales it along with the
        // halvings; after two of them it is 0.25. A NaN cost fails the comparison and leads to
        // another halving.
        double alpha = 1.0;
        double fNew = f;
        bool applied = false;
        for (int trial = 0; trial < 34; ++trial) {
            fNew = problem_->cost(step_);
            if (f - 0.001 * alpha * dot >= fNew) {
                problem_->applyStep(step_);
                applied = true;
                break;
            }
            halveStep(step_);
            alpha *= 0.5;
        }
        // Root mean square step per parameter, taken after the halvings, so an accepted step is
        // measured at the length that was applied. The count test avoids a division by zero when
        // the problem has no cameras or no points.
        const double da = cameraParams_ ? std::sqrt(partSquares(step_, 0, n_) / static_cast<double>(cameraParams_)) : 0.0;
        const double db =
            pointParams_ ? std::sqrt(partSquares(step_, n_, totalGroups_) / static_cast<double>(pointParams_)) : 0.0;
        const double e = std::sqrt(2.0 * fNew / dof);
        const double de = std::sqrt(2.0 * f / dof) - e;
        const double tL = secondsSince(start);

        // A search whose every trial failed never applied its step, whatever the last trial's cost.
        if (!applied || !(fNew < f)) {
            if (verbosity_ >= 2) {
                std::ostringstream line;
                line << "LM skip, f=" << e << ", df=" << de << "\n";
                writeLine(line);
            } else if (verbosity_ == 1) {
                writeMark("-");
            }
            // This also covers a zero step, which passes the search with fNew equal to f. The run
            // ends here instead of trying a larger lambda, and f keeps the last cost for the
            // summary and sigma0_.
            break;
        }
        if (verbosity_ >= 2) {
            std::ostringstream line;
            line << "LM update, f=" << e << ", df=" << de << ", da=" << da << ", db=" << db << ", alpha=" << alpha
                 << ", dot=" << dot << ", grad=" << grad << "\n";
            writeLine(line);
        } else if (verbosity_ == 1) {
            writeMark("x");
        }
        lambda /= 10.0;
        // Both parts must be below the threshold. Setting the counter ends the loop after this
        // pass, so f and the timing line are still updated.
        if (convergenceThreshold_ > da && convergenceThreshold_ > db) iteration = maxIterations_;
        f = fNew;
        if (verbosity_ >= 3) {
            std::ostringstream line;
            line << "time: " << secondsSince(start) << " sec (S: " << tS << " dpa: " << tA - tS << " dpb: " << tB - tA
                 << " line: " << tL - tB << ")\n";
            writeLine(line);
        }
    }

    if (verbosity_ >= 2) {
        std::ostringstream line;
        line << "LM end, error " << std::sqrt(2.0 * f / dof) << " per point\n"
             << "bundle_adjust: " << std::sqrt(2.0 * f0 / dof) << " -> " << std::sqrt(2.0 * f / dof) << "\n";
        writeLine(line);
    } else if (verbosity_ == 1) {
        std::ostringstream line;
        line << " " << std::sqrt(2.0 * f0 / dof) << " -> " << std::sqrt(2.0 * f / dof) << "\n";
        writeLine(line);
    }
    if (progress) progress->progress(100.0);
    sigma0_ = std::sqrt(2.0 * f / dof);

    if (!covariancePairs_.empty() || computePointCovariance_) return covarianceStage();
    return true;
}

// Forms the Schur complement. With U and V the camera and point blocks of the normal matrix and W
// their coupling, S = U - W V^-1 W^T and rhs_ = camera gradient - W V^-1 point gradient. gradient_
// keeps the unreduced values, which the line search needs.
bool LMSolver::buildNormalEquations(bool upperOnly, double factor) {
    (void)upperOnly;  // only the upper block triangle is ever stored
    S_.setZero();
    rhs_.setZero();
    gradient_.setZero();
    const int threads = threadsFor(points_ + residualBlockIds_.size());
    // Off-diagonal blocks go to private copies of S guarded by per-block locks; threads that share a copy wait for
    // each other, so every thread gets its own copy while the copies stay within a fixed memory budget.
    const uint64_t copyBytes = std::max<uint64_t>(1, S_.values.size() * sizeof(double));
    // The budget is 256 MiB, but up to 4 copies are granted regardless. An S of 32,000,000 bytes
    // allows 268,435,456 / 32,000,000 = 8 copies, so in a team of 16, threads 1 and 9 share copy
    // 1; at 100,000,000 bytes the quotient 2 is raised to 4.
    const uint64_t affordable = std::max<uint64_t>(4, (uint64_t(256) << 20) / copyBytes);
    const int P = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), affordable));
    std::vector<Partition> partitions(static_cast<size_t>(P));
    const uint64_t stored = S_.storedBlockCount();
    ParallelExceptionHolder holder;
    const BlockVector noStep;
    const uint64_t n = n_;
    const uint64_t cameraLength = rhs_.values.size();

#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const int T = omp_get_num_threads();
        BlockDiagonalMatrix D;
        BlockVector cameraGradient, correction;
        PointScratch ps;
        Evaluation ev;
        bool ready = false;
        try {
            D.resize(cameraSizes_);
            cameraGradient.resize(cameraSizes_);
            correction.resize(cameraSizes_);
            if (t < P) {
                partitions[t].values.assign(S_.values.size(), 0.0);
                partitions[t].locks.reset(new std::atomic<uint8_t>[stored]);
                for (uint64_t k = 0; k < stored; ++k) partitions[t].locks[k].store(0);
            }
            ready = true;
        } catch (...) {
            holder.capture(std::current_exception());
        }
#pragma omp barrier
        // The barrier above lets the owners finish allocating before another thread takes a copy.
        // OpenMP may start fewer threads than asked for, and copies with an index of T or more are
        // then not allocated, hence the smaller of T and P as modulus.
        Partition& part = partitions[static_cast<size_t>(t % (T < P ? T : P))];
        // Block (i, j), i < j, of this thread's partition, under its lock.
        auto offDiagonal = [&](uint64_t i, uint64_t j) -> std::pair<MatrixRef, std::atomic<uint8_t>*> {
            uint64_t position = 0;
            // S_ supplies the position and shape, while the returned view points to the same
            // offset in the partition. The lock is returned unlocked; the caller holds it while
            // adding to the block.
            const MatrixRef block = S_.block(i, j, &position);
            if (position == BlockSparseMatrix::kNoPosition) {
                if (block.rows == 0 || block.cols == 0)
                    throw std::out_of_range("Reduced matrix block outside the pattern");
                throw std::runtime_error("MatrixRef: null data");
            }
            return {MatrixRef(block.rows, block.cols, part.values.data() + S_.blockOffsets[position]),
                    &part.locks[position]};
        };

        if (ready && !holder.failed()) {
#pragma omp for schedule(dynamic, 100) nowait
            for (uint64_t p = 0; p < points_; ++p) {
                // An exception may not leave a parallel region and an OpenMP loop cannot be broken
                // out of, so the remaining iterations run empty after a failure and the error is
                // thrown again behind the region.
                if (holder.failed()) continue;
                try {
                    if (!ps.start(*problem_, p, n, groupSizes_)) continue;
                    const uint64_t k = ps.k;
                    const MatrixRef V = ps.Vref(k);
                    // This is a view into the shared gradient_; it needs no lock, since block n +
                    // p is written by the one thread that handles point p.
                    const VectorRef gp = gradient_.block(n + p);
                    for (size_t oi = 0; oi < ps.ids.size(); ++oi) {
                        ps.evaluate(*problem_, p, oi, groupSizes_, noStep);
                        Evaluation& e = ps.eval;
                        const VectorRef r = e.residual();
                        for (size_t i = 0; i < e.groups.size(); ++i) {
                            const uint64_t gi = e.groups[i];
                            const MatrixRef Ji = e.JT.block(i);
                            // Camera pairs go to the upper triangle, camera-point pairs to W and
                            // the point's own pair to V. Point-camera pairs match no branch,
                            // because they are the transpose of what W already holds.
                            for (size_t j = 0; j < e.groups.size(); ++j) {
                                const uint64_t gj = e.groups[j];
                                if (gi < n && gj < n) {
                                    if (gj < gi) continue;
                                    if (gi == gj) {
                                        matrix_add_ABt_damped(D.block(gi), Ji, e.JT.block(j), factor);
                                    } else {
                                        auto [block, lock] = offDiagonal(gi, gj);
                                        ByteLock guard(*lock);
                                        matrix_add_ABt(block, Ji, e.JT.block(j));
                                    }
                                } else if (gi < n) {
                                    matrix_add_ABt(ps.W.block(findIn(ps.L, gi)), Ji, e.JT.block(j));
                                } else if (gi == gj) {
                                    matrix_add_ABt(V, Ji, e.JT.block(j));
                                }
                            }
                            if (gi < n) vector_add_Ab(cameraGradient.block(gi), Ji, r);
                            else vector_add_Ab(gp, Ji, r);
                        }
                    }
                    // V is damped once, after all observations are summed, and then replaced by
                    // its inverse. The gradient gp stays undamped.
                    for (uint64_t d = 0; d < k; ++d) V(d, d) *= factor;
                    matrix_invert(V, conditionThreshold_);
                    ps.T.resize(ps.Lsizes, k);
                    // T is W V^-1; the transposed product can be used because V is symmetric. T_a
                    // W_b^T is the share of S that eliminating this point removes. L is sorted and
                    // distinct, so starting at b = a covers the upper triangle, and the ids are
                    // equal just at b = a.
                    for (size_t a = 0; a < ps.L.size(); ++a) {
                        const MatrixRef Ta = ps.T.block(a);
                        matrix_mul_ABt(Ta, ps.W.block(a), V);
                        for (size_t b = a; b < ps.L.size(); ++b) {
                            if (ps.L[b] == ps.L[a]) {
                                matrix_sub_ABt(D.block(ps.L[a]), Ta, ps.W.block(b));
                            } else {
                                auto [block, lock] = offDiagonal(ps.L[a], ps.L[b]);
                                ByteLock guard(*lock);
                                matrix_sub_ABt(block, Ta, ps.W.block(b));
                            }
                        }
                        // The reduction goes to correction, not to cameraGradient, so that
                        // gradient_ stays unreduced after the merge.
                        vector_sub_Ab(correction.block(ps.L[a]), Ta, gp);
                    }
                } catch (...) {
                    holder.capture(std::current_exception());
                }
            }

#pragma omp for schedule(dynamic, 100) nowait
            // These residuals may touch camera groups only; a point id throws. The point loop
            // above does not wait at its end, which is fine because both loops just add to the
            // same sums.
            for (uint64_t q = 0; q < residualBlockIds_.size(); ++q) {
                if (holder.failed()) continue;
                try {
                    const uint64_t id = residualBlockIds_[q];
                    problem_->residualBlocks(id, ev.groups);
                    ev.prepare(groupSizes_, problem_->residualSize(id));
                    problem_->evaluateResidual(id, nullptr, ev.residual(), ev.JT.whole(), noStep);
                    const VectorRef r = ev.residual();
                    for (size_t i = 0; i < ev.groups.size(); ++i) {
                        const uint64_t gi = ev.groups[i];
                        if (gi >= n) throw std::runtime_error("MatrixRef: null data");
                        const MatrixRef Ji = ev.JT.block(i);
                        for (size_t j = 0; j < ev.groups.size(); ++j) {
                            const uint64_t gj = ev.groups[j];
                            // Pairs with gi > gj are kept here and stored swapped, with the
                            // Jacobian of gj first, which is again the upper triangle: groups 5
                            // and 2 give block (2, 5).
                            if (gi < gj) continue;
                            if (gi == gj) {
                                matrix_add_ABt_damped(D.block(gi), Ji, ev.JT.block(j), factor);
                            } else {
                                auto [block, lock] = offDiagonal(gj, gi);
                                ByteLock guard(*lock);
                                matrix_add_ABt(block, ev.JT.block(j), Ji);
                            }
                        }
                        vector_add_Ab(cameraGradient.block(gi), Ji, r);
                    }
                } catch (...) {
                    holder.capture(std::current_exception());
                }
            }
        }
#pragma omp barrier
        // The barrier above is needed because other threads may still be writing to a shared copy,
        // and its owner can add it to S_ only when they are done. Threads merge one at a time,
        // since S_, rhs_ and gradient_ are shared.
        if (ready) {
#pragma omp critical(sfm_normal_equations_merge)
            {
                try {
                    for (uint64_t i = 0; i < cameraLength; ++i) {
                        gradient_.values[i] += cameraGradient.values[i];
                        rhs_.values[i] += cameraGradient.values[i] + correction.values[i];
                    }
                    if (t < P)
                        for (size_t i = 0; i < S_.values.size(); ++i) S_.values[i] += partitions[t].values[i];
                    for (uint64_t c = 0; c < n; ++c) {
                        if (cameraSizes_[c] == 0) continue;
                        matrix_add(S_.block(c, c), D.block(c));
                    }
                } catch (...) {
                    holder.capture(std::current_exception());
                }
            }
        }
    }
    holder.rethrowIfFailed();
    return true;
}

// A parameter without derivatives leaves a zero row, column and right-hand side, which would make
// S singular. Its diagonal is set to 1, so its equation reads 1 * d = 0 and its step is 0.
// fixedParams_ remembers it for the covariance stage. Call this after buildNormalEquations and
// before S_ is factored.
void LMSolver::fixZeroJacobianParams() {
    uint64_t rowsTotal = 0, colsTotal = 0;
    for (uint64_t s : S_.rowSizes) rowsTotal += s;
    for (uint64_t s : S_.columnSizes) colsTotal += s;
    if (rowsTotal != colsTotal) throw std::runtime_error("Non triangular matrix: not implemented");
    std::vector<uint8_t> used(rowsTotal, 0);
    for (uint64_t i = 0; i < rowsTotal && i < rhs_.values.size(); ++i)
        if (rhs_.values[i] != 0.0) used[i] = 1;
    std::vector<uint64_t> rowOffset(S_.rowSizes.size() + 1, 0), colOffset(S_.columnSizes.size() + 1, 0);
    for (size_t i = 0; i < S_.rowSizes.size(); ++i) rowOffset[i + 1] = rowOffset[i] + S_.rowSizes[i];
    for (size_t i = 0; i < S_.columnSizes.size(); ++i) colOffset[i + 1] = colOffset[i] + S_.columnSizes[i];
    for (uint64_t I = 0; I + 1 < S_.rowPointers.size(); ++I)
        for (uint64_t k = S_.rowPointers[I]; k < S_.rowPointers[I + 1]; ++k) {
            const MatrixRef block = S_.storedBlock(k, I);
            if (!block.data) continue;
            const uint64_t J = S_.columnIndices[k];
            // With just the upper block triangle stored, a nonzero entry has to mark both its row
            // and its column; otherwise a parameter coupled only through blocks above its diagonal
            // would look unused.
            for (uint64_t a = 0; a < block.rows; ++a)
                for (uint64_t c = 0; c < block.cols; ++c)
                    if (block(a, c) != 0.0) {
                        used[rowOffset[I] + a] = 1;
                        used[colOffset[J] + c] = 1;
                    }
        }
    fixedParams_.assign(rowsTotal, 0);
    uint64_t count = 0;
    for (uint64_t I = 0; I < S_.rowSizes.size(); ++I) {
        uint64_t position = 0;
        const MatrixRef block = S_.block(I, I, &position);
        if (position == BlockSparseMatrix::kNoPosition || !block.data) continue;
        for (uint64_t a = 0; a < block.rows && a < block.cols; ++a)
            if (!used[rowOffset[I] + a]) {
                block(a, a) = 1.0;
                fixedParams_[rowOffset[I] + a] = 1;
                ++count;
            }
    }
    if (count != 0 && verbosity_ >= 2) {
        std::ostringstream line;
        line << "Fixed " << count << " params with zero jacobian\n";
        writeLine(line);
    }
}

// Writes the solution to the front of step_, where the camera blocks lie. On false, solve raises
// the damping and tries again. A problem with points alone has nothing to solve here and succeeds.
bool LMSolver::solveCameras() {
    if (rhs_.values.empty()) return true;
    CholmodContext context;
    startCholmodContext(context);
    const bool ok = solveSparseCholesky(context, S_, rhs_.values.data(), step_.values.data(), true);
    finishCholmodContext(context);
    return ok;
}

// Solves each point on its own with the camera step held fixed: the residuals are reduced by what
// the camera step changes, and V d = b is solved with b summed from them. Residuals and Jacobians
// are evaluated again rather than stored, so the parameters must not move between
// buildNormalEquations and this call.
bool LMSolver::solvePoints(double factor) {
    ParallelExceptionHolder holder;
    std::atomic<uint64_t> singular{0};
    const BlockVector noStep;
    const uint64_t n = n_;
#pragma omp parallel num_threads(threadsFor(points_))
    {
        PointScratch ps;
#pragma omp for schedule(dynamic, 100)
        for (uint64_t p = 0; p < points_; ++p) {
            if (holder.failed()) continue;
            try {
                if (!ps.start(*problem_, p, n, groupSizes_)) continue;
                const uint64_t k = ps.k;
                const VectorRef d = step_.block(n + p);
                for (uint64_t i = 0; i < d.size; ++i) d[i] = 0.0;
                const MatrixRef V = ps.Vref(k);
                const VectorRef b = ps.bref();
                for (size_t oi = 0; oi < ps.ids.size(); ++oi) {
                    ps.evaluate(*problem_, p, oi, groupSizes_, noStep);
                    Evaluation& e = ps.eval;
                    const VectorRef r = e.residual();
                    // All camera groups must be subtracted before a point group reads r, hence two
                    // loops. In a single loop, a point listed before a camera would take the
                    // unreduced residual.
                    for (size_t i = 0; i < e.groups.size(); ++i)
                        if (e.groups[i] < n) vector_sub_Atb(r, e.JT.block(i), step_.block(e.groups[i]));
                    for (size_t i = 0; i < e.groups.size(); ++i)
                        if (e.groups[i] >= n) {
                            vector_add_Ab(b, e.JT.block(i), r);
                            matrix_add_ABt(V, e.JT.block(i), e.JT.block(i));
                        }
                }
                for (uint64_t c = 0; c < k; ++c) V(c, c) *= factor;
                // A point without parameters is not counted as singular. For a singular V the
                // product below is still formed, with whatever matrix_invert left in V.
                if (k != 0 && !matrix_invert(V, conditionThreshold_)) singular.fetch_add(1);
                vector_mul_Ab(d, V, b);
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    holder.rethrowIfFailed();
    printSingularWarning(verbosity_, singular.load());
    return true;
}

// Needs the final parameters and the sigma0_ that solve has just set. Camera blocks come from
// S^-1; a point block is V^-1 + T^T C T, with C the camera blocks of that inverse. Both kinds are
// scaled by sigma0_ squared.
bool LMSolver::covarianceStage() {
    // Pattern of the wanted blocks of S^-1: the requested pairs and, for point covariances, every pair of
    // cameras of one point (both triangles: the point pass reads block (a, b) for every ordered pair).
    std::vector<std::vector<uint64_t>> pattern(n_);
    for (const auto& [i, j] : covariancePairs_)
        if (i < n_ && j < n_) pattern[std::min(i, j)].push_back(std::max(i, j));
    std::vector<uint64_t> cameras, scratch;
    if (computePointCovariance_)
        for (uint64_t p = 0; p < points_; ++p) {
            pointCamerasOf(p, cameras, scratch);
            for (uint64_t a : cameras)
                for (uint64_t b : cameras) pattern[a].push_back(b);
        }
    for (auto& row : pattern) sortUnique(row);
    cameraCovariance_.buildFromRows(cameraSizes_, cameraSizes_, pattern);
    pattern.clear();

    if (cameraCovariance_.storedBlockCount() != 0) {
        // S_ still holds the system of an earlier iteration, possibly damped and from before the
        // last step, so it is built again with factor 1. Pinning follows as in solve, since a zero
        // row would make S singular.
        buildNormalEquations(true, 1.0);
        fixZeroJacobianParams();
        CholmodContext context;
        startCholmodContext(context);
        const bool ok = sparseInverseBlocks(context, S_, cameraCovariance_, true);
        finishCholmodContext(context);
        if (!ok) {
            if (verbosity_ >= 1) {
                std::ostringstream line;
                line << "LM singular S\n";
                writeLine(line);
            }
            return false;
        }
    } else if (!computePointCovariance_) {
        return true;
    } else {
        fixedParams_.assign(rhs_.values.size(), 0);
    }

    // The point pass reads the camera blocks unscaled and without NaN marks, and scales its own
    // result. Scaling the camera blocks first would apply s2 twice to their share of a point
    // covariance.
    const double s2 = sigma0_ * sigma0_;
    if (computePointCovariance_) {
        std::vector<uint64_t> sizes(points_);
        for (uint64_t p = 0; p < points_; ++p) sizes[p] = groupSizes_[n_ + p];
        pointCovariance_.resize(sizes);
        pointCovariance_.setZero();
        ParallelExceptionHolder holder;
        const BlockVector noStep;
        const uint64_t n = n_;
#pragma omp parallel num_threads(threadsFor(points_))
        {
            PointScratch ps;
            std::vector<double> A, M;
#pragma omp for schedule(dynamic, 100)
            for (uint64_t p = 0; p < points_; ++p) {
                if (holder.failed()) continue;
                try {
                    if (!ps.start(*problem_, p, n, groupSizes_)) continue;
                    const uint64_t k = ps.k;
                    const MatrixRef V = ps.Vref(k);
                    for (size_t oi = 0; oi < ps.ids.size(); ++oi) {
                        ps.evaluate(*problem_, p, oi, groupSizes_, noStep);
                        Evaluation& e = ps.eval;
                        for (size_t i = 0; i < e.groups.size(); ++i)
                            for (size_t j = 0; j < e.groups.size(); ++j) {
                                const uint64_t gi = e.groups[i], gj = e.groups[j];
                                if (gi < n && gj < n) continue;
                                if (gi < gj) matrix_add_ABt(ps.W.block(findIn(ps.L, gi)), e.JT.block(i), e.JT.block(j));
                                else if (gi == gj) matrix_add_ABt(V, e.JT.block(i), e.JT.block(j));
                            }
                    }
                    int dropped = 0;
                    if (k > 4) throw std::runtime_error("matrix_invert: wrong dimensions");
                    if (k != 0) matrix_invert(V, conditionThreshold_, &dropped);
                    ps.T.resize(ps.Lsizes, k);
                    for (size_t a = 0; a < ps.L.size(); ++a) matrix_mul_ABt(ps.T.block(a), ps.W.block(a), V);
                    A.assign(k * k, 0.0);
                    const MatrixRef Aref(k, k, A.empty() ? nullptr : A.data());
                    // Builds T^T C T one camera at a time: M collects the sum over a of T_a^T
                    // C_ab, then M T_b is added to A. For cameras {2, 5} this reads blocks (2, 2),
                    // (5, 2), (2, 5) and (5, 5).
                    for (size_t b = 0; b < ps.L.size(); ++b) {
                        M.assign(k * ps.Lsizes[b], 0.0);
                        const MatrixRef Mref(k, ps.Lsizes[b], M.empty() ? nullptr : M.data());
                        for (size_t a = 0; a < ps.L.size(); ++a)
                            matrix_mul_AtB(Mref, ps.T.block(a), cameraCovariance_.block(ps.L[a], ps.L[b]));
                        matrix_add_AB(Aref, Mref, ps.T.block(b));
                    }
                    matrix_add(V, Aref);
                    for (uint64_t i = 0; i < k * k; ++i) V.data[i] *= s2;
                    const MatrixRef out = pointCovariance_.block(p);
                    matrix_add(out, V);
                    // When the inversion reports dropped parts, the whole block becomes NaN, so
                    // that numbers from an incomplete inverse are not taken for variances.
                    if (dropped > 0)
                        for (uint64_t i = 0; i < k * k; ++i) out.data[i] = std::numeric_limits<double>::quiet_NaN();
                } catch (...) {
                    holder.capture(std::current_exception());
                }
            }
        }
        holder.rethrowIfFailed();
    }

    // Scale, then mark the parameters that no residual constrains: their unit diagonal is not a variance.
    std::vector<uint64_t> offset(n_ + 1, 0);
    for (uint64_t i = 0; i < n_; ++i) offset[i + 1] = offset[i] + cameraSizes_[i];
    for (uint64_t I = 0; I + 1 < cameraCovariance_.rowPointers.size(); ++I)
        for (uint64_t k = cameraCovariance_.rowPointers[I]; k < cameraCovariance_.rowPointers[I + 1]; ++k) {
            const MatrixRef block = cameraCovariance_.storedBlock(k, I);
            if (!block.data) continue;
            const uint64_t J = cameraCovariance_.columnIndices[k];
            for (uint64_t a = 0; a < block.rows; ++a)
                for (uint64_t c = 0; c < block.cols; ++c) {
                    block(a, c) *= s2;
                    const uint64_t ra = offset[I] + a, cc = offset[J] + c;
                    if ((ra < fixedParams_.size() && fixedParams_[ra]) || (cc < fixedParams_.size() && fixedParams_[cc]))
                        block(a, c) = std::numeric_limits<double>::quiet_NaN();
                }
        }
    return true;
}

// kNoPoint makes checkJacobian treat the id as a residual outside the point lists. Mismatches are
// printed, not returned: the result is true either way.
bool LMSolver::checkJacobians() {
    std::vector<uint64_t> ids;
    problem_->residualIds(ids);
    for (uint64_t id : ids) checkJacobian(kNoPoint, id);
    const uint64_t points = problem_->pointBlockCount();
    std::vector<uint64_t> observations;
    for (uint64_t p = 0; p < points; ++p) {
        problem_->pointResidualIds(p, observations);
        for (uint64_t o : observations) checkJacobian(p, o);
    }
    return true;
}

// Compares the analytic derivatives of one residual with a forward difference, moving one
// parameter at a time. It calls setup and overwrites step_ itself, so it does not depend on an
// earlier solve.
bool LMSolver::checkJacobian(uint64_t point, uint64_t id) {
    setup();
    if (totalGroups_ == 0) return false;
    step_.resize(groupSizes_);
    step_.setZero();
    Evaluation e0, e1;
    if (point == kNoPoint) problem_->residualBlocks(id, e0.groups);
    else problem_->pointResidualBlocks(point, id, e0.groups);
    const uint64_t m = point == kNoPoint ? problem_->residualSize(id) : problem_->pointResidualSize(point, id);
    e1.groups = e0.groups;
    const BlockVector noStep;
    auto evaluate = [&](Evaluation& e, const BlockVector& delta) {
        e.prepare(groupSizes_, m);
        if (point == kNoPoint) problem_->evaluateResidual(id, nullptr, e.residual(), e.JT.whole(), delta);
        else problem_->evaluatePointResidual(point, id, nullptr, e.residual(), e.JT.whole(), delta);
    };
    for (size_t t = 0; t < e0.groups.size(); ++t) {
        const uint64_t g = e0.groups[t];
        const uint64_t size = g < groupSizes_.size() ? groupSizes_[g] : 0;
        for (uint64_t i = 0; i < size; ++i) {
            evaluate(e0, noStep);
            const MatrixRef J0 = e0.JT.block(t);
            // The step is sized so that the linear model changes no residual entry by more than a
            // tenth of its value: r = 2 with J = 4 gives h = 0.05. Entries with a zero derivative
            // set no limit.
            double h = 1e10;
            for (uint64_t j = 0; j < m; ++j)
                if (J0(i, j) != 0.0) h = std::min(h, std::fabs(0.1 * e0.r[j] / J0(i, j)));
            step_.block(g)[i] = h;
            evaluate(e1, step_);
            step_.block(g)[i] = 0.0;
            for (uint64_t j = 0; j < m; ++j) {
                // The minus sign reflects the sign rule of the solver: JT is the negative
                // derivative with respect to the step. Adding up JT r therefore gives a descent
                // direction, and dot in solve is positive for a useful step.
                const double der = -(e1.r[j] - e0.r[j]) / h;
                const double jac = J0(i, j);
                // The difference is measured against the sum of both sizes: jac = 1 with der = 1.2
                // gives 0.2 / 2.2 = 0.09 and agrees, der = 1.3 gives 0.13 and is printed. With jac
                // = 0 the ratio is 1 for any finite nonzero der, so tiny values get their own
                // test.
                const bool agree = (jac == 0.0 && std::fabs(der) < 1e-5) ||
                                   !(std::fabs(der - jac) / (std::fabs(jac) + std::fabs(der)) > 0.1);
                if (!agree && verbosity_ >= 1) {
                    std::ostringstream line;
                    line << "Jacobian error:";
                    if (point != kNoPoint) line << " point index = " << point;
                    line << " residual index = " << id << " parameter group = " << g << " parameter index " << i
                         << " jac = " << jac << " der = " << der << "\n";
                    writeLine(line);
                }
            }
        }
    }
    return true;
}

}  // namespace SFM
