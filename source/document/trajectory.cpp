#include "document/trajectory.h"

Trajectory::Trajectory() : Asset(object_type::Trajectory) {
    setLoaded(true);
    setModified(true, 0);
}

Trajectory::~Trajectory() = default;
