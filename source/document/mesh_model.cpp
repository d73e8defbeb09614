#include "document/mesh_model.h"

MeshModel::MeshModel() : Asset(object_type::MeshModel) {
    setLoaded(true);
    setModified(true, 0);
}

MeshModel::~MeshModel() = default;
