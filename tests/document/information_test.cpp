/*
 * Checks the rows of the information sheets: each test feeds recorded metadata or small document
 * objects to the row builders and compares the sheet, flattened to text by render, with the exact
 * expected string. The builders append to the sheet they are given, so a test either clears it
 * between cases or lets the rows of several calls pile up on purpose. The translator, the tie
 * point statistics routine and the TZ variable belong to the whole process. Tests that change them
 * put them back, because later tests depend on untranslated text and on no routine being
 * registered.
 */
#include <gtest/gtest.h>

#include "sheet_render.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "core/progress_callback.h"
#include "crs/coordinate_system.h"
#include "crs/display_text.h"
#include "document/information.h"
#include "document/shapes.h"
#include "document/tie_points.h"
#include "document/trajectory.h"
#include "tie_points_fixture.h"

namespace {

using P = vector3<double>;
const ProgressCallback silent;

using sheet_render::render;

// Values are given as text even for numbers and switches, so the builders under test have to parse
// them, including forms such as "1", "true" and "yes".
MetaData metaOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    MetaData meta;
    for (const auto& [key, value] : entries) meta.setValue(key, value);
    return meta;
}

// Gives the message of a thrown std::exception, or an empty string when the action returns
// normally, so a missing exception shows up as a text mismatch. Anything not derived from
// std::exception passes through to the test runner.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Keeps a statistics routine registered for one block. The destructor registers nullptr, not the
// routine that was there before, so scopes must not be nested: the end of an inner one would leave
// the outer one without a routine. Unregistering on exit matters because a routine may capture
// locals of the test by reference.
struct RoutineScope {
    explicit RoutineScope(TiePointStatisticsRoutine routine) { setTiePointStatisticsRoutine(std::move(routine)); }
    ~RoutineScope() { setTiePointStatisticsRoutine(nullptr); }
};

}  // namespace

TEST(Information, RowsAndValueTexts) {
    // One trailing colon is dropped from a row name, so "Points:" becomes "Points" and "::" keeps
    // its first colon. An empty name has to pass through unharmed.
    EXPECT_EQ(Information::Item("Points:", "1").name, "Points");
    EXPECT_EQ(Information::Item("::", "").name, ":");
    EXPECT_EQ(Information::Item("", "x").name, "");
    EXPECT_EQ(Information::Item("Rotation info", true).value, "Yes");
    // A string literal converts to bool more readily than to std::string, so with only those two
    // overloads "No" would be taken as true and shown as Yes.
    EXPECT_EQ(Information::Item("Rotation info", "No").value, "No");

    Information::Item group("Group", "");
    // Empty values add no row: these four calls leave no trace in the expected text, which begins
    // with "third".
    group.addNumber("empty", "");
    group.addDuration("empty", "");
    group.addByteSize("empty", "");
    group.addDataSource("empty", "");
    // A number may be recorded as a fraction; 1/3 is evaluated and shown as 0.333333.
    group.addNumber("third", "1/3");
    // 1572864 / 1048576 is 1.5, shown with two decimals, while 512 is below 1024 and stays in
    // plain bytes.
    group.addByteSize("size", "1572864");
    group.addByteSize("small", "512");
    // The two largest units are kept and the rest is cut off: 3725 s is 1 h 2 min 5 s and loses
    // the seconds, 90061 s is 1 d 1 h 1 min 1 s and loses minutes and seconds, and 59.9 becomes 59
    // without rounding up.
    group.addDuration("long", "3725");
    group.addDuration("days", "90061");
    group.addDuration("short", "59.9");
    // A code without a name is shown as the number itself; 6 has a name and is shown by it.
    group.addDataSource("unnamed", "99");
    group.addDataSource("named", "6");
    // The colon is stripped from the name but kept in the value.
    group.addChild("colon:", "kept:");
    EXPECT_EQ(render(group.children),
              "third=0.333333\nsize=1.50 MB\nsmall=512 B\nlong=1 hours 2 minutes\ndays=1 days 1 hours\n"
              "short=59 seconds\nunnamed=99\nnamed=Depth maps\ncolon=kept:\n");

    EXPECT_EQ(formatSize(1024ull * 1024 * 1024 * 1024 * 3), "3.00 TB");
    EXPECT_EQ(formatSize(1023), "1023 B");
    EXPECT_EQ(bandsSummary({}, DT_UINT16), "None");
    EXPECT_EQ(bandsSummary({"Red", "Green", "Blue"}, DT_UINT8), "3 bands, uint8");

    // An installed translator sees every label and count.
    setTranslator([](const std::string& context, const std::string& source, const std::string&, int count) {
        return context + ":" + source + (count >= 0 ? "#" + std::to_string(count) : "");
    });
    // 75 s splits into 1 minute and 15 seconds, looked up one by one with their counts. The %n
    // stays in the result because this translator does not fill it in.
    const std::string translated = formatDuration(75);
    setTranslator(nullptr);
    EXPECT_EQ(translated, "Strings:%n minutes#1 Strings:%n seconds#15");
}

