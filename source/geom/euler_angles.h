#pragma once

// Elementary rotations about the coordinate axes and the split of a rotation into three angles, named x, y
// and z after the axis they turn about, for each of the six orders in which the axes can be applied. The
// first-applied rotation stands rightmost: order XYZ means R = Rz(z)*Ry(y)*Rx(x). At the poles of the middle
// angle (its sine element reaching +-1 exactly or beyond) the first-applied angle is 0 and the last-applied
// one takes the whole remaining rotation.

#include "geom/matrix.h"

matrix3x3<double> rotationMatrixX(double angle);
matrix3x3<double> rotationMatrixY(double angle);
matrix3x3<double> rotationMatrixZ(double angle);

void anglesFromMatrixXYZ(const matrix3x3<double>& R, double& x, double& y, double& z);
void anglesFromMatrixXZY(const matrix3x3<double>& R, double& x, double& y, double& z);
void anglesFromMatrixYXZ(const matrix3x3<double>& R, double& x, double& y, double& z);
void anglesFromMatrixYZX(const matrix3x3<double>& R, double& x, double& y, double& z);
void anglesFromMatrixZXY(const matrix3x3<double>& R, double& x, double& y, double& z);
void anglesFromMatrixZYX(const matrix3x3<double>& R, double& x, double& y, double& z);
