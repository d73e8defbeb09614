// The command-line parser: options and their values, the lenient and the strict pass, numbers.

#include "gui/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Parses into fresh options and puts a program name in front, because the parser expects the list
// to begin with one. Through complete, a caller learns whether the pass got to the end.
CommandLineOptions parsed(const std::vector<std::string>& arguments, bool strict = false, bool* complete = nullptr) {
    CommandLineOptions options;
    std::vector<std::string> list = {"corvantis"};
    list.insert(list.end(), arguments.begin(), arguments.end());
    const bool result = parseCommandLine(options, list, strict);
    if (complete) *complete = result;
    return options;
}

}  // namespace

TEST(CommandLine, OptionsAndTheirValues) {
    CommandLineOptions o = parsed({"-r", "a.py", "-i", "x"});
    EXPECT_EQ(o.scriptPath, "a.py");
    // Everything after -r belongs to the script, whose own path comes first. The -i is therefore
    // the script's, and the program does not become interactive.
    EXPECT_EQ(o.scriptArguments, (std::vector<std::string>{"a.py", "-i", "x"}));
    EXPECT_FALSE(o.interactive);

    o = parsed({"--host", "h1", "--control", "h1", "--dispatch", "h2"});
    // The three spellings fill one list, in which a repeated host appears once.
    EXPECT_EQ(o.hosts, (std::vector<std::string>{"h1", "h2"}));

    // A value option takes the next argument whatever it looks like.
    o = parsed({"--email", "--gui"});
    EXPECT_EQ(o.crashEmail, "--gui");
    EXPECT_FALSE(o.forceGui);

    o = parsed({"--capability", "GPU"});
    // Names of capabilities are matched with their letter case: GPU gives 0, while gpu below gives
    // 2.
    EXPECT_EQ(o.capability, 0);
    o = parsed({"--capability", "gpu", "--priority", "-4", "--gpu_mask", "5abc", "--cpu_enable", "2", "--root", "/r"});
    EXPECT_EQ(o.capability, 2);
    EXPECT_EQ(o.priority, -4);
    // Reading stops at the first character that is no digit, so 5abc gives 5. For the same reason
    // 0x3 below gives 0, as hexadecimal is not understood.
    EXPECT_EQ(o.gpuMask, 5);
    EXPECT_TRUE(o.gpuMaskGiven);
    // Any number other than zero switches this on, and the Given flag records that the option was
    // present at all.
    EXPECT_TRUE(o.cpuEnable);
    EXPECT_TRUE(o.cpuEnableGiven);
    EXPECT_EQ(o.rootPath, "/r");
    EXPECT_TRUE(o.rootPathGiven);
    o = parsed({"--cpu-enable", "0", "--opencl_gpu_mask", "0x3", "--node", "--timestamp", "-platform", "minimal"});
    EXPECT_FALSE(o.cpuEnable);
    EXPECT_EQ(o.gpuMask, 0);
    EXPECT_TRUE(o.worker);
    EXPECT_TRUE(o.timestamp);
    EXPECT_EQ(o.platform, "minimal");

    EXPECT_EQ(parsed({""}).projectPath, "");
    // A project is accepted as the first argument only; the next test shows it in second place.
    EXPECT_EQ(parsed({"p.qlx", "-i"}).projectPath, "p.qlx");
}

TEST(CommandLine, PassesStopAtHelpMissingValuesAndStrictlyAtUnknownArguments) {
    bool complete = true;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"--help"}, {"--email"}, {"-r"}, {"--version", "--help"}}) {
        parsed(arguments, false, &complete);
        EXPECT_FALSE(complete) << arguments.front();
    }

    // A project given second is unrecognized: skipped by the lenient pass, reported by the strict one.
    CommandLineOptions lenient = parsed({"-i", "p.qlx"}, false, &complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(lenient.projectPath.empty());
    testing::internal::CaptureStdout();
    parsed({"-i", "p.qlx"}, true, &complete);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unrecognized parameter: p.qlx\n");
    EXPECT_FALSE(complete);

    // A toolkit option with its value before the project: the first pass skips all three, the second pass
    // (without the toolkit's option) takes the project.
    lenient = parsed({"-style", "fusion", "p.qlx"});
    EXPECT_TRUE(lenient.projectPath.empty());
    // Continues with the options of the first pass instead of starting from empty ones.
    EXPECT_TRUE(parseCommandLineStrict(lenient, {"corvantis", "p.qlx"}));
    EXPECT_EQ(lenient.projectPath, "p.qlx");
}

TEST(CommandLine, StrictPassKeepsTheFirstPassBehindAnUnknownArgument) {
    CommandLineOptions options = parsed({"--typo", "-r", "job.py", "a", "--timestamp"});
    ASSERT_EQ(options.scriptPath, "job.py");
    testing::internal::CaptureStdout();
    // The strict pass stops at --typo before it gets to -r, so the script must survive from the
    // first pass, with its arguments neither lost nor doubled.
    EXPECT_FALSE(parseCommandLineStrict(options, {"corvantis", "--typo", "-r", "job.py", "a", "--timestamp"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unrecognized parameter: --typo\n");
    EXPECT_EQ(options.scriptPath, "job.py");
    EXPECT_EQ(options.scriptArguments, (std::vector<std::string>{"job.py", "a", "--timestamp"}));
    // This stood behind the script and is the script's argument.
    EXPECT_FALSE(options.timestamp);

    options = parsed({"--typo", "-i"});
    // The message was checked above and is captured here just to keep it out of the test output.
    testing::internal::CaptureStdout();
    parseCommandLineStrict(options, {"corvantis", "--typo", "-i"});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(options.interactive);
}

TEST(CommandLine, NumbersReadLikeDecimalStrtol) {
    // Leading blanks and a sign are accepted, and text without digits gives 0. Numbers out of
    // range stop at the 32-bit limits. The lowest one is written as a subtraction because
    // 2147483648 does not fit in an int.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {{"42", 42},
                                                                     {"  -17", -17},
                                                                     {"+8", 8},
                                                                     {"5abc", 5},
                                                                     {"0x3", 0},
                                                                     {"abc", 0},
                                                                     {"", 0},
                                                                     {"99999999999999999999", 2147483647},
                                                                     {"-99999999999999999999", -2147483647 - 1}};
    for (const auto& [text, value] : cases) EXPECT_EQ(parseNumber(text), value) << text;
}
