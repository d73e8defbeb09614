/*
 * Lays out the solver's blocks in flat arrays of doubles and hands them out as views. A resize or
 * build call turns block sizes into offsets and sizes the value array; block() then pairs an
 * offset with the block's dimensions. Views point straight into the container's values, so a later
 * layout call that reallocates them leaves earlier views dangling. Layout calls zero only newly
 * added values; setZero clears the rest and keeps the layout.
 */
#include "algorithm/sfm/block_matrix.h"

#include "core/exceptions.h"

#include <algorithm>
#include <stdexcept>

MatrixRef::MatrixRef(uint64_t rows_, uint64_t cols_, double* data_) : rows(rows_), cols(cols_), data(data_) {
    if (rows != 0 && cols != 0 && data == nullptr) throw std::runtime_error("MatrixRef: null data");
}

VectorRef::VectorRef(uint64_t size_, double* data_) : size(size_), data(data_) {
    if (size != 0 && data == nullptr) throw std::runtime_error("VectorRef: null data");
}

void zeroFill(std::vector<double>& values) { std::fill(values.begin(), values.end(), 0.0); }

// Offsets are running sums with one extra entry at the end: sizes {3, 0, 2} give {0, 3, 3, 5}, and
// a block's size is the difference of two neighbours. Kept values stay at their flat position, not
// with their block, when the sizes change.
void BlockVector::resize(const std::vector<uint64_t>& sizes) {
    offsets.assign(sizes.size() + 1, 0);
    for (size_t i = 0; i < sizes.size(); ++i) offsets[i + 1] = offsets[i] + sizes[i];
    values.resize(offsets.back(), 0.0);
    length = offsets.back();
    // Set again after the resize because the storage may have moved.
    data = length == 0 ? nullptr : values.data();
}

VectorRef BlockVector::block(uint64_t i) const {
    if (!(i + 1 < offsets.size())) throwAssertionError<memory_failure>("Out of range block index", __LINE__, i, offsets.size());
    const uint64_t start = offsets[i];
    const uint64_t size = offsets[i + 1] - start;
    // An empty block at the end starts at values.size() and gets a null pointer, which VectorRef
    // accepts for size 0.
    double* p = start < values.size() ? const_cast<double*>(values.data()) + start : nullptr;
    return VectorRef(size, p);
}

void BlockVector::setZero() { zeroFill(values); }

void BlockColumnMatrix::resize(const std::vector<uint64_t>& sizes, uint64_t columns_) {
    rowSizes = sizes;
    columns = columns_;
    offsets.resize(sizes.size());
    uint64_t rows = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // A row block begins after all complete rows above it: with 2 columns and sizes {3, 1} the
        // offsets are 0 and 6, and 8 values are stored.
        offsets[i] = columns * rows;
        rows += sizes[i];
    }
    totalRows = rows;
    values.resize(columns * rows, 0.0);
    data = values.empty() ? nullptr : values.data();
}

MatrixRef BlockColumnMatrix::block(uint64_t i) const {
    if (!(i < rowSizes.size())) throwAssertionError<memory_failure>("Out of range block index", __LINE__, i, rowSizes.size());
    double* p = offsets[i] < values.size() ? const_cast<double*>(values.data()) + offsets[i] : nullptr;
    return MatrixRef(rowSizes[i], columns, p);
}

MatrixRef BlockColumnMatrix::whole() const { return MatrixRef(totalRows, columns, data); }

void BlockColumnMatrix::setZero() { zeroFill(values); }

void BlockDiagonalMatrix::resize(const std::vector<uint64_t>& sizes_) {
    sizes = sizes_;
    offsets.resize(sizes.size());
    uint64_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        offsets[i] = total;
        // A block takes its size squared: sizes {3, 2} give offsets 0 and 9 and 13 values.
        total += sizes[i] * sizes[i];
    }
    values.resize(total, 0.0);
}

MatrixRef BlockDiagonalMatrix::block(uint64_t i) const {
    if (!(i < sizes.size())) throwAssertionError<memory_failure>("Out of range block index", __LINE__, i, sizes.size());
    double* p = offsets[i] < values.size() ? const_cast<double*>(values.data()) + offsets[i] : nullptr;
    return MatrixRef(sizes[i], sizes[i], p);
}

void BlockDiagonalMatrix::setZero() { zeroFill(values); }

