/*
 * Checks the text, name-list and metadata forms of task parameters. Single values go through
 * formatParamValue, whole parameter sets through formatTaskParams and listTaskParams, and
 * makeTaskMeta stores the set under keys built as task name, slash, parameter name. The last test
 * covers the step between a number and a typed enumeration value, in both directions. Expected
 * texts are spelled out almost throughout, so a changed default, label or declaration order shows
 * up here.
 */
#include <gtest/gtest.h>

#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_text.h"

TEST(TaskParamsText, ValueTexts) {
    // Three elements are printed in brackets, while six elements and none at all both give an
    // empty text. The table does not fix where between three and six the limit lies.
    const std::vector<std::int32_t> three{1, 2, 3};
    const std::vector<std::int32_t> six{1, 2, 3, 4, 5, 6};
    const std::vector<double> one{0.5};
    const struct {
        Variant value;
        std::string text;
    } cases[] = {
        {Variant(false), "off"},
        {Variant(true), "on"},
        {Variant(std::int32_t(-3)), "-3"},
        {Variant("text"), "text"},
        {Variant(three), "[1, 2, 3]"},
        {Variant(six), ""},
        {Variant(std::vector<std::int32_t>{}), ""},
        {Variant(one), "0.5"},
        {Variant(std::uint64_t(5)), ""},
        {Variant(), ""},
        {Variant::fromValue(TaskBuildDepthMapsParams::FilterMode::NoFiltering), "Disabled"},
        {Variant::fromValue(static_cast<TaskBuildUVParams::MappingMode>(6)), "GenericMapping"},
        {Variant::fromValue(static_cast<ImageFormat>(9)), "9"},
        {Variant::fromValue(DataSource::DepthMapsAndLaserScansData), "Depth maps + Laser scans"},
        {Variant::fromValue(TaskExportCamerasParams::RotationOrder::RotationOrderZYX), ""},
        {Variant::fromValue(CoordinateSystem("LOCAL")), CoordinateSystem("LOCAL").name},
    };
    for (const auto& c : cases) EXPECT_EQ(formatParamValue(c.value), c.text) << c.text;
}

TEST(TaskParamsText, ParameterLinesFollowDeclarationOrder) {
    // Always exported parameters appear even at their defaults.
    EXPECT_EQ(formatTaskParams(TaskBuildDepthMapsParams()), "downscale = 4, filter_mode = Mild, reuse_depth = off");
    EXPECT_EQ(formatTaskParams(TaskBuildContoursParams()), "");

    TaskBuildContoursParams contours;
    contours.prevent_intersections = false;
    EXPECT_EQ(formatTaskParams(contours), "prevent_intersections = off");
    // Set after prevent_intersections but printed before it: the order comes from the declaration,
    // not from the assignments.
    contours.interval = 2.5;
    EXPECT_EQ(formatTaskParams(contours), "interval = 2.5, prevent_intersections = off");

    TaskAlignCamerasParams align;
    align.subtask = 2;
    // The stage number 2 is printed by its name, and adaptive_fitting appears although it was
    // never touched.
    EXPECT_EQ(formatTaskParams(align), "adaptive_fitting = off, subtask = align");

    const auto names = listTaskParams(TaskAlignCamerasParams(), true);
    EXPECT_EQ(names, (std::vector<std::string>{"cameras", "point_clouds", "min_image", "adaptive_fitting",
                                               "reset_alignment", "subdivide_task", "align_laser_scans"}));
    // Only the count is compared here, so adding or removing a parameter of this task changes the
    // 23.
    EXPECT_EQ(listTaskParams(TaskAlignCamerasParams(), false).size(), 23u);
}

TEST(TaskParamsText, MetadataOfResults) {
    TaskBuildDepthMapsParams params;
    params.filter_mode = TaskBuildDepthMapsParams::FilterMode::ModerateFiltering;
    params.cameras = {1, 2};
    MetaData meta = makeTaskMeta(params);
    // Metadata holds the number of an enumeration value, unlike formatTaskParams, which prints a
    // label such as "Mild".
    EXPECT_EQ(meta.value("BuildDepthMaps/filter_mode"), "1");
    EXPECT_EQ(meta.value("BuildDepthMaps/downscale"), "4");
    EXPECT_EQ(meta.value("BuildDepthMaps/reuse_depth"), Variant(false).toString());
    EXPECT_FALSE(meta.contains("BuildDepthMaps/cameras"));
    // Hidden parameters only once they are changed.
    EXPECT_FALSE(meta.contains("BuildDepthMaps/point_threshold"));
    params.point_threshold = 7;
    EXPECT_EQ(makeTaskMeta(params).value("BuildDepthMaps/point_threshold"), "7");

    TaskPublishDataParams publish;
    publish.token = "tok-4711";
    publish.username = "surveyor";
    publish.password = "s3cret!";
    publish.title = "Quarry";
    const MetaData published = makeTaskMeta(publish);
    EXPECT_EQ(published.value("PublishData/title"), "Quarry");
    for (const std::string key : {"token", "username", "password"})
        EXPECT_FALSE(published.contains("PublishData/" + key)) << key;
    const std::string text = formatTaskParams(publish);
    EXPECT_NE(text.find("title = Quarry"), std::string::npos);
    // Searches for the values rather than the parameter names, so a credential printed under
    // another label is caught too.
    for (const char* secret : {"tok-4711", "surveyor", "s3cret!"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(TaskParamsText, EnumerationNumbers) {
    const Variant value = enumVariant(2, Variant::typeTag<DataSource>());
    ASSERT_TRUE(value.isType(Variant::typeTag<DataSource>()));
    EXPECT_EQ(value.value<DataSource>(), DataSource::ModelData);
    std::int32_t number = -1;
    EXPECT_TRUE(enumVariantValue(value, number));
    EXPECT_EQ(number, 2);
    // A class that is no enumeration and a plain integer type both give an invalid Variant.
    EXPECT_FALSE(enumVariant(2, Variant::typeTag<CoordinateSystem>()).isValid());
    EXPECT_FALSE(enumVariant(2, Variant::Int32).isValid());
    // Reset so that the next check can tell that a failed call leaves the output argument
    // untouched.
    number = -1;
    EXPECT_FALSE(enumVariantValue(Variant(std::int32_t(2)), number));
    EXPECT_EQ(number, -1);
}
