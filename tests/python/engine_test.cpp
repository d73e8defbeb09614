#include "python_test_support.h"

#include <gtest/gtest.h>

TEST(ScriptEngine, SmokeImport) {
    EXPECT_EQ(pyEval("import Corvantis; result = Corvantis.__name__"), "Corvantis");
}
