#pragma once

// How a sensor's camera frame (x right, y down, z forward) lies in its local frame, as one code 0..47: the
// local axis the camera looks along, the one that points up in the image and the sign of the one that points
// right. Signed axes are +-1 X, +-2 Y, +-3 Z and 0 for "not given". -1 stands for a setting that is not given;
// it and every other negative code mean forward +Z, up -Y, right +X, the camera frame itself (as code 20 does).

#include "geom/matrix.h"

#include <string>

// The signed permutation (a, b, c) has determinant -1.
bool axesIsLeftHanded(int forward, int up, int right);
// At least two axes must be given; a missing one is completed right-handed. Three given axes are taken as they
// stand, left-handed ones included.
bool encodeAxes(int forward, int up, int right, int& code);
void decodeAxes(int code, int& forward, int& up, int& right);
// Items such as "Zbackward" and "Yup" ("forward", "backward", "up", "down", "right", "left"); other words are
// ignored. False for any other character, fewer than two axes, or a left-handed triple, which no camera can
// have.
bool parseAxes(const std::string& text, int& code);
// "ZbackwardYup" for code 11; the right axis follows from the other two.
std::string axesToString(int code);
// Camera to local coordinates. A left-handed code is an internal error.
matrix3x3<double> axesToMatrix(int code);
