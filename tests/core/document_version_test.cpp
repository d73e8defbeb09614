/*
 * Checks which version strings checkDocumentVersion lets through and which it refuses with a
 * permanent_error, whose notice about the needed version goes to standard output.
 */
#include "core/document_version.h"

#include "core/exceptions.h"

#include <gtest/gtest.h>

namespace {

TEST(DocumentVersion, NewerDocumentsAreRefusedWithTheRequiredVersion) {
    for (const char* accepted : {"2.3.2", "2.3", "1.2.0", "", "garbage"}) EXPECT_NO_THROW(checkDocumentVersion(accepted)) << accepted;
    for (const char* refused : {"2.3.3", "2.4", "3", "2.3.2.0"}) {
        testing::internal::CaptureStdout();
        try {
            checkDocumentVersion(refused);
            testing::internal::GetCapturedStdout();
            ADD_FAILURE() << refused << " must be refused";
        } catch (const permanent_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported project version");
            const std::string out = testing::internal::GetCapturedStdout();
            if (std::string(refused) == "2.3.2.0") {
                EXPECT_EQ(out, "Software version 2.3.2 or later is required to open this file.\n");
            }
        }
    }
}

}  // namespace
