#include "document/tie_points.h"

TiePoints::TiePoints() : Asset(object_type::TiePoints) {
    setLoaded(true);
    setModified(true, 0);
}

TiePoints::~TiePoints() = default;

void TiePoints::update(const ProgressCallback&) {}

void TiePoints::removeSources(const ObjectKeySet&, const ProgressCallback&) {}

void TiePoints::removeComponents(const KeySet&) {}
