/*
 * Minimises a function of n variables without derivatives, by repeated searches along single
 * lines. Each outer iteration searches along directions remembered from earlier progress and then
 * along the coordinate axes, and stops when a whole iteration brings no decrease. A line search
 * first tries a few parabola steps and falls back to a slower bracketing search that keeps its
 * samples in an ordered window around the lowest one. Step lengths and curvatures found on a line
 * are kept and start the next search along it. The tolerance and trace level are globals shared by
 * all searches.
 */
#include "geom/line_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace geom {

int lineSearchTraceLevel = 0;
// This is 2^-26, the square root of the double precision epsilon, and the value
// initLineSearchTolerance computes again.
double lineSearchTolerance = 1.4901161193847656e-08;

namespace {

// Serves as the ceiling for objective values, as the limit on positions and, negated, as the mark
// of a side that has dropped no sample.
constexpr double kHuge = 1e50;
// Budgets up to this value are enforced; a larger one, such as the one minimizeScalar passes,
// means no limit.
constexpr int64_t kUnlimited = 999999999;

// Meant for non-negative arguments: 3 and 4 give 1 - 3/4 = 0.25. The equality test comes first so
// that two zeros do not divide 0 by 0.
double relativeDifference(double x, double y) {
    if (x == y) return 0.0;
    return 1.0 - std::min(x, y) / std::max(x, y);
}

void trace(int level, const char* text) {
    if (lineSearchTraceLevel >= level) std::printf("%s\n", text);
}

}  // namespace

// NaN becomes the worst possible value, so such a point loses every comparison. Very negative
// values pass unchanged, and slowLineSearch tests for them itself.
double clampObjective(double value) { return std::isnan(value) ? kHuge : std::min(value, kHuge); }

double machineEpsilon() {
    static const double epsilon = [] {
        // After i halvings x is 1 + 2^-i, so 52 of them leave 1 + 2^-52. The volatile variable
        // forces each step to be stored as a double, without extra precision.
        volatile double x = 2.0;
        for (int i = 0; i < 52; ++i) x = (x + 1.0) * 0.5;
        return x - 1.0;
    }();
    return epsilon;
}

double initLineSearchTolerance() {
    const double e = machineEpsilon();
    lineSearchTolerance = std::sqrt(e);
    return e;
}

bool nearlyEqual(double p, double q) {
    const double tau = lineSearchTolerance;
    if (q == 0.0 && std::fabs(p) < tau) return true;
    if (p == 0.0 && std::fabs(q) < tau) return true;
    // The relative test needs equal signs because it compares magnitudes only, and would otherwise
    // take 1 and -1 as equal.
    const bool sameSign = (p > 0 && q > 0) || (p < 0 && q < 0) || (p == 0 && q == 0);
    if (sameSign && relativeDifference(std::fabs(p), std::fabs(q)) < tau) return true;
    return std::fabs(p - q) < tau;
}

// Fits a parabola through three samples given in any order; the by-value arguments let it sort
// them without touching the caller's. It returns -1 when two positions coincide. A zero return
// does not promise a minimum, so callers must still check that a is positive.
int fitParabola(double t1, double f1, double t2, double f2, double t3, double f3, double& a, double& vertex,
                double& vertexValue) {
    if (!(t1 < t3)) {
        std::swap(t1, t3);
        std::swap(f1, f3);
    }
    if (!(t2 < t1)) {
        if (t2 > t3) {
            // first smallest, third middle, second largest
            std::swap(t2, t3);
            std::swap(f2, f3);
        }
    } else {
        std::swap(t1, t2);
        std::swap(f1, f2);
    }
    const double p1 = t1, p2 = t2, p3 = t3;
    if (p1 == p2 || p2 == p3 || p1 == p3) return -1;
    // A parabola's slope at the midpoint of two samples equals their secant slope, so l and h are
    // slopes at m1 and m2, and the vertex is where the line through them reaches zero. Samples (0,
    // 1), (2, 1), (3, 4) give l = 0, h = 3, m1 = 1, m2 = 2.5, hence a = 1, vertex 1 and value 0.
    const double l = (f2 - f1) / (p2 - p1), h = (f3 - f2) / (p3 - p2);
    const double m1 = 0.5 * (p1 + p2), m2 = 0.5 * (p2 + p3);
    a = 0.5 * (h - l) / (m2 - m1);
    if (h != l) {
        vertex = (m1 * h - m2 * l) / (h - l);
        vertexValue = f2 - a * (p2 - vertex) * (p2 - vertex);
    } else {
        // Collinear samples have no vertex. The zero is only a filler, and a is zero as well,
        // which callers reject.
        vertex = 0.0;
        vertexValue = f2;
    }
    return 0;
}

