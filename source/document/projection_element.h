#pragma once

// The "projection" element that the asset documents share: the system, the matrix, the unrolling surface and
// the interior flag of an ortho projection.

#include "core/doc_node.h"
#include "crs/ortho_projection.h"

void writeProjectionElement(DocNode& parent, const OrthoProjection& projection);
// Changes only what it finds, starting from the default projection.
OrthoProjection readProjectionElement(const DocNode& node);
