#pragma once

// The process-wide trace level that every Levenberg-Marquardt call of the geometry library hands to its
// driver: 0 silent (the start value), 1 compact markers, 2 or more one line per event. A plain integer
// without a lock: set it before solving starts, not while solvers run.

namespace geom {

void setSolverVerbosity(int level);
int solverVerbosity();

}  // namespace geom