// Finds b and c of a t^2 + b t + c when a is already known, so two samples suffice. With a = 1 and
// samples (0, 1) and (2, 1), b = -2 and c = 1, from which parabolaVertex gets position 1 and value
// 0.
int fitParabolaWithCurvature(double a, double t1, double f1, double t2, double f2, double& b, double& c) {
    if (t2 < t1) {
        std::swap(t1, t2);
        std::swap(f1, f2);
    }
    if (t1 == t2) return -1;
    b = ((f2 - f1) - (t2 - t1) * (t1 + t2) * a) / (t2 - t1);
    c = (f1 + f2 - (t1 * t1 + t2 * t2) * a - b * (t1 + t2)) / 2.0;
    return 0;
}

int parabolaVertex(double a, double b, double c, double& vertex, double& vertexValue) {
    if (a == 0.0) return -1;
    vertex = -0.5 * b / a;
    vertexValue = c - 0.25 * b * b / a;
    return 0;
}

// Moves slots first to last by k places. Slots run from -4 to 4, and a sample pushed past an end
// survives only if it is the highest dropped on that side, which is enough to show later that the
// side rises.
void SampleWindow::shift(int first, int last, int k) {
    if (k == 0 || first > last) return;
    auto move = [&](int s) {
        const int d = s + k;
        if (d > 4) {
            if (val(s) > rightDroppedValue) {
                rightDroppedValue = val(s);
                rightDroppedPosition = pos(s);
            }
        } else if (d < -4) {
            if (val(s) > leftDroppedValue) {
                leftDroppedValue = val(s);
                leftDroppedPosition = pos(s);
            }
        } else {
            pos(d) = pos(s);
            val(d) = val(s);
        }
    };
    // The walk starts at the end being moved towards, so no slot is overwritten before it has been
    // read.
    if (k > 0)
        for (int s = last; s >= first; --s) move(s);
    else
        for (int s = first; s <= last; ++s) move(s);
}

// Keeps positions in ascending order with the lowest value in slot 0. Both counts include the
// centre, so each lies between 1 and 5. Equal values do not replace the centre.
void SampleWindow::insert(double t, double f) {
    if (leftCount == 0 && rightCount == 0) {
        pos(0) = t;
        val(0) = f;
        leftCount = rightCount = 1;
        return;
    }
    // k becomes the first slot whose position is beyond t, or one past the last slot when there is
    // none.
    int k = rightCount;
    for (int s = 1 - leftCount; s <= rightCount - 1; ++s)
        if (pos(s) > t) {
            k = s;
            break;
        }
    // With slots -1 to 1 at positions 0, 1, 2 and a lower sample at 3, k is 2: the old slots move
    // to -3, -2, -1, leftCount becomes 4 and rightCount 1. The moves are read from a copy because
    // source and target slots overlap.
    if (f < val(0)) {
        // The sample becomes the centre: old slots below k go to s - k, the others to s - k + 1.
        SampleWindow old = *this;
        auto place = [&](int s, int d) {
            if (d > 4) {
                if (old.val(s) > rightDroppedValue) {
                    rightDroppedValue = old.val(s);
                    rightDroppedPosition = old.pos(s);
                }
            } else if (d < -4) {
                if (old.val(s) > leftDroppedValue) {
                    leftDroppedValue = old.val(s);
                    leftDroppedPosition = old.pos(s);
                }
            } else {
                pos(d) = old.pos(s);
                val(d) = old.val(s);
            }
        };
        for (int s = 1 - old.leftCount; s <= old.rightCount - 1; ++s) place(s, s < k ? s - k : s - k + 1);
        pos(0) = t;
        val(0) = f;
        leftCount = std::clamp(old.leftCount + k, 1, 5);
        rightCount = std::clamp(old.rightCount - k + 1, 1, 5);
        return;
    }
    if (k <= 0) {
        // Here the left side is full and t lies before all of it, so the sample goes straight to
        // the dropped record. Equal values keep the outermost position.
        if (k < -3) {
            if (f > leftDroppedValue || (f == leftDroppedValue && t < leftDroppedPosition)) {
                leftDroppedValue = f;
                leftDroppedPosition = t;
            }
            return;
        }
        // The new sample belongs between slots k - 1 and k, so everything below k moves one place
        // left to free k - 1.
        shift(1 - leftCount, k - 1, -1);
        pos(k - 1) = t;
        val(k - 1) = f;
        leftCount = std::min(leftCount + 1, 5);
        return;
    }
    if (k <= 4) {
        shift(k, rightCount - 1, 1);
        pos(k) = t;
        val(k) = f;
        rightCount = std::min(rightCount + 1, 5);
        return;
    }
    if (f > rightDroppedValue || (f == rightDroppedValue && t > rightDroppedPosition)) {
        rightDroppedValue = f;
        rightDroppedPosition = t;
    }
}

