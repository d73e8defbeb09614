#pragma once

// The options that travel with every application of a coordinate operation.

#include <cstdint>

struct OperationOptions {
    // 1 applies the operation inversely; any other value forward.
    std::int32_t direction = 0;
    // Vertical grid steps (geoids) pass points through unchanged.
    bool skipVerticalShifts = false;
    // Horizontal grid steps pass points through unchanged.
    bool skipHorizontalShifts = false;
};
