/*
 * Evaluates the polynomial correction at a point and its derivatives by position and by parameter.
 * The value and derivative functions write out the same terms separately, so a changed term has to
 * be changed in both.
 */
#include "camera/ebner_correction.h"

// Clears the base length c[0] along with the parameters.
void clearAdditionalParameters(EbnerCorrection& block) { block.c.fill(0.0); }

vector2<double> evaluateAdditionalParameters(const EbnerCorrection& block, const vector2<double>& p) {
    const double* c = block.c.data();
    const double x = p.x;
    const double y = p.y;
    // Subtracting q centres the squares over the positions -b, 0 and b: for b = 3, q is 6 and X
    // takes the values 3, -6 and 3, which sum to zero.
    const double q = 2.0 * c[0] * c[0] / 3.0;
    const double X = x * x - q;
    const double Y = y * y - q;
    const double dx =
        c[1] * x + c[2] * y - 2.0 * c[3] * X + c[4] * x * y + c[5] * Y + c[7] * x * Y + c[9] * y * X + c[11] * X * Y;
    const double dy =
        -c[1] * y + c[2] * x + c[3] * x * y - 2.0 * c[4] * Y + c[6] * X + c[8] * y * X + c[10] * x * Y + c[12] * X * Y;
    return {dx, dy};
}

void additionalParameterDerivatives(const EbnerCorrection& block, const vector2<double>& p, double* J,
                                    vector2<double>* pairs) {
    const double* c = block.c.data();
    const double x = p.x;
    const double y = p.y;
    const double q = 2.0 * c[0] * c[0] / 3.0;
    const double X = x * x - q;
    const double Y = y * y - q;
    // The leading 1 here and in J[3] comes from differentiating x + dx and y + dy instead of the
    // correction alone.
    J[0] = 1.0 + c[1] - 4.0 * c[3] * x + c[4] * y + c[7] * Y + 2.0 * c[9] * x * y + 2.0 * c[11] * x * Y;
    J[1] = c[2] + c[4] * x + 2.0 * c[5] * y + 2.0 * c[7] * x * y + c[9] * X + 2.0 * c[11] * y * X;
    J[2] = c[2] + c[3] * y + 2.0 * c[6] * x + 2.0 * c[8] * x * y + c[10] * Y + 2.0 * c[12] * x * Y;
    J[3] = 1.0 - c[1] + c[3] * x - 4.0 * c[4] * y + c[8] * X + 2.0 * c[10] * x * y + 2.0 * c[12] * y * X;
    if (pairs) {
        // The correction is linear in c[1] to c[12], so these pairs depend on the point and c[0]
        // but not on the parameters' values. Entry k - 1 belongs to c[k].
        pairs[0] = {x, -y};
        pairs[1] = {y, x};
        pairs[2] = {-2.0 * X, x * y};
        pairs[3] = {x * y, -2.0 * Y};
        pairs[4] = {Y, 0.0};
        pairs[5] = {0.0, X};
        pairs[6] = {x * Y, 0.0};
        pairs[7] = {0.0, y * X};
        pairs[8] = {y * X, 0.0};
        pairs[9] = {0.0, x * Y};
        pairs[10] = {X * Y, 0.0};
        pairs[11] = {0.0, X * Y};
    }
}

void transformAdditionalDerivatives(vector2<double>* pairs, int count, const double* M) {
    for (int k = 0; k < count; ++k) {
        // Copied first because both new components need both old ones.
        const vector2<double> v = pairs[k];
        pairs[k] = {M[0] * v.x + M[1] * v.y, M[2] * v.x + M[3] * v.y};
    }
}
