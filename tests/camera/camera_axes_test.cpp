/*
 * Checks the three forms of an axis convention: a code from 0 to 47, a text such as ZbackwardYup,
 * and a rotation matrix. Axes are given as forward, up and right, numbered 1 to 3 for X to Z with
 * a minus sign for the opposite direction. A right axis of 0 is worked out from the other two.
 */
#include "camera/camera_axes.h"

#include "core/exceptions.h"

#include <gtest/gtest.h>

namespace {

TEST(CameraAxes, CodesTextsAndMatrices) {
    int code = -5;
    ASSERT_TRUE(encodeAxes(-3, 2, 0, code));
    EXPECT_EQ(code, 11);
    EXPECT_EQ(axesToString(11), "ZbackwardYup");
    matrix3x3<double> diag;
    diag(0, 0) = 1;
    diag(1, 1) = -1;
    diag(2, 2) = -1;
    // The matrix columns are the camera's right, down and forward directions. Forward -Z and up Y
    // give right X, down -Y and forward -Z, hence the diagonal 1, -1, -1.
    EXPECT_EQ(axesToMatrix(11), diag);

    ASSERT_TRUE(encodeAxes(2, 3, 0, code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(axesToString(7), "YforwardZup");
    matrix3x3<double> terrestrial;
    terrestrial(0, 0) = 1;
    terrestrial(2, 1) = -1;
    terrestrial(1, 2) = 1;
    EXPECT_EQ(axesToMatrix(7), terrestrial);

    EXPECT_TRUE(encodeAxes(1, 2, 3, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(encodeAxes(1, 2, -3, code));  // taken as given, left-handed
    EXPECT_EQ(code, 24);
    EXPECT_THROW(axesToMatrix(24), assertion_error);
    // Up is missing here, and in the next call it repeats the forward axis; neither leaves a right
    // axis to work out.
    EXPECT_FALSE(encodeAxes(3, 0, 0, code));
    EXPECT_FALSE(encodeAxes(3, 3, 0, code));
    EXPECT_EQ(axesToMatrix(-1), matrix3x3<double>::identity());
    EXPECT_EQ(axesToMatrix(20), matrix3x3<double>::identity());

    // Every code survives decoding and encoding; the right-handed ones have a rotation matrix.
    for (int k = 0; k < 48; ++k) {
        int a, b, c;
        decodeAxes(k, a, b, c);
        int again = -1;
        ASSERT_TRUE(encodeAxes(a, b, c, again)) << k;
        EXPECT_EQ(again, k);
        if (!axesIsLeftHanded(a, b, c)) {
            EXPECT_NO_THROW(axesToMatrix(k)) << k;
        }
    }
}

TEST(CameraAxes, ParsedTexts) {
    struct Case {
        const char* text;
        bool ok;
        int code;
    };
    const Case cases[] = {{"ZbackwardYup", true, 11}, {"YforwardZup", true, 7}, {"ZupYforward", true, 7},
                          {"Zbackward", false, 0},     {"zbackwardYup", false, 0}, {"Zbackward Yup", false, 0},
                          {"XforwardYupZright", true, 0},
                          {"XforwardYupZleft", false, 0},  // left-handed: no camera is mirrored
                          {"ZbackwardYupXsideways", true, 11},
                          {"ZforwardYdown", true, 20}};
    for (const Case& c : cases) {
        // The -7 shows whether a refused text has touched code.
        int code = -7;
        EXPECT_EQ(parseAxes(c.text, code), c.ok) << c.text;
        EXPECT_EQ(code, c.ok ? c.code : -7) << c.text;
    }
}

}  // namespace
