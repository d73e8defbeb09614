#include "document/tiled_model.h"

TiledModel::TiledModel() : Asset(object_type::TiledModel) {
    setLoaded(true);
    setModified(true, 0);
}

TiledModel::~TiledModel() = default;
