/*
 * Pins down the error classes and the functions that throw and print them: which base a class is
 * caught by, the exact text of what(), and the extra fields code, status and subject. Texts are
 * compared word for word, so a change of wording shows up here. The printers are checked by
 * capturing standard error.
 */
#include "core/exceptions.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Exceptions, FamilyIsCaughtByItsBases) {
    EXPECT_THROW(throw null_chunk(), permanent_error);
    EXPECT_THROW(throw null_trajectory_points(), permanent_error);
    EXPECT_THROW(throw invalid_parameter("Invalid parameter: x"), permanent_error);
    EXPECT_THROW(throw memory_failure("m", "s"), assertion_error);
    EXPECT_THROW(throw storage_failure("m", "s"), assertion_error);
    EXPECT_THROW(throw gpu_failure("m", "s"), assertion_error);
    EXPECT_THROW(throw project_io_error("Can't read project: p"), file_io_error);
    EXPECT_THROW(throw aborted(), std::runtime_error);
    EXPECT_THROW(throw network_error("x", 404), std::runtime_error);
}

TEST(Exceptions, FixedMessages) {
    EXPECT_STREQ(null_chunk().what(), "Null chunk");
    EXPECT_STREQ(null_tie_point_projections().what(), "Null tie point projections");
    EXPECT_STREQ(null_color_transform().what(), "Null color transform");
    EXPECT_STREQ(aborted().what(), "Aborted by user");
    EXPECT_STREQ(empty_image().what(), "Empty image");
    EXPECT_STREQ(image_size_mismatch().what(), "Image size mismatch");
    EXPECT_EQ(network_error("x", 503).status, 503);
    // Built from a message alone, the error gets code 0 and the system category.
    file_io_error plain("Can't open file: p");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(&plain.category(), &std::system_category());
}

TEST(Exceptions, FileErrorWithoutCode) {
    try {
        throwFileError("Can't create directory", 0, "/x/y");
        FAIL();
    } catch (const file_io_error& e) {
        EXPECT_STREQ(e.what(), "Can't create directory: /x/y");
        EXPECT_EQ(e.code, 0);
    }
}

TEST(Exceptions, FileErrorWithCodeUsesTheCLibraryText) {
    for (int code : {ENOENT, EACCES}) {
        try {
            throwFileError("Can't remove file", code, "/p/q");
            FAIL();
        } catch (const file_io_error& e) {
            // The expected text is built from strerror, so it holds whatever wording the C library
            // uses. The order is action, system text, number in brackets, path.
            std::string expected = std::string("Can't remove file: ") + std::strerror(code) + " (" +
                                   std::to_string(code) + "): /p/q";
            EXPECT_EQ(e.what(), expected);
            EXPECT_EQ(e.code, code);
            EXPECT_EQ(&e.category(), &std::system_category());
        }
    }
    try {
        // Here the text is spelled out: ENOENT is 2 on Linux, and a relative path is shown as
        // given.
        throwFileError("Can't open", ENOENT, "f");
    } catch (const file_io_error& e) {
        EXPECT_STREQ(e.what(), "Can't open: No such file or directory (2): f");
    }
}

TEST(Exceptions, AssertionMessages) {
    try {
        throwAssertionError("Model without weights found", 120);
    } catch (const assertion_error& e) {
        EXPECT_STREQ(e.what(), "Assertion \"Model without weights found\" failed at line 120");
        EXPECT_EQ(e.subject, "Model without weights found");
    }
    try {
        // The values after the line number are appended to the subject with spaces, giving index 7
        // 2.5 abc, and the negative line -5 is reported as 0. The subject field keeps the first
        // argument alone.
        throwAssertionError<memory_failure>("index", -5, 7, 2.5, std::string("abc"));
    } catch (const memory_failure& e) {
        EXPECT_STREQ(e.what(), "Assertion \"index 7 2.5 abc\" failed at line 0");
        EXPECT_EQ(e.subject, "index");
    } catch (...) {
        FAIL() << "wrong class";
    }
    try {
        // A number works as the subject too and is stored as its text.
        throwAssertionError<gpu_failure>(4711, 3);
    } catch (const gpu_failure& e) {
        EXPECT_STREQ(e.what(), "Assertion \"4711\" failed at line 3");
        EXPECT_EQ(e.subject, "4711");
    }
}

// Empty messages print nothing; the others get the Error prefix and a line end. The Once forms
// share one record of printed texts, so the three calls with the same text give a single line.
TEST(Exceptions, Printers) {
    testing::internal::CaptureStderr();
    printException(std::runtime_error(""));
    printError("");
    printErrorLine("one");
    printException(std::runtime_error("two"));
    printErrorOnce("printed once, unique to this test");
    printErrorOnce("printed once, unique to this test");
    printExceptionOnce(std::runtime_error("printed once, unique to this test"));
    printErrorOnce("");
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Error: one\nError: two\nError: printed once, unique to this test\n");
}

}  // namespace
