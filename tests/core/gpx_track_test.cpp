/*
 * Writes small GPX documents to temporary files, reads them with readGpxTrack and checks the
 * samples that arrive in an in-memory track. gpx and point build the text, and readText runs the
 * reader and returns its result, the track and what was printed. Times are kept as seconds from
 * the track's start, which the first timed point sets when the track is new. The tests tell apart
 * three outcomes: success, possibly with messages, a plain false for a file that is not there, and
 * an exception for broken XML.
 */
#include "core/gpx_track.h"

#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// A time of -1 means that no time was ever set, which differs from 0, a point exactly at the
// start.
struct Sample {
    double time = -1, latitude = 0, longitude = 0, elevation = 0;
};

// Stands in for a real track by storing what the reader passes on. The setLast methods change the
// newest sample, so appendSample has to come first: back() on an empty vector is undefined.
struct FakeTrack : TelemetryTrackTarget {
    std::vector<Sample> samples;
    double start = 0;
    size_t sampleCount() const override { return samples.size(); }
    void appendSample() override { samples.emplace_back(); }
    void setLastPosition(double latitude, double longitude, double elevation) override {
        samples.back().latitude = latitude;
        samples.back().longitude = longitude;
        samples.back().elevation = elevation;
    }
    void setLastTime(double seconds) override { samples.back().time = seconds; }
    void setStartTime(double seconds) override { start = seconds; }
    double startTime() const override { return start; }
};

std::string gpx(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n" +
           body + "</gpx>\n";
}

// Attributes are passed as raw text so that a test can leave out lat or lon.
std::string point(const std::string& attributes, const std::string& inner) {
    return "<trkpt " + attributes + ">" + inner + "</trkpt>\n";
}

struct Read {
    bool result = false;
    FakeTrack track;
    std::string out, err;
};

Read readText(const std::string& text) {
    TempDir dir;
    const std::string path = dir.file("track.gpx");
    testing_support::writeFileBytes(path, text);
    Read r;
    // Capturing starts after the file is written and ends right after the read, so out and err
    // hold what was printed during that call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = readGpxTrack(r.track, path);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(GpxTrack, PointsOneSecondApart) {
    const Read r = readText(gpx("<trk><trkseg>\n" +
                                point("lat=\"46.5\" lon=\"7.25\"", "<ele>512.5</ele><time>2024-05-01T10:00:00Z</time>") +
                                point("lat=\"46.6\" lon=\"7.3\"", "<time>2024-05-01T10:00:01Z</time>") +
                                point("lon=\"7.4\"", "<ele>abc</ele><time>2024-05-01T10:00:02Z</time>") +
                                "</trkseg></trk>\n"));
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.track.samples.size(), 3u);
    // 2024-05-01T10:00:00Z in seconds since 1970.
    EXPECT_EQ(r.track.start, 1714557600.0);
    // The first point fixes the start and gets no time of its own; the next ones are 1 and 2
    // seconds after it.
    EXPECT_EQ(r.track.samples[0].time, -1);
    EXPECT_EQ(r.track.samples[1].time, 1);
    EXPECT_EQ(r.track.samples[2].time, 2);
    EXPECT_EQ(r.track.samples[0].latitude, 46.5);
    EXPECT_EQ(r.track.samples[0].longitude, 7.25);
    EXPECT_EQ(r.track.samples[0].elevation, 512.5);
    EXPECT_EQ(r.track.samples[1].elevation, 0);  // no "ele"
    EXPECT_EQ(r.track.samples[2].latitude, 0);   // no "lat"
    EXPECT_EQ(r.track.samples[2].elevation, 0);  // not a number
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(GpxTrack, FractionsOfSeconds) {
    const Read r = readText(gpx("<trk><trkseg>" + point("lat=\"1\" lon=\"2\"", "<time>2024-05-01T10:00:00Z</time>") +
                                point("lat=\"1\" lon=\"2\"", "<time>2024-05-01T10:00:01.5Z</time>") +
                                point("lat=\"1\" lon=\"2\"", "<time>2024-05-01T10:00:02,25</time>") +
                                point("lat=\"1\" lon=\"2\"", "<time>2024-05-01T10:00:03.xZ</time>") +
                                "</trkseg></trk>"));
    ASSERT_EQ(r.track.samples.size(), 4u);
    // Halves and quarters are exact in binary, so plain equality works here.
    EXPECT_EQ(r.track.samples[1].time, 1.5);
    // A comma serves as decimal sign too, and the Z may be absent.
    EXPECT_EQ(r.track.samples[2].time, 2.25);
    // No digit follows the point, so the fraction counts as zero and the whole seconds stand.
    EXPECT_EQ(r.track.samples[3].time, 3);
}