// The dropped record holds the position of the highest dropped value, which need not be the
// outermost, so it counts only when it lies beyond the last slot.
double SampleWindow::leftBound() const {
    double b = pos(1 - leftCount);
    if (leftDroppedValue > -kHuge && leftDroppedPosition < b) b = leftDroppedPosition;
    return b;
}

double SampleWindow::rightBound() const {
    double b = pos(rightCount - 1);
    if (rightDroppedValue > -kHuge && rightDroppedPosition > b) b = rightDroppedPosition;
    return b;
}

// A strictly higher value is required, so a plateau does not count as a bracket.
bool SampleWindow::leftBracketed() const {
    if (leftDroppedValue > val(0)) return true;
    for (int s = 1 - leftCount; s < 0; ++s)
        if (val(s) > val(0)) return true;
    return false;
}

bool SampleWindow::rightBracketed() const {
    if (rightDroppedValue > val(0)) return true;
    for (int s = 1; s < rightCount; ++s)
        if (val(s) > val(0)) return true;
    return false;
}

bool SampleWindow::isConverged() const {
    if (leftCount < 2 || rightCount < 2) return false;
    if (!(val(0) <= val(-1) && val(0) <= val(1))) return false;
    if (!leftBracketed() || !rightBracketed()) return false;
    const double tau = lineSearchTolerance;
    // A relative difference to zero would be 1 for any other position, so a centre at zero uses
    // absolute distances.
    if (pos(0) == 0.0) return std::fabs(pos(1)) <= tau && std::fabs(pos(-1)) <= tau;
    return relativeDifference(std::fabs(pos(1)), std::fabs(pos(0))) <= tau &&
           relativeDifference(std::fabs(pos(0)), std::fabs(pos(-1))) <= tau;
}

