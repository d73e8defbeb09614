#pragma once

// The group-blocked storage of the bundle-adjustment solver: non-owning views of doubles (MatrixRef,
// VectorRef) and four owning containers that hand their blocks out as views. All counts are unsigned 64-bit,
// all matrices row-major. A view of a block that has no storage carries a null data pointer, which is legal only
// while one of its dimensions is zero.

#include <cstdint>
#include <vector>

// rows x cols doubles, element (a, b) at data[a * cols + b].
struct MatrixRef {
    uint64_t rows = 0;
    uint64_t cols = 0;
    double* data = nullptr;

    MatrixRef() = default;
    // Throws std::runtime_error "MatrixRef: null data" for a null pointer with both dimensions non-zero.
    MatrixRef(uint64_t rows, uint64_t cols, double* data);

    double& operator()(uint64_t a, uint64_t b) const { return data[a * cols + b]; }
};

struct VectorRef {
    uint64_t size = 0;
    double* data = nullptr;

    VectorRef() = default;
    // Throws std::runtime_error "VectorRef: null data" for a null pointer with a non-zero size.
    VectorRef(uint64_t size, double* data);

    double& operator[](uint64_t i) const { return data[i]; }
};

// Every element of the vector set to 0.
void zeroFill(std::vector<double>& values);

// One vector cut into consecutive blocks.
class BlockVector {
public:
    uint64_t length = 0;
    double* data = nullptr;  // null while there are no values
    std::vector<double> values;
    std::vector<uint64_t> offsets{0};  // block count + 1 entries

    // Offsets from the sizes; existing values are kept and new ones are 0.
    void resize(const std::vector<uint64_t>& sizes);
    uint64_t blockCount() const { return offsets.size() - 1; }
    // Index-checked view of block i.
    VectorRef block(uint64_t i) const;
    // True when the vector holds no values: as a step it then stands for "no step".
    bool empty() const { return data == nullptr; }
    void setZero();
};

// Row blocks stacked on top of each other with one column count: the transposed Jacobian of one residual (one
// row block per parameter group) and the camera-point blocks of one point.
class BlockColumnMatrix {
public:
    uint64_t totalRows = 0;
    uint64_t columns = 0;
    double* data = nullptr;
    std::vector<double> values;
    std::vector<uint64_t> rowSizes;
    std::vector<uint64_t> offsets;  // start of row block i in values

    void resize(const std::vector<uint64_t>& rowSizes, uint64_t columns);
    uint64_t blockCount() const { return rowSizes.size(); }
    MatrixRef block(uint64_t i) const;
    // The whole stack as one matrix of totalRows x columns.
    MatrixRef whole() const;
    void setZero();
};

// Square blocks along the diagonal.
class BlockDiagonalMatrix {
public:
    std::vector<uint64_t> sizes;
    std::vector<double> values;
    std::vector<uint64_t> offsets;

    void resize(const std::vector<uint64_t>& sizes);
    uint64_t blockCount() const { return sizes.size(); }
    MatrixRef block(uint64_t i) const;
    void setZero();
};

// Block compressed rows: the stored blocks of block row i are entries rowPointers[i] .. rowPointers[i+1]-1,
// in ascending block column.
class BlockSparseMatrix {
public:
    static constexpr uint64_t kNoPosition = ~uint64_t(0);

    std::vector<uint64_t> rowSizes;
    std::vector<uint64_t> columnSizes;
    std::vector<double> values;
    std::vector<uint64_t> blockOffsets;
    std::vector<uint64_t> columnIndices;
    std::vector<uint64_t> rowPointers{0};

    // mask: rows x columns bytes, row-major; a non-zero byte stores that block.
    void build(const std::vector<uint64_t>& rowSizes, const std::vector<uint64_t>& columnSizes,
               const std::vector<uint8_t>& mask);
    // The same pattern from per-row lists of block columns (each ascending, no duplicates); no dense mask.
    void buildFromRows(const std::vector<uint64_t>& rowSizes, const std::vector<uint64_t>& columnSizes,
                       const std::vector<std::vector<uint64_t>>& rows);
    uint64_t blockRowCount() const { return rowSizes.size(); }
    uint64_t storedBlockCount() const { return columnIndices.size(); }
    // Block (i, j): its values when stored (position = its index), else a view without data (position =
    // kNoPosition) that throws "MatrixRef: null data" unless one dimension is 0.
    MatrixRef block(uint64_t i, uint64_t j, uint64_t* position = nullptr) const;
    // The stored block at a position, with its block row and column.
    MatrixRef storedBlock(uint64_t position, uint64_t row) const;
    void setZero();

private:
    void finish();
};