void BlockSparseMatrix::build(const std::vector<uint64_t>& rows, const std::vector<uint64_t>& cols,
                              const std::vector<uint8_t>& mask) {
    rowSizes = rows;
    columnSizes = cols;
    const uint64_t nr = rows.size();
    const uint64_t nc = cols.size();
    if (mask.size() < nr * nc) throwAssertionError<memory_failure>("Block mask too small", __LINE__, mask.size(), nr * nc);
    columnIndices.clear();
    rowPointers.assign(nr + 1, 0);
    // Scanning the columns in ascending order gives the sorted rows that the binary search in
    // block() needs. The mask rows 1 0 1 and 0 1 0 give columnIndices {0, 2, 1} and rowPointers
    // {0, 2, 3}.
    for (uint64_t i = 0; i < nr; ++i) {
        for (uint64_t j = 0; j < nc; ++j)
            if (mask[i * nc + j] != 0) columnIndices.push_back(j);
        rowPointers[i + 1] = columnIndices.size();
    }
    finish();
}

void BlockSparseMatrix::buildFromRows(const std::vector<uint64_t>& rows, const std::vector<uint64_t>& cols,
                                      const std::vector<std::vector<uint64_t>>& pattern) {
    rowSizes = rows;
    columnSizes = cols;
    const uint64_t nr = rows.size();
    columnIndices.clear();
    rowPointers.assign(nr + 1, 0);
    for (uint64_t i = 0; i < nr; ++i) {
        // A row without a list stores no blocks. Only the column range is checked here; the
        // ascending order is left to the caller.
        if (i < pattern.size())
            for (uint64_t j : pattern[i]) {
                if (j >= cols.size()) throwAssertionError<memory_failure>("Out of range block column", __LINE__, j, cols.size());
                columnIndices.push_back(j);
            }
        rowPointers[i + 1] = columnIndices.size();
    }
    finish();
}

// Needs rowPointers and columnIndices complete. Blocks lie in stored order: 2x2, 2x3 and 3x1
// blocks start at 0, 4 and 10, with 13 values in total.
void BlockSparseMatrix::finish() {
    blockOffsets.resize(columnIndices.size());
    uint64_t total = 0;
    for (uint64_t i = 0; i + 1 < rowPointers.size(); ++i)
        for (uint64_t k = rowPointers[i]; k < rowPointers[i + 1]; ++k) {
            blockOffsets[k] = total;
            total += rowSizes[i] * columnSizes[columnIndices[k]];
        }
    values.resize(total, 0.0);
}

MatrixRef BlockSparseMatrix::block(uint64_t i, uint64_t j, uint64_t* position) const {
    if (!(i + 1 < rowPointers.size())) throwAssertionError<memory_failure>("Out of range block row", __LINE__, i, rowPointers.size());
    // A column out of range counts as width 0, so the lookup ends in an empty view instead of an
    // exception.
    const uint64_t columnSize = j < columnSizes.size() ? columnSizes[j] : 0;
    const auto first = columnIndices.begin() + static_cast<std::ptrdiff_t>(rowPointers[i]);
    const auto last = columnIndices.begin() + static_cast<std::ptrdiff_t>(rowPointers[i + 1]);
    const auto it = std::lower_bound(first, last, j);
    if (it != last && *it == j) {
        const uint64_t k = static_cast<uint64_t>(it - columnIndices.begin());
        if (position) *position = k;
        double* p = blockOffsets[k] < values.size() ? const_cast<double*>(values.data()) + blockOffsets[k] : nullptr;
        return MatrixRef(rowSizes[i], columnSize, p);
    }
    // Written before the view is built, so the caller has kNoPosition even when the MatrixRef
    // constructor throws.
    if (position) *position = kNoPosition;
    return MatrixRef(rowSizes[i], columnSize, nullptr);
}

// Does no search and no range check: row must be the block row that holds the position, since the
// view's row count comes from it.
MatrixRef BlockSparseMatrix::storedBlock(uint64_t position, uint64_t row) const {
    double* p = blockOffsets[position] < values.size() ? const_cast<double*>(values.data()) + blockOffsets[position]
                                                       : nullptr;
    return MatrixRef(rowSizes[row], columnSizes[columnIndices[position]], p);
}

void BlockSparseMatrix::setZero() { zeroFill(values); }