TEST(Information, ProvenanceShowsTheStoredUtcTimeInLocalTime) {
    const char* previous = std::getenv("TZ");
    // The text is copied at once, since the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    const std::string saved = previous ? previous : "";
    // Three hours east of UTC, in the POSIX notation.
    setenv("TZ", "<+03>-3", 1);
    // Makes the C library read TZ again; otherwise it could keep converting with the zone it
    // loaded earlier.
    tzset();
    Object dated(0, 0);
    dated.setMetaValue("Info/OriginalDateTime", "2024:01:01 00:00:00");
    dated.setMetaValue("Info/OriginalSoftwareVersion", "2.1.0.9");
    Object worded(0, 0);
    // A text that is no date has to reach the sheet unchanged.
    worded.setMetaValue("Info/OriginalDateTime", "yesterday");
    Information::Sheet sheet;
    provenanceInfoRows(dated, sheet);
    provenanceInfoRows(worded, sheet);
    // An object with neither key adds no row, so the three calls together give three rows.
    provenanceInfoRows(Object(0, 0), sheet);
    // An empty TZ is not the same as an unset one, so the variable is removed again if it did not
    // exist before.
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(render(sheet), "Date created=2024:01:01 03:00:00\nSoftware version=2.1.0.9\nDate created=yesterday\n");
}

