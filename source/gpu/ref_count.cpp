/*
 * Frees the heap count in whichever drop finds it at 1, after all earlier drops have taken effect.
 */
#include "gpu/ref_count.h"

#include <memory>

namespace gpu {

RefCount* RefCount::create() { return std::make_unique<RefCount>().release(); }

bool RefCount::release(RefCount* count) {
    if (count->value_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    std::unique_ptr<RefCount> last(count);
    return true;
}

}  // namespace gpu
