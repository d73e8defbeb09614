#pragma once

// The in-memory mesh of a model: vertices, faces, colours, normals and texture coordinates.

#include <cstddef>

class Mesh {
public:
    Mesh() = default;

    std::size_t vertexCount() const { return vertexCount_; }
    std::size_t faceCount() const { return faceCount_; }

private:
    std::size_t vertexCount_ = 0;
    std::size_t faceCount_ = 0;
};
