#include <gtest/gtest.h>

#include <string>

#include "core/crash_context.h"
#include "gpu/tvk/traced_call.h"

namespace {

std::string seen_note;
VkResult failWhileNoted(VkResult result) {
    seen_note = crashReportText();
    return result;
}

// The traced form notes the call while it runs, drops its result and leaves the note as it found it.
TEST(TvkTracedCall, NotesAndDropsTheResult) {
    setCrashContextEnabled(true);
    EXPECT_NO_THROW(VK_TRACE(failWhileNoted(VK_ERROR_OUT_OF_DEVICE_MEMORY)));
    EXPECT_NE(seen_note.find("failWhileNoted(VK_ERROR_OUT_OF_DEVICE_MEMORY) at line "), std::string::npos) << seen_note;
    EXPECT_EQ(crashReportText().find("failWhileNoted"), std::string::npos);
    setCrashContextEnabled(false);
    // With crash reporting off the call is still made.
    seen_note = "unset";
    VK_TRACE(failWhileNoted(VK_TIMEOUT));
    EXPECT_NE(seen_note, "unset");
}

}  // namespace
