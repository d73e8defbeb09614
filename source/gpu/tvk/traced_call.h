#pragma once

// The traced form of the engine's checked call: the call is noted in the thread's crash note while it runs,
// like every VK_CHECK, but its result (if any) is dropped. For the few calls whose failure the engine cannot
// act on (semaphores nobody waits on, destruction, recording).

#include "gpu/tvk/vk_check.h"

#define VK_TRACE(call) ::tvk::detail::checkedCall(#call, __LINE__, [&]() { (void)(call); })
