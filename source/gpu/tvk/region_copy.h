#pragma once

// A device-side copy of the top-left ceil(width / divisor) x ceil(height / divisor) texels of layer 0 of one
// broker image into another of the same pixel type. Both images rest in GENERAL and are idle; the copy waits
// for the device. Accepted formats: float R32_SFLOAT or D32_SFLOAT (both sides depth or both colour), half
// R16_SFLOAT, int32 R32_SINT, uint8 R8_UINT. A region larger than either image, a refused format or a divisor
// below 1 fails with an assertion error before anything is recorded.

#include <cstdint>

namespace tvk {

class MemoryBroker;

template <class T>
void copyImageRegion(const MemoryBroker& broker, uint64_t source, uint64_t destination, uint64_t width,
                     uint64_t height, int32_t divisor);

}  // namespace tvk