// Refines a minimum by mixing parabola, golden section and extrapolation steps. The three samples
// may arrive in any order, since the window sorts them. On return centre is the lowest sample and
// the others its neighbours, or copies of it where a side is empty. Status is 0 when converged or
// flat out to the position limit, -2 when the search or the value runs away, and 1 otherwise.
void slowLineSearch(int& status, LineSample& left, LineSample& centre, LineSample& right, double fStart,
                    ScalarObjective objective, void* context, int count, int budget) {
    SampleWindow w;
    w.insert(centre.t, clampObjective(centre.f));
    w.insert(left.t, clampObjective(left.f));
    w.insert(right.t, clampObjective(right.f));
    fStart = clampObjective(fStart);
    // j counts successive samples not above fStart, and the search ends when it reaches count. It
    // starts at 1 if a neighbour of the centre already meets that bound.
    int j = 0;
    if ((w.leftCount >= 2 && fStart >= w.val(-1)) || (w.rightCount >= 2 && fStart >= w.val(1))) j = 1;
    const bool limited = budget <= kUnlimited;
    int parabolaRun = 0, evaluations = 0;
    double u = 0.0, g = 0.0;
    bool stop = false;
    auto inRange = [](double v) { return v > -kHuge && v < kHuge; };

    for (;;) {
        if (limited && evaluations >= budget) break;
        bool chosen = false;
        // After two parabola steps in a row the third must be of another kind, so a poor fit
        // cannot hold up the search.
        if (parabolaRun <= 1) {
            double bestScore = kHuge;
            auto consider = [&](int s1, int s2, int s3, double score, bool centreFit) {
                // Samples at the ceiling stand for failed or huge evaluations and would distort
                // the fit.
                for (int s : {s1, s2, s3})
                    if (s != 0 && !inRange(w.val(s))) return;
                double a, vertex, vertexValue;
                if (fitParabola(w.pos(s1), w.val(s1), w.pos(s2), w.val(s2), w.pos(s3), w.val(s3), a, vertex,
                                vertexValue) != 0)
                    return;
                if (!(a > 0.0 && a < kHuge)) return;
                if (centreFit && !(vertex > w.pos(-1) && vertex < w.pos(1))) return;
                if (w.leftCount >= 2 && !(vertex > w.pos(-1))) return;
                if (w.rightCount >= 2 && !(vertex < w.pos(1))) return;
                // Up to three triples compete, and the one whose outer sample is lowest wins; the
                // earlier one is kept on a tie.
                if (!(score < bestScore)) return;
                bestScore = score;
                u = vertex;
                chosen = true;
            };
            if (w.leftCount >= 2 && w.rightCount >= 2) consider(-1, 0, 1, std::max(w.val(-1), w.val(1)), true);
            if (w.leftCount >= 3 && w.rightCount >= 1) consider(-2, -1, 0, w.val(-2), false);
            if (w.leftCount >= 1 && w.rightCount >= 3) consider(0, 1, 2, w.val(2), false);
        }
        // Evaluating the centre again would teach nothing, so u is pushed off it into the wider
        // gap, doubling the push while rounding cancels it. With neighbours 0 and 4 around centre
        // 1, u becomes 1 + 0.05 * 4 = 1.2. Reaching a neighbour ends the search.
        if (chosen && u == w.pos(0)) {
            const double t0 = w.pos(0);
            double fraction = 0.05;
            while (u == t0 && !stop) {
                if (w.leftCount < 2) {
                    u -= fraction * (w.pos(1) - t0);
                } else if (w.rightCount < 2) {
                    u += fraction * (t0 - w.pos(-1));
                } else {
                    const bool towardsLeft = !(w.pos(1) - t0 > t0 - w.pos(-1));
                    const double step = fraction * (w.pos(1) - w.pos(-1));
                    u = towardsLeft ? u - step : u + step;
                    if (towardsLeft ? u <= w.pos(-1) : u >= w.pos(1)) stop = true;
                }
                fraction *= 2.0;
            }
            if (stop) break;
        }
        if (chosen && std::fabs(u) < kHuge) {
            ++parabolaRun;
        } else {
            parabolaRun = 0;
            const double L = w.leftBound(), R = w.rightBound(), t0 = w.pos(0);
            const bool lb = w.leftBracketed(), rb = w.rightBracketed();
            if (lb && rb) {
                const double right = w.rightCount >= 2 ? w.pos(1) : R;
                const double leftNeighbour = w.leftCount >= 2 ? w.pos(-1) : L;
                // Golden section step into the wider gap: with neighbours 0 and 3 around 1 it
                // gives 1 + 0.381966 * 2 = 1.763932.
                u = right - t0 > t0 - leftNeighbour ? t0 + 0.381966 * (right - t0) : t0 - 0.381966 * (t0 - leftNeighbour);
                if (u == t0) stop = true;
            } else if (rb) {
                // Only the right side rises, so the minimum is sought far to the left: a window
                // from 0 to 3 leads to -60. The span grows 21 times per step, so an endless
                // descent soon reaches the position limit.
                u = L - 20.0 * (R - L);
            } else if (lb) {
                u = R + 20.0 * (R - L);
            } else {
                // With no rise on either side, the search goes to the side explored less far from
                // the centre.
                u = R - t0 > t0 - L ? L - 20.0 * (R - L) : R + 20.0 * (R - L);
            }
        }
        g = objective(context, u);
        ++evaluations;
        if (!(g < kHuge)) g = kHuge;
        // The sample is not inserted, so the window still holds the last ordinary minimum; u and g
        // remain set for choosing the status below.
        if (std::fabs(u) >= kHuge || g <= -kHuge) {
            stop = true;
            break;
        }
        if (w.isConverged()) {
            stop = true;
            break;
        }
        if (stop) break;
        w.insert(u, g);
        if (g <= fStart && w.val(0) <= fStart) {
            if (++j >= count) break;
        } else {
            j = 0;
        }
        if (w.isConverged()) {
            stop = true;
            break;
        }
    }
    centre = {w.pos(0), w.val(0)};
    left = w.leftCount >= 2 ? LineSample{w.pos(-1), w.val(-1)} : centre;
    right = w.rightCount >= 2 ? LineSample{w.pos(1), w.val(1)} : centre;
    // At the position limit, a value equal to the centre means a flat function, which counts as
    // success.
    if (std::fabs(u) >= kHuge) status = g == w.val(0) ? 0 : -2;
    else if (g <= -kHuge) status = -2;
    else status = w.isConverged() ? 0 : 1;
}

