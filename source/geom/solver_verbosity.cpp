/*
 * Keeps one integer that the setter overwrites and the getter returns.
 */
#include "geom/solver_verbosity.h"

namespace geom {

namespace {
int g_solverVerbosity = 0;
}

void setSolverVerbosity(int level) { g_solverVerbosity = level; }

int solverVerbosity() { return g_solverVerbosity; }

}  // namespace geom
