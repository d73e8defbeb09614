/*
 * Checks how pixel size, a starting calibration and the capture time are worked out from text
 * metadata. Pixel size comes from the focal plane resolution or, without it, from the 35 mm
 * equivalent focal length, and the calibration uses such values to express the focal length in
 * pixels. Expected values are partly computed with the same formulas and then pinned to plain
 * numbers, so a shared mistake would still show.
 */
#include "image/metadata/photo_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Values are set in list order, so a repeated key would keep the last one.
MetaData metaOf(std::initializer_list<std::pair<const char*, const char*>> items) {
    MetaData m;
    for (auto [k, v] : items)
        m.setValue(k, v);
    return m;
}

}  // namespace

TEST(PhotoGeometry, PixelSize) {
    struct Case {
        MetaData meta;
        double x, y;
    };
    // A 4000 x 3000 image has a diagonal of 5000 pixels, so the focal length is 24 * 5000 / 43.267
    // = 2773.5 pixels, and 4.5 mm divided by that is 0.0016225 mm per pixel.
    const double film = 4.5 / (24 * 5000 / kFilmDiagonal);
    const double mean = (1.0 / 200 + 1.0 / 205) / 2;
    // Without a unit key, 200 means pixels per mm, hence 0.005. Unit 2 is inches: 5080 / 25.4 =
    // 200. Resolutions of 200 and 205 are close enough to be averaged to one size, while 200 and
    // 250 stay separate. Digital zoom of 2 halves the film-based size, except for the make in the
    // case after it, where the zoom is ignored. Empty metadata gives zeros.
    const std::vector<Case> cases = {
        {metaOf({{"Exif/FocalPlaneXResolution", "200"}, {"Exif/FocalPlaneYResolution", "200"}}), 0.005, 0.005},
        {metaOf({{"Exif/FocalPlaneXResolution", "5080"}, {"Exif/FocalPlaneYResolution", "5080"},
                 {"Exif/FocalPlaneResolutionUnit", "2"}}),
         0.005, 0.005},
        {metaOf({{"Exif/FocalPlaneXResolution", "200"}, {"Exif/FocalPlaneYResolution", "205"}}), mean, mean},
        {metaOf({{"Exif/FocalPlaneXResolution", "200"}, {"Exif/FocalPlaneYResolution", "250"}}), 0.005, 0.004},
        {metaOf({{"Exif/FocalLength", "4.5"}, {"Exif/FocalLengthIn35mmFilm", "24"}, {"File/ImageWidth", "4000"},
                 {"File/ImageHeight", "3000"}}),
         film, film},
        {metaOf({{"Exif/FocalLength", "4.5"}, {"Exif/FocalLengthIn35mmFilm", "24"}, {"File/ImageWidth", "4000"},
                 {"File/ImageHeight", "3000"}, {"Exif/DigitalZoomRatio", "2"}}),
         film / 2, film / 2},
        {metaOf({{"Exif/FocalLength", "4.5"}, {"Exif/FocalLengthIn35mmFilm", "24"}, {"File/ImageWidth", "4000"},
                 {"File/ImageHeight", "3000"}, {"Exif/DigitalZoomRatio", "2"}, {"Exif/Make", "Apple"}}),
         film, film},
        {MetaData(), 0, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto [x, y] = photoPixelSize(cases[i].meta);
        // The index is printed on failure, as the cases carry no names.
        EXPECT_NEAR(x, cases[i].x, 1e-12) << i;
        EXPECT_NEAR(y, cases[i].y, 1e-12) << i;
    }
    EXPECT_NEAR(film, 0.0016225, 1e-7);
}

TEST(PhotoGeometry, InitialCalibration) {
    const InitialCalibration a = initialCalibration(metaOf({{"Exif/FocalLength", "8.8"},
                                                            {"Exif/FocalPlaneXResolution", "2000"},
                                                            {"Exif/FocalPlaneYResolution", "2000"},
                                                            {"File/ImageWidth", "6000"},
                                                            {"File/ImageHeight", "4000"}}));
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.width, 6000);
    EXPECT_EQ(a.height, 4000);
    // 8.8 mm at 2000 pixels per mm. The tolerance leaves room for the focal length passing through
    // a float.
    EXPECT_NEAR(a.f, 17600, 0.01);
    EXPECT_EQ(a.cx, 0);

    // Without any focal length, 50 mm on film is assumed: 50 * 7211.1 / 43.267 = 8333.33 pixels.
    const InitialCalibration b = initialCalibration(metaOf({{"File/ImageWidth", "6000"}, {"File/ImageHeight", "4000"}}));
    EXPECT_NEAR(b.f, 50 * std::sqrt(6000.0 * 6000 + 4000.0 * 4000) / kFilmDiagonal, 1e-9);
    EXPECT_NEAR(b.f, 8333.33, 0.01);

    const InitialCalibration w1 = initialCalibration(metaOf({{"Exif/Model", "FinePix REAL 3D W1"},
                                                             {"Exif/FocalLength", "6.3"},
                                                             {"Exif/FocalPlaneXResolution", "200"},
                                                             {"Exif/FocalPlaneYResolution", "200"},
                                                             {"MPF/IndividualNum", "1"}}));
    // Has to start as a float, because 6.3f differs from 6.3 by far more than the 1e-9 allowed
    // below.
    const double f = 6.3f;
    // This model has its own linear correction: 1.59 * 6.3 - 2.9 = 7.117 mm, or 1423.4 pixels. The
    // offset below comes to about 16.916.
    EXPECT_NEAR(w1.f, (1.59 * f - 2.9) * 200, 1e-9);
    EXPECT_NEAR(w1.cx, f * 12.01 - 58.747, 1e-9);
    const InitialCalibration w1NoMpf = initialCalibration(metaOf({{"Exif/Model", "FinePix REAL 3D W1"},
                                                                  {"Exif/FocalLength", "6.3"}}));
    // The offset depends on the MPF image number; without that key it stays zero.
    EXPECT_EQ(w1NoMpf.cx, 0);
}

TEST(PhotoGeometry, CaptureTimes) {
    MetaData m = metaOf({{"Exif/DateTime", "2019:01:01 00:00:00"}, {"Exif/DateTimeOriginal", "2020:01:02 03:04:05"}});
    // The original date wins over the plain one, whichever is later.
    EXPECT_EQ(captureDateText(m), "2020:01:02 03:04:05");
    EXPECT_EQ(captureTime(m), 1577934245);
    EXPECT_EQ(captureGpsTime(m), 1577934245 - 315964782);
    EXPECT_EQ(captureTime(MetaData()), 0);
    // A missing date must stay 0 and not become the negative epoch offset.
    EXPECT_EQ(captureGpsTime(MetaData()), 0);
    // The film-equivalent key counts by its presence, even with an empty value. A plain focal
    // length needs the resolution on both axes, so X alone is refused below.
    EXPECT_TRUE(hasFocalLengthInfo(metaOf({{"Exif/FocalLengthIn35mmFilm", ""}})));
    EXPECT_FALSE(hasFocalLengthInfo(metaOf({{"Exif/FocalLength", "4"}, {"Exif/FocalPlaneXResolution", "1"}})));
}