// What the tasks record, shown with the wording of the controls that chose it.
TEST(Information, ParameterGroupsFromRecordedMetadata) {
    using Builder = std::function<void(const MetaData&, Information::Sheet&)>;
    // In the alignment cases "true", "1" and "yes" all read as Yes. The preselection mode counts
    // only while preselection is on: mode 2 gives Sequential with "1" but No with "false". With
    // generic preselection recorded alone, the reference row still appears as No, and the
    // downscale of 3 brings no row.
    const Builder alignment = alignmentParameterRows;
    // In the optimization cases the parameters come out in a fixed order, not the recorded one, so
    // b1 moves up behind f. Three or more consecutive numbers collapse, k1 k2 k3 k4 to k1-k4,
    // while p1, p2 and the gapped k1, k3 stay listed. The doubled space yields no empty entry, and
    // shutter becomes a row of its own.
    const Builder optimization = optimizationParameterRows;
    struct Case {
        Builder build;
        MetaData meta;
        // An empty string means that not even the group heading is added.
        const char* rows;
    };
    // A heading can stand alone, as for mesh_method 7, while a key of another group, such as
    // BuildDem for the model, gives nothing. Values with a known name are shown by it, downscale 4
    // as Medium, and others as the number, 3 as 3; an unknown filter_mode is left out instead. A
    // max_neighbors of 100 on its own adds neither row nor heading, and -1 reads as All.
    const Case cases[] = {
        {modelParameterRows, metaOf({{"BuildModel/duration", "75"}}),
         "Reconstruction parameters=\n  Processing time=1 minutes 15 seconds\n"},
        {modelParameterRows, metaOf({{"model/mesh_method", "7"}}), "Reconstruction parameters=\n"},
        {modelParameterRows, metaOf({{"BuildModel/surface_type", "x"}, {"model/mesh_face_count", "1234567"}}),
         "Reconstruction parameters=\n  Surface type=Arbitrary\n  Face count=1,234,567\n"},
        {modelParameterRows, metaOf({{"BuildDem/duration", "75"}}), ""},
        {depthMapsParameterRows, metaOf({{"BuildDepthMaps/downscale", "4"}}),
         "Depth maps generation parameters=\n  Quality=Medium\n"},
        {depthMapsParameterRows, metaOf({{"BuildDepthMaps/downscale", "3"}}),
         "Depth maps generation parameters=\n  Quality=3\n"},
        {depthMapsParameterRows, metaOf({{"BuildDepthMaps/downscale", "32"}, {"BuildDepthMaps/filter_mode", "9"}}),
         "Depth maps generation parameters=\n  Quality=32\n"},
        {pointCloudParameterRows, metaOf({{"BuildPointCloud/max_neighbors", "100"}}), ""},
        {pointCloudParameterRows, metaOf({{"BuildPointCloud/max_neighbors", "-1"}}),
         "Point cloud generation parameters=\n  Max neighbors=All\n"},
        {pointCloudParameterRows,
         metaOf({{"BuildPointCloud/max_neighbors", "50"}, {"BuildPointCloud/source_data", "10"}}),
         "Point cloud generation parameters=\n  Source data=Depth maps + Laser scans\n  Max neighbors=50\n"},
        {tiledModelParameterRows, metaOf({{"BuildTiledModel/face_count", "20000"}}),
         "Reconstruction parameters=\n  Face count=Medium\n"},
        {tiledModelParameterRows, metaOf({{"BuildTiledModel/face_count", "30000"}}),
         "Reconstruction parameters=\n  Face count=30,000\n"},
        {optimization, metaOf({{"OptimizeCameras/fit_flags", "f cx cy k1 k2 k3 k4 p1 p2 b1"}}),
         "Optimization parameters=\n  Parameters=f, b1, cx, cy, k1-k4, p1, p2\n"},
        {optimization,
         metaOf({{"OptimizeCameras/fit_flags", "k1  k3 p1 p2 p3 shutter"}, {"OptimizeCameras/duration", "5"}}),
         "Optimization parameters=\n  Parameters=k1, k3, p1-p3\n  Fit rolling shutter=Yes\n  Optimization time=5 "
         "seconds\n"},
        {optimization,
         metaOf({{"OptimizeCameras/fit_f", "1"}, {"OptimizeCameras/fit_aspect", "0"}, {"OptimizeCameras/fit_b1", "1"}}),
         "Optimization parameters=\n  Parameters=f\n"},
        {alignment, metaOf({{"MatchPhotos/reference_preselection", "true"}}),
         "Alignment parameters=\n  Reference preselection=Yes\n"},
        {alignment,
         metaOf({{"MatchPhotos/reference_preselection", "1"}, {"MatchPhotos/reference_preselection_mode", "2"}}),
         "Alignment parameters=\n  Reference preselection=Sequential\n"},
        {alignment,
         metaOf({{"MatchPhotos/reference_preselection", "false"}, {"MatchPhotos/reference_preselection_mode", "2"}}),
         "Alignment parameters=\n  Reference preselection=No\n"},
        {alignment, metaOf({{"AlignCameras/duration", "3725"}, {"AlignCameras/exclude_corners", "yes"}}),
         "Alignment parameters=\n  Exclude corners=Yes\n  Alignment time=1 hours 2 minutes\n"},
        {alignment,
         metaOf({{"MatchPhotos/preselection", "1"},
                 {"MatchPhotos/keypoint_limit", "40000"},
                 {"MatchPhotos/downscale", "3"}}),
         "Alignment parameters=\n  Generic preselection=Yes\n  Reference preselection=No\n  Key point limit=40,000\n"},
    };
    for (const Case& c : cases) {
        Information::Sheet sheet;
        c.build(c.meta, sheet);
        // The message, built only on a failure, shows the first metadata value to help find the
        // case. It dereferences the first key, so a case needs at least one metadata entry.
        EXPECT_EQ(render(sheet), c.rows) << render({Information::Item("meta", c.meta.value(*c.meta.keys().begin()))});
    }

    Information::Sheet dem;
    // The class list is split at semicolons as well as commas. Codes 2 and 6 have names, whereas
    // class 99 and interpolation 5 have none and are shown as numbers.
    elevationParameterRows(metaOf({{"BuildDem/source_classes", "2;6,99"}, {"BuildDem/interpolation", "5"}}), 1, dem);
    EXPECT_EQ(render(dem),
              "Reconstruction parameters=\n  Interpolation=5\n  Source classes=Ground, Building, 99\n"
              "  Use North Up orientation=Yes\n");
    Information::Sheet ortho;
    // The metadata names just the surface, so the blending and hole filling rows have to appear
    // without recorded keys.
    orthomosaicParameterRows(metaOf({{"BuildOrthomosaic/surface_data", "7"}}), 3, 0, -1, ortho);
    EXPECT_EQ(render(ortho),
              "Reconstruction parameters=\n  Blending mode=Mosaic\n  Surface=Panorama\n  Enable hole filling=No\n");

    Information::Sheet track;
    cameraTrackInfoRows(1200, metaOf({{"PlanMission/ReferenceAltitude", "12.5"}}), track);
    EXPECT_EQ(render(track), "Waypoints=1,200\nReference altitude=12.5\n");
    track.clear();
    // The reference altitude alone gave a plain row. With plan settings recorded the whole group
    // is written, leaving missing numbers blank and showing missing switches as No.
    cameraTrackInfoRows(2, metaOf({{"PlanMission/capture_distance", "20"}, {"PlanMission/use_selection", "1"}}), track);
    EXPECT_EQ(render(track),
              "Waypoints=2\nPlan mission parameters=\n  Focus on model selection=Yes\n  Capture distance (m)=20\n"
              "  Image overlap (%)=\n  Improve hard-to-reach regions coverage=No\n  Enable multi-photo waypoints=No\n"
              "  Min pitch (\xC2\xB0)=\n  Max pitch (\xC2\xB0)=\n  Prefer horizontal movement=No\n");
}