void minimizeScalar(int& status, double& t, double& value, ScalarObjective objective, void* context, int count) {
    LineSample left{t - 1.0, clampObjective(objective(context, t - 1.0))};
    LineSample centre{t, clampObjective(objective(context, t))};
    LineSample right{t + 1.0, clampObjective(objective(context, t + 1.0))};
    slowLineSearch(status, left, centre, right, centre.f, objective, context, count, kUnlimited + 1);
    t = centre.t;
    value = centre.f;
}

// Evaluates the objective at x0 + t * direction, overwriting the caller's x as it goes. Only the
// latest position is cached, and x still holds that point on a hit.
double LineSearchState::valueAt(double t) {
    if (cacheValid && cachePosition == t) return cacheValue;
    for (int i = 0; i < n; ++i) x[i] = x0[i] + t * direction[i];
    ++evaluations;
    const double v = clampObjective(objective(x, user));
    if (lineSearchTraceLevel >= 3) {
        std::printf("function value is %lg\n", v);
        std::fflush(stdout);
    }
    cacheValid = true;
    cachePosition = t;
    cacheValue = v;
    return v;
}

namespace {

double stateObjective(void* context, double t) { return static_cast<LineSearchState*>(context)->valueAt(t); }

}  // namespace

// Searches from x along d. On entry value must be the objective at x, and step and curvature come
// from the previous search on this line, zero meaning unknown. All three are updated, and P holds
// the best sample when the search finishes.
void lineMinimize(LineSearchState& s, double* x, const double* d, double& value, double& step, double& curvature) {
    trace(2, "start line minimize.");
    // The cache is keyed by t alone, so a value from the previous line would be wrong here.
    s.cacheValid = false;
    s.x0.assign(x, x + s.n);
    s.x = x;
    s.direction = d;
    const double entry = value;
    LineSample P{0.0, value}, Q, R;
    double sm = step;
    const double k = curvature;
    if (lineSearchTraceLevel >= 3) std::printf("First point at %lg, function value = %lg\n", 0.0, P.f);
    bool bounded = true;
    double scale = std::fabs(sm);
    if (sm == 0.0) {
        sm = 1.0;
        scale = 1.0;
        bounded = false;
    }
    // A vertex 100 or more step lengths away is not believed, unless there was no earlier step to
    // judge by.
    auto trusted = [&](double vertex) { return !bounded || std::fabs(vertex) < 100.0 * scale; };
    Q.t = sm * s.randomUniform(0.9, 1.1);
    if (lineSearchTraceLevel >= 3) std::printf("Second point at %lg (old_x0 = %lg)\n", Q.t, sm);
    Q.f = s.valueAt(Q.t);

    enum class Next { Finish, Slow, Vertex };
    Next next = Next::Slow;
    double a = 0.0, vertex = 0.0, vertexValue = 0.0;
    bool curvatureStep = false;
    // A known curvature lets two samples predict the vertex, so the third evaluation already lands
    // near the minimum.
    if (k > 0.0) {
        double b, c, V, Vf;
        if (fitParabolaWithCurvature(k, Q.t, Q.f, P.t, P.f, b, c) == 0 && parabolaVertex(k, b, c, V, Vf) == 0 &&
            trusted(V) && !nearlyEqual(V, Q.t) && !nearlyEqual(V, P.t) && Vf > -kHuge && Vf < kHuge &&
            Q.f > -kHuge && Q.f < kHuge && P.f > -kHuge && P.f < kHuge) {
            curvatureStep = true;
            R.t = V;
            if (lineSearchTraceLevel >= 3) std::printf("Third point at %lg\n", R.t);
            R.f = s.valueAt(R.t);
            if (fitParabola(Q.t, Q.f, P.t, P.f, R.t, R.f, a, vertex, vertexValue) != 0 || !(a > 0.0) ||
                !trusted(vertex)) {
                next = Next::Slow;
            } else if (!(vertexValue < P.f)) {
                trace(3, "Doing slow line search (parabola fit returned suspect min value).");
                next = Next::Slow;
            } else if (R.f < P.f && R.f < Q.f && 1.5 * (P.f - R.f) >= P.f - vertexValue) {
                std::swap(P, R);
                next = Next::Finish;
            } else {
                next = Next::Vertex;
            }
        }
    }
    if (!curvatureStep) {
        // If Q improved, the third point goes about twice as far; otherwise it goes to the other
        // side of the start.
        R.t = Q.f < P.f ? 2.0 * Q.t * s.randomUniform(0.8, 1.2) : -Q.t * s.randomUniform(0.8, 1.2);
        R.f = s.valueAt(R.t);
        if (fitParabola(Q.t, Q.f, P.t, P.f, R.t, R.f, a, vertex, vertexValue) != 0 || !(a > 0.0) || !trusted(vertex)) {
            trace(3, "Parabola fit failed. Switching to slow line search mode.");
            next = Next::Slow;
        } else {
            next = Next::Vertex;
        }
    }
    if (next == Next::Vertex) {
        LineSample T{vertex, s.valueAt(vertex)};
        if (T.f > P.f) {
            if (lineSearchTraceLevel >= 3)
                std::printf("Doing a slow line search because f(x0) is too large (x0 = %lg).\n", T.t);
            next = Next::Slow;
        } else {
            P = T;
            if (R.f < Q.f) std::swap(Q, R);
            if (Q.f < P.f) std::swap(P, Q);
            next = Next::Finish;
        }
    }
    if (next == Next::Slow) {
        // Coincident samples would make every parabola through them fail, so one of each such pair
        // is moved at random, and the checks repeat because a move can create a new coincidence.
        for (;;) {
            bool moved = false;
            auto separate = [&](LineSample& one, LineSample& other, LineSample& bitOne, LineSample& bitZero) {
                if (one.t != other.t) return;
                LineSample& mover = s.randomBit() ? bitOne : bitZero;
                mover.t += 2.0 * s.randomUnit() - 1.0;
                mover.f = s.valueAt(mover.t);
                moved = true;
            };
            separate(Q, P, Q, P);
            separate(R, Q, Q, R);
            separate(P, R, P, R);
            if (!moved) break;
        }
        int status = 0;
        // With a count of 1 this ends at the first new sample not above P.f, and at the latest
        // after 20 evaluations.
        slowLineSearch(status, Q, P, R, P.f, stateObjective, &s, 1, 20);
    }

    std::copy(s.x0.begin(), s.x0.end(), x);
    // The stored step shrinks at most tenfold per search, so one tiny move does not cripple the
    // next: a scale of 2 and a move of 0.05 store 0.2.
    if (std::fabs(P.t) >= 0.1 * scale) step = P.t;
    else step = P.t < 0.0 ? -0.1 * scale : 0.1 * scale;
    double fa, fv, fvv;
    // Coincident samples or a downward parabola store 0, which makes the next search skip the
    // curvature shortcut.
    curvature = fitParabola(Q.t, Q.f, P.t, P.f, R.t, R.f, fa, fv, fvv) == 0 ? std::max(fa, 0.0) : 0.0;
    // With an unchanged value x stays at its start, so it does not drift along a flat line.
    if (P.f != entry) {
        for (int i = 0; i < s.n; ++i) x[i] = s.x0[i] + P.t * d[i];
        value = P.f;
    }
    if (lineSearchTraceLevel >= 2) {
        std::printf("finish line minimize.\n");
        std::fflush(stdout);
    }
}