TEST(GpxTrack, BadPointsEndTheirSegmentOnly) {
    const Read r = readText(gpx("<trk><trkseg>" + point("lat=\"1\" lon=\"1\"", "<time>2024-05-01T10:00:00Z</time>") +
                                point("lat=\"2\" lon=\"2\"", "") +
                                point("lat=\"3\" lon=\"3\"", "<time>2024-05-01T10:00:05Z</time>") +
                                "</trkseg><trkseg>" + point("lat=\"4\" lon=\"4\"", "<time>2024-05-01T10:00:10Z</time>") +
                                point("lat=\"5\" lon=\"5\"", "<time></time>") +
                                "</trkseg><trkseg>" + point("lat=\"6\" lon=\"6\"", "<time>yesterday</time>") +
                                point("lat=\"7\" lon=\"7\"", "<time>2024-05-01T10:00:20Z</time>") +
                                "</trkseg></trk>"));
    ASSERT_TRUE(r.result);
    // Seven points go in and five come out. A point without a usable time is still stored, but the
    // rest of its segment is dropped: latitudes 3 and 7 are missing.
    ASSERT_EQ(r.track.samples.size(), 5u);
    EXPECT_EQ(r.track.samples[1].latitude, 2);  // kept with its position and no time
    EXPECT_EQ(r.track.samples[1].time, -1);
    EXPECT_EQ(r.track.samples[2].latitude, 4);
    // The start carries over between segments: 10:00:10 is 10 seconds after the first point of the
    // first one.
    EXPECT_EQ(r.track.samples[2].time, 10);
    EXPECT_EQ(r.track.samples[3].time, -1);
    EXPECT_EQ(r.track.samples[4].latitude, 6);
    // One message for each bad point, in file order; none of them makes the call fail.
    EXPECT_EQ(r.err, "Track point has no timestamp\nEmpty track point time\nFailed to parse track point time\n");
}

TEST(GpxTrack, NothingTimedMissingFileAndBadXml) {
    const Read waypoints = readText(gpx("<wpt lat=\"1\" lon=\"2\"><time>2024-05-01T10:00:00Z</time></wpt>"));
    // Waypoints are not track points, even with a time. Finding nothing is still a success, with a
    // note on standard output.
    EXPECT_TRUE(waypoints.result);
    EXPECT_TRUE(waypoints.track.samples.empty());
    EXPECT_EQ(waypoints.out, "Did not find timed track points in gpx file\n");

    FakeTrack track;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A missing file is reported by the return value alone, so a caller that wants a message has
    // to print it.
    EXPECT_FALSE(readGpxTrack(track, "/nonexistent/track.gpx"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    TempDir dir;
    testing_support::writeFileBytes(dir.file("bad.gpx"), "<gpx><trk>");
    testing::internal::CaptureStderr();
    EXPECT_THROW(readGpxTrack(track, dir.file("bad.gpx")), std::runtime_error);
    // The capture has to be ended even though its text is not used, since gtest allows one capture
    // of a stream at a time.
    testing::internal::GetCapturedStderr();
}

TEST(GpxTrack, AppendsToATrackThatHasSamples) {
    TempDir dir;
    const std::string path = dir.file("t.gpx");
    testing_support::writeFileBytes(path, gpx("<trk><trkseg>" +
                                              point("lat=\"1\" lon=\"1\"", "<time>2024-05-01T10:00:04Z</time>") +
                                              "</trkseg></trk>"));
    FakeTrack track;
    track.samples.emplace_back();
    // The same instant as 10:00:00Z, so the point at 10:00:04 lands at 4.
    track.start = 1714557600.0;
    ASSERT_TRUE(readGpxTrack(track, path));
    ASSERT_EQ(track.samples.size(), 2u);
    // In a track that already has a sample and a start, the first point read does get a time,
    // measured from the old start, which stays as it was.
    EXPECT_EQ(track.samples[1].time, 4);
    EXPECT_EQ(track.start, 1714557600.0);
}

}  // namespace