TEST(Information, ObjectSheets) {
    auto chunk = Chunk::createDetached();
    Information::Sheet sheet;
    // The sheet is not cleared afterwards, so the next comparison also shows that the failed call
    // left no row behind.
    EXPECT_EQ(errorOf([&] { chunkInfoRows(nullptr, false, sheet); }), "Null frame");
    chunk->addFrame();
    chunk->addCamera();
    chunk->addCamera();
    chunkInfoRows(chunk->frameAt(0), false, sheet);
    EXPECT_EQ(render(sheet), "Images=2\nAligned images=0\n");
    chunk->addFrame();
    sheet.clear();
    chunkInfoRows(chunk->frameAt(0), true, sheet);
    EXPECT_EQ(sheet.size(), 5u);
    EXPECT_EQ(sheet[2].name + "=" + sheet[2].value, "Frames=2");
    // The name alone is compared here; the value of this row is left open.
    EXPECT_EQ(sheet[3].name, "Coordinate system");
    EXPECT_EQ(sheet[4].name + "=" + sheet[4].value, "Rotation angles=Yaw, Pitch, Roll");

    auto shapes = std::make_shared<Shapes>();
    for (int i = 0; i < 3; ++i)
        shapes->addShape()->setGeometry(Geometry::Polygon({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0)}, {}, false));
    shapes->addShape()->setGeometry(Geometry::Point(P(1, 2, 0), false));
    shapes->setProjection(OrthoProjection(CoordinateSystem(4326), matrix4x4<double>::identity()));
    sheet.clear();
    // Shapes are counted by geometry type, and the Point row comes first although the polygons
    // were added first.
    shapesInfoRows(shapes, sheet);
    EXPECT_EQ(render(sheet), "Point=1\nPolygon=3\nCoordinate system=" + CoordinateSystem(4326).title() + "\n");

    struct TimeCase {
        double first, last;
        const char* rows;
    };
    // Times 0 and 5 bring no time or rotation rows. From 10 to 85 the total is 75 s, shown as 1
    // minute 15 seconds.
    for (const TimeCase& c : {TimeCase{0, 5, "Points=2\n"},
                              TimeCase{10, 85,
                                       "Points=2\nMin time=10.0\nMax time=85.0\nTotal time=1 minutes 15 seconds\n"
                                       "Rotation info=No\n"}}) {
        auto trajectory = std::make_shared<Trajectory>();
        auto data = std::make_shared<TrajectoryData>();
        for (double t : {c.first, c.last}) {
            TrajectoryPosition p;
            p.time = t;
            data->positions.push_back(p);
        }
        trajectory->setPositions(data);
        sheet.clear();
        trajectoryInfoRows(trajectory, sheet);
        // Then the provenance stamped at creation.
        const std::string rows = render(sheet);
        // If no creation date is present, find gives npos and substr keeps the whole text, so the
        // comparison works either way.
        EXPECT_EQ(rows.substr(0, rows.find("Date created")), c.rows);
    }
}

