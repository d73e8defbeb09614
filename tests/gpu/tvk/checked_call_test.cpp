/*
 * Covers the checked-call macros and the matching of device identities. A checked call runs its
 * expression, leaves a note in the crash report while it runs, and throws a runtime_error naming
 * the result and line if the result is not success. The identity tests need no device: they
 * compare trimmed names and locations built from plain values.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/crash_context.h"
#include "gpu/tvk/device_identity.h"
#include "gpu/tvk/vk_check.h"

namespace {

std::string seen_note;
VkResult noteWhileRunning(VkResult result) {
    // Takes the report from inside the checked call, the only moment when its note is present; the
    // test looks at the copy afterwards.
    seen_note = crashReportText();
    return result;
}

std::string errorOf(VkResult result) {
    try {
        // The line number is passed explicitly, so the expected text does not shift when this file
        // is edited.
        VK_CHECK_AT(53, noteWhileRunning(result));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TvkCheckedCall, ResultNamesAndErrorTexts) {
    struct Case {
        VkResult result;
        const char* name;
    };
    const Case cases[] = {{VK_TIMEOUT, "TIMEOUT"},
                          {VK_INCOMPLETE, "INCOMPLETE"},
                          {VK_ERROR_DEVICE_LOST, "ERROR_DEVICE_LOST"},
                          {VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR"},
                          {VK_ERROR_INVALID_SHADER_NV, "ERROR_INVALID_SHADER_NV"},
                          {VK_ERROR_FRAGMENTED_POOL, "UNKNOWN_ERROR"},
                          {VK_ERROR_OUT_OF_POOL_MEMORY, "UNKNOWN_ERROR"}};
    // Positive codes such as VK_TIMEOUT and VK_SUBOPTIMAL_KHR throw as well, not just negative
    // ones. Codes without a name of their own still throw, with UNKNOWN_ERROR in the text.
    for (const auto& c : cases) {
        EXPECT_EQ(tvk::resultToString(c.result), c.name);
        EXPECT_EQ(errorOf(c.result), std::string("VK Error : VkResult is \"") + c.name + "\" at line 53");
    }
    EXPECT_EQ(tvk::resultToString(VK_SUCCESS), "UNKNOWN_ERROR");
    EXPECT_EQ(errorOf(VK_SUCCESS), "");
}

TEST(TvkCheckedCall, NotesTheCallOnlyWhileItRuns) {
    setCrashContextEnabled(true);
    EXPECT_THROW(VK_CHECK_AT(7, noteWhileRunning(VK_TIMEOUT)), std::runtime_error);
    EXPECT_NE(seen_note.find("noteWhileRunning(VK_TIMEOUT) at line 7"), std::string::npos) << seen_note;
    // The note must be gone even though the call left by an exception.
    EXPECT_EQ(crashReportText().find("at line 7"), std::string::npos);
    // A call without a result is annotated and never throws.
    int calls = 0;
    VK_CHECK([&] { ++calls; }());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(crashReportText().find("at line"), std::string::npos);
    // The switch is global, so it is turned off again for the tests that follow.
    setCrashContextEnabled(false);
}

TEST(TvkDeviceIdentity, TrimsVendorWords) {
    // Vendor words are cut only at the front and without regard to case, even when no space
    // follows: "amdx" leaves "x", while "GeForce NVIDIA" stays whole. "Compute Engine" is cut from
    // the end.
    const std::pair<const char*, const char*> cases[] = {
        {"NVIDIA GeForce RTX 3080", "GeForce RTX 3080"},
        {"AMD Radeon Pro W6800", "Radeon Pro W6800"},
        {"Intel(R) UHD Graphics 630", "UHD Graphics 630"},
        {"Radeon VII Compute Engine", "Radeon VII"},
        {"Radeon Compute ENGINE", "Radeon"},
        {"NVIDIA", ""},
        {"nv", ""},
        {"Intel Arc A770", "Arc A770"},
        {"IntelArc", "Arc"},
        {"amdx", "x"},
        {"GeForce NVIDIA", "GeForce NVIDIA"},
        {"", ""},
    };
    for (const auto& [name, trimmed] : cases) {
        EXPECT_EQ(tvk::DeviceIdentity::trimName(name), trimmed) << name;
        EXPECT_EQ(tvk::DeviceIdentity(0, 0, 0, name).trimmedName(), trimmed) << name;
    }
}

TEST(TvkDeviceIdentity, MatchesByLocationElseByTrimmedName) {
    const tvk::DeviceIdentity no_location(-1, -1, 0x10DE, "NVIDIA GeForce RTX 3080");
    // The left side has no location, so trimmed names decide; the differing vendor ids 0x10DE and
    // 0x1002 do not matter.
    EXPECT_TRUE(no_location.matches(tvk::DeviceIdentity(3, 0, 0x1002, "GeForce RTX 3080")));
    EXPECT_FALSE(no_location.matches(tvk::DeviceIdentity(-1, -1, 0x10DE, "GeForce RTX 3090")));

    const tvk::DeviceIdentity located(1, 0, 0x10DE, "NVIDIA GeForce RTX 3080");
    EXPECT_TRUE(located.matches(tvk::DeviceIdentity(1, 0, 0x1002, "something else")));
    EXPECT_FALSE(located.matches(tvk::DeviceIdentity(1, 2, 0x10DE, "NVIDIA GeForce RTX 3080")));
    // Once the left side has a location, equal names do not help a device that lacks one, so
    // matching is not symmetric.
    EXPECT_FALSE(located.matches(tvk::DeviceIdentity(-1, -1, 0x10DE, "NVIDIA GeForce RTX 3080")));
    // The default identity (0, 0) compares by location.
    EXPECT_TRUE(tvk::DeviceIdentity().matches(tvk::DeviceIdentity(0, 0, 7, "x")));
    EXPECT_FALSE(tvk::DeviceIdentity().matches(tvk::DeviceIdentity(-1, -1, 0, "")));
}

}  // namespace
