#pragma once

// Checks shared by the CHOLMOD callers of the geometry library and the bundle adjuster. Include only from .cpp
// files: it brings in the CHOLMOD header.

#include <suitesparse/cholmod.h>

namespace geom {

// CHOLMOD's simplicial LDL' factorisation succeeds on an indefinite matrix as long as no pivot is zero; a system
// that must be positive definite is accepted only when every pivot is positive.
bool cholmodPivotsPositive(const cholmod_factor* L);

// Every stored value finite.
bool cholmodValuesFinite(const cholmod_sparse* A);

}  // namespace geom