// The reprojection rows come from the registered routine and take the placeholders' place in the sheet.
TEST(Information, TiePointSheetWithItsStatistics) {
    tie_fixture::AlignedChunk scene(2);
    auto tiePoints = scene.install(std::make_shared<TiePoints>());
    // Three tracks and three points, of which the one built with false is not counted, give "2 of
    // 3" in the first row.
    tiePoints->setTracks(tie_fixture::tracks(3));
    tiePoints->setPoints(tie_fixture::points(
        {tie_fixture::point(0, 0, 0, 0), tie_fixture::point(1, 0, 0, 1), tie_fixture::point(1, 1, 0, 2, false)}));
    tiePoints->setCameraProjections(
        scene.chunk->cameraAt(0)->key(),
        tie_fixture::projections({tie_fixture::projection(1, 1, 0), tie_fixture::projection(2, 2, 1)}));
    tiePoints->setCameraProjections(scene.chunk->cameraAt(1)->key(),
                                    tie_fixture::projections({tie_fixture::projection(1, 1, 0)}));
    // The limit is recorded on the tie points and the duration on the chunk; the alignment group
    // has to bring both together.
    tiePoints->setMetaValue("MatchPhotos/keypoint_limit", "1000");
    scene.chunk->setMetaValue("AlignCameras/duration", "75");

    Information::Sheet sheet;
    // Depends on no earlier test having left a routine registered. The sheet may hold rows from
    // the failed call, so it is cleared before its next use.
    EXPECT_EQ(errorOf([&] { tiePointSheetRows(tiePoints, sheet, silent); }),
              "No tie point statistics routine is registered");

    // Declared outside the scope because the routine captures it by reference. Values assigned
    // later are therefore what the next call returns.
    TiePointStatistics measured;
    {
        RoutineScope scope([&](TiePoints&, const ProgressCallback& progress) {
            progress.progress(50);
            return measured;
        });
        measured.rmsScaled = 0.5;
        measured.maxScaled = 2;
        sheet.clear();
        tiePointSheetRows(tiePoints, sheet, silent);
        const std::string rows = render(sheet);
        EXPECT_EQ(rows.substr(0, rows.find("Alignment parameters")),
                  "Points=2 of 3\nPoint colors=3 bands, uint8\nKey points=No\nReprojection error=0.5 (2 max)\n"
                  "Average tie point multiplicity=1\n");
        EXPECT_NE(rows.find("Alignment parameters=\n  Key point limit=1,000\n  Alignment time=1 minutes 15 seconds\n"),
                  std::string::npos)
            << rows;

        // The earlier sheet had no pixel figures to show. With them set, the detailed rows give
        // the scaled error first and the pixel error in brackets.
        measured.meanKeypointSize = 3.25;
        measured.rmsPixels = 0.612;
        measured.maxPixels = 4;
        sheet.clear();
        tiePointStatisticsRows(tiePoints, sheet, silent);
        EXPECT_EQ(
            render(sheet),
            "RMS reprojection error=0.5 (0.612 pix)\nMax reprojection error=2 (4 pix)\nMean key point size=3.25 pix\n");
    }
    // Without a track set the statistics follow the first row.
    auto bare = std::make_shared<TiePoints>();
    // Without tracks the point count and colour rows disappear, leaving the key point row first.
    bare->setTracks(nullptr);
    scene.frame->setTiePoints(bare);
    RoutineScope scope([](TiePoints&, const ProgressCallback&) { return TiePointStatistics(); });
    sheet.clear();
    tiePointSheetRows(bare, sheet, silent);
    const std::string rows = render(sheet);
    EXPECT_EQ(rows.substr(0, rows.find("Alignment parameters")),
              "Key points=No\nReprojection error=0 (0 max)\nAverage tie point multiplicity=0\n");
}