// The seed fixes the random factors, so equal inputs repeat the same run. Status is 0 when an
// iteration brings no decrease and 1 when the budget is exceeded.
void lineSearchMinimize(int& status, double& value, double* x, const double* initialSteps, int n, int budget,
                        Objective objective, void* user, uint32_t seed) {
    LineSearchState s;
    s.n = n;
    s.random.seed(seed);
    s.coordinateSteps.assign(n, 0.0);
    if (initialSteps) s.coordinateSteps.assign(initialSteps, initialSteps + n);
    s.coordinateCurvatures.assign(n, 0.0);
    s.objective = objective;
    s.user = user;
    value = clampObjective(objective(x, user));
    s.evaluations = 1;
    const bool limited = budget <= kUnlimited;
    std::vector<double> start(n), axis(n, 0.0);
    for (int iteration = 0;; ++iteration) {
        if (lineSearchTraceLevel >= 1) {
            std::printf("iteration = %d ********************************\n", iteration);
            std::printf("ob = %lg\n", value);
            std::fflush(stdout);
        }
        std::copy(x, x + n, start.begin());
        const double startValue = value;
        trace(2, "start acceleration line minimizations ------------------");
        for (size_t i = 0; i < s.accelerations.size(); ++i) {
            if (lineSearchTraceLevel >= 2) std::printf("acceleration line search %d\n", static_cast<int>(i));
            lineMinimize(s, x, s.accelerations[i].data(), value, s.accelerationSteps[i], s.accelerationCurvatures[i]);
            // The budget is tested between line searches only, so the count can exceed it by part
            // of one search, but x and value always belong together on return.
            if (limited && s.evaluations > budget) {
                status = 1;
                return;
            }
        }
        trace(2, "start coordinate line minimizations ------------------");
        for (int j = 0; j < n; ++j) {
            if (lineSearchTraceLevel >= 2) std::printf("coord line search %d\n", j);
            std::fill(axis.begin(), axis.end(), 0.0);
            axis[j] = 1.0;
            lineMinimize(s, x, axis.data(), value, s.coordinateSteps[j], s.coordinateCurvatures[j]);
            if (limited && s.evaluations > budget) {
                status = 1;
                return;
            }
        }
        if (!(value < startValue)) {
            status = 0;
            return;
        }
        std::vector<double> displacement(n);
        for (int i = 0; i < n; ++i) displacement[i] = x[i] - start[i];
        // At most n directions are kept, newest first, so the oldest gives way.
        if (static_cast<int>(s.accelerations.size()) >= n) {
            s.accelerations.pop_back();
            s.accelerationSteps.pop_back();
            s.accelerationCurvatures.pop_back();
        }
        s.accelerations.insert(s.accelerations.begin(), displacement);
        // A step of 1 along the displacement repeats the whole move of this iteration: going from
        // (0, 0) to (3, 1) makes the next search first try a point near (6, 2).
        s.accelerationSteps.insert(s.accelerationSteps.begin(), 1.0);
        s.accelerationCurvatures.insert(s.accelerationCurvatures.begin(), 0.0);
    }
}

}  // namespace geom
