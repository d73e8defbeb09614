#include "document/orthomosaic.h"

Orthomosaic::Orthomosaic() : Asset(object_type::Orthomosaic) {
    setLoaded(true);
    setModified(true, 0);
}

Orthomosaic::~Orthomosaic() = default;
