/*
 * Checks the harness against small inputs whose answers can be worked out by hand. Text and files
 * are written inline, parsed, and compared with known counts, centres and distances, and each
 * parser is also given broken input that it must refuse. The child process test runs real
 * programs, so it needs sh and a Python interpreter on the machine. Files go into a temporary
 * folder made by the test that needs them, so the tests share no state.
 */
#include "align_job_harness.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace corvantis::bench;
using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

TEST(AlignJobHarness, SummaryLineGivesCountsAndStageSeconds) {
    // Holds two traps: an earlier line that starts with "Summary: " but is not the last, and a
    // real summary that follows progress text after a carriage return on the same line.
    const std::string output =
        "Skipped poses.csv: not a photo file\n"
        "Adding photos:   0%\rAdding photos: 100%\n"
        "Summary: not this one\n"
        "Matching photos: 100%\n"
        "\rAligning cameras: 100%\rSummary: 24 photos, 23 cameras aligned, 15210 tie points, RMS reprojection error "
        "0.412 px; adding 1.5 s, matching 20.3 s, aligning 7.0 s, saving 0.2 s; total 29.1 s\n";
    JobSummary summary;
    std::string error;
    ASSERT_TRUE(parseJobSummary(output, summary, error)) << error;
    EXPECT_EQ(summary.photos, 24);
    EXPECT_EQ(summary.aligned, 23);
    EXPECT_EQ(summary.tiePoints, 15210);
    EXPECT_DOUBLE_EQ(summary.rmsPixels, 0.412);
    EXPECT_DOUBLE_EQ(summary.totalSeconds, 29.1);
    const std::map<std::string, double> stages = {
        {"adding", 1.5}, {"matching", 20.3}, {"aligning", 7.0}, {"saving", 0.2}};
    // Comparing whole maps also fails on a stage that should not be there.
    EXPECT_EQ(summary.stageSeconds, stages);

    // The same summary object is used again, so a negative RMS shows that the 0.412 from before
    // was replaced. This text also ends without a newline.
    ASSERT_TRUE(parseJobSummary("Summary: 2 photos, 0 cameras aligned, 0 tie points, RMS reprojection error n/a px; "
                                "adding 0.0 s, matching 0.1 s, aligning 0.0 s, saving 0.0 s; total 0.2 s",
                                summary, error))
        << error;
    EXPECT_LT(summary.rmsPixels, 0.0);
}

