#include "document/images.h"

Images::Images() : Asset(object_type::Images) {
    setLoaded(true);
    setModified(true, 0);
}

Images::~Images() = default;