TEST(AlignJobHarness, MalformedSummaryLinesAreRefused) {
    // After the first, each line spoils one thing and is otherwise well formed: a missing section,
    // a wrong count label, a missing count, an unreadable RMS, a wrong unit, a stage without a
    // number, a total without a number.
    const char* const lines[] = {
        "Adding photos: 100%\n",  // no summary at all
        "Summary: 24 photos, 23 cameras aligned, 15 tie points, RMS reprojection error 0.4 px; adding 1 s\n",
        "Summary: 24 photos, 23 cameras, 15 tie points, RMS reprojection error 0.4 px; adding 1 s; total 2 s\n",
        "Summary: 24 photos, 23 cameras aligned, RMS reprojection error 0.4 px; adding 1 s; total 2 s\n",
        "Summary: 24 photos, 23 cameras aligned, 15 tie points, RMS reprojection error x px; adding 1 s; total 2 s\n",
        "Summary: 24 photos, 23 cameras aligned, 15 tie points, RMS reprojection error 0.4 px; adding 1 ms; total 2 s\n",
        "Summary: 24 photos, 23 cameras aligned, 15 tie points, RMS reprojection error 0.4 px; adding s; total 2 s\n",
        "Summary: 24 photos, 23 cameras aligned, 15 tie points, RMS reprojection error 0.4 px; adding 1 s; total s\n",
    };
    for (const char* line : lines) {
        JobSummary summary;
        std::string error;
        EXPECT_FALSE(parseJobSummary(line, summary, error)) << line;
        // A refusal must also say why.
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(AlignJobHarness, CentreFilesOfBothKindsMeetByPhotoName) {
    TempDir dir;
    // The columns r11 and f are there to be ignored, and 2e1 checks that exponents are read.
    writeFileBytes(dir.file("poses.csv"),
                   "label,x,y,z,r11,f\nIMG_0001.JPG,1,2,3,0.5,700\nIMG_0002.JPG,-1.5,0,2e1,0.5,700\n");
    // This file differs on purpose: CRLF line ends, labels without extension, an aligned column in
    // second place, and a blank last row. The camera marked "no" has empty coordinates, which
    // would be an error if its row were not skipped first.
    writeFileBytes(dir.file("cameras.csv"),
                   "label,aligned,x,y,z,yaw,pitch,roll\r\nIMG_0001,yes,0.1,0.2,0.3,1,2,3\r\n"
                   "IMG_0002,no,,,,,,\r\n\r\n");
    Centres truth;
    Centres ours;
    std::string error;
    ASSERT_TRUE(readCentresCsv(dir.file("poses.csv"), truth, error)) << error;
    ASSERT_TRUE(readCentresCsv(dir.file("cameras.csv"), ours, error)) << error;
    ASSERT_EQ(truth.size(), 2u);
    // An exact comparison is fine here, because 20 has an exact double value.
    EXPECT_EQ(truth["IMG_0002"].z, 20.0);
    ASSERT_EQ(ours.size(), 1u);  // the camera that did not align has no centre
    EXPECT_EQ(ours.begin()->first, "IMG_0001");
    EXPECT_DOUBLE_EQ(ours.begin()->second.y, 0.2);

    // The last case has two different labels that both reduce to the key A.
    const std::pair<const char*, const char*> broken[] = {
        {"no z column", "label,x,y\nA,1,2\n"},
        {"not a number", "label,x,y,z\nA,1,2,three\n"},
        {"short row", "label,x,y,z\nA,1,2\n"},
        {"same camera twice", "label,x,y,z\nA.jpg,1,2,3\nA.tif,1,2,3\n"},
    };
    for (const auto& [what, text] : broken) {
        writeFileBytes(dir.file("broken.csv"), text);
        Centres centres;
        EXPECT_FALSE(readCentresCsv(dir.file("broken.csv"), centres, error)) << what;
    }
    EXPECT_FALSE(readCentresCsv(dir.file("missing.csv"), truth, error));
}

TEST(AlignJobHarness, TextModelCentreIsMinusRTransposedT) {
    // World to camera: a quarter turn about z, R = [[0,-1,0],[1,0,0],[0,0,1]], centre C = (1, 2, 3), t = -R C.
    const double h = std::sqrt(0.5);
    TempDir dir;
    // std::to_string keeps six decimals, so the first quaternion is written as 0.707107 0 0
    // 0.707107, slightly off unit length until the reader normalises it. Its points line has
    // numbers of its own and must not be read as an image.
    writeFileBytes(dir.file("images.txt"),
                   "# Image list with two lines of data per image:\n"
                   "# Number of images: 3\n"
                   "1 " + std::to_string(h) + " 0 0 " + std::to_string(h) +
                       " 2 -1 -3 1 IMG_0001.JPG\n"
                       "10.5 20.5 -1 30 40 7\n"
                       // not normalised, and no points: the empty line is its points line
                       "2 2 0 0 0 4 5 6 1 IMG_0002.JPG\n"
                       "\n"
                       "3 1 0 0 0 0 0 0 1 photo with space.jpg\n"
                       "1 2 -1\n");
    Centres centres;
    std::string error;
    ASSERT_TRUE(readTextModelImages(dir.file("images.txt"), centres, error)) << error;
    ASSERT_EQ(centres.size(), 3u);
    EXPECT_NEAR(centres["IMG_0001"].x, 1.0, 1e-5);
    EXPECT_NEAR(centres["IMG_0001"].y, 2.0, 1e-5);
    EXPECT_NEAR(centres["IMG_0001"].z, 3.0, 1e-5);
    // The quaternion 2 0 0 0 normalises to no rotation, so the centre is simply -t: (4, 5, 6)
    // becomes (-4, -5, -6).
    EXPECT_NEAR(centres["IMG_0002"].x, -4.0, 1e-12);
    EXPECT_NEAR(centres["IMG_0002"].z, -6.0, 1e-12);
    // Reading the name as a single word would have given the key "photo".
    EXPECT_EQ(centres.count("photo with space"), 1u);

    writeFileBytes(dir.file("bad.txt"), "1 0 0 0 0 1 2 3 1 A.jpg\n\n");
    EXPECT_FALSE(readTextModelImages(dir.file("bad.txt"), centres, error));  // zero quaternion
    // Eight numbers cover the id, the quaternion and the translation; the camera id and the name
    // are missing.
    writeFileBytes(dir.file("bad.txt"), "1 1 0 0 0 1 2 3\n\n");
    EXPECT_FALSE(readTextModelImages(dir.file("bad.txt"), centres, error));
}

TEST(AlignJobHarness, CentreErrorIsMedianAfterTheSimilarity) {
    // The points span -5 to 10 in x, 0 to 20 in y and 0 to 5 in z. The box diagonal is therefore
    // sqrt(225 + 400 + 25), about 25.5.
    const Centres truth = {{"a", {0, 0, 0}},  {"b", {10, 0, 0}}, {"c", {0, 20, 0}},  {"d", {0, 0, 5}},
                           {"e", {10, 20, 5}}, {"f", {3, 7, 1}},  {"g", {-5, 4, 2}}};
    // The estimate is the truth in another frame: scale 0.25, a rotation about an oblique axis, a shift.
    const double c = std::cos(0.7), s = std::sin(0.7);
    Centres estimated;
    for (const auto& [key, p] : truth) {
        // A turn by 0.7 about z, followed on the next line by the same turn about x; together they
        // mix all three axes, so a swapped row or column would show.
        const double x = c * p.x - s * p.y, y = s * p.x + c * p.y;
        const double y2 = c * y - s * p.z, z2 = s * y + c * p.z;
        estimated[key] = {0.25 * x + 100, 0.25 * y2 - 40, 0.25 * z2 + 7};
    }
    estimated["unknown"] = {1, 2, 3};  // no true centre: takes no part
    CentreError result;
    std::string error;
    ASSERT_TRUE(centreError(estimated, truth, result, error)) << error;
    EXPECT_EQ(result.matched, 7u);
    // The estimate is an exact similarity of the truth, so nothing but rounding is left after the
    // fit.
    EXPECT_LT(result.median, 1e-9);
    EXPECT_NEAR(result.extent, std::sqrt(15.0 * 15 + 20 * 20 + 5 * 5), 1e-12);

    // One camera far off moves the least-squares fit, but the median stays below that camera's own error.
    estimated["a"].x += 2.0;
    ASSERT_TRUE(centreError(estimated, truth, result, error)) << error;
    // The shift of 2 is in the estimate's units. At scale 0.25 it is 2 / 0.25 = 8 true units,
    // which is the upper bound below. The lower bound shows that the fit did move away from the
    // exact one.
    EXPECT_GT(result.median, 1e-6);
    EXPECT_LT(result.median, 2.0 / 0.25);
    EXPECT_NEAR(result.relative, result.median / result.extent, 1e-15);

    const Centres two = {{"a", {0, 0, 0}}, {"b", {1, 0, 0}}};
    EXPECT_FALSE(centreError(two, truth, result, error));
    // Three cameras pass the count test but share one point, so this reaches the refusal of the
    // fit itself.
    const Centres together = {{"a", {1, 1, 1}}, {"b", {1, 1, 1}}, {"c", {1, 1, 1}}};
    EXPECT_FALSE(centreError(together, truth, result, error));
}

TEST(AlignJobHarness, ChildRunGivesExitCodeOutputAndPeakMemory) {
    TempDir dir;
    // One command covers four things: both streams in one log, their order, the working folder
    // through pwd, and a nonzero exit code that still counts as started.
    const ChildRun plain = runChild({"sh", "-c", "echo out; echo err >&2; pwd; exit 3"}, dir.file("log"), dir.path());
    ASSERT_TRUE(plain.started) << plain.error;
    EXPECT_EQ(plain.exitCode, 3);
    EXPECT_EQ(readFileBytes(dir.file("log")), "out\nerr\n" + dir.path() + "\n");

    // 300 << 20 bytes are 300 MiB, and bytearray fills them with zeros, so the pages become
    // resident. The limit of 290 leaves some slack in the measurement.
    const ChildRun big = runChild({testing_support::systemPython(), "-c", "x = bytearray(300 << 20)"},
                                  dir.file("log2"));
    ASSERT_TRUE(big.started) << big.error;
    EXPECT_EQ(big.exitCode, 0);
    EXPECT_GT(big.peakMiB, 290.0);

    // $$ is the shell's own process id, so the direct child dies by the signal and runChild
    // reports 128 + 9 = 137.
    const ChildRun killed = runChild({"sh", "-c", "kill -9 $$"}, dir.file("log3"));
    EXPECT_EQ(killed.exitCode, 128 + 9);

    // The lookup fails before the fork, so started keeps its default and the message comes from
    // runChild itself.
    const ChildRun missing = runChild({"no-such-program-here"}, dir.file("log4"));
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
}
