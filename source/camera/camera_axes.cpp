/*
 * Packs the signed axes forward, up and right into one integer and unpacks them again; the text
 * and matrix forms are built on that pair. decodeAxes undoes the arithmetic of encodeAxes, so the
 * two must change together. parseAxes and axesToMatrix also refuse left-handed triples.
 */
#include "camera/camera_axes.h"

#include "core/exceptions.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

int sign(int v) { return v < 0 ? -1 : 1; }

// The parity of the permutation of (|a|, |b|, |c|), which must be 1, 2, 3 in some order.
bool oddPermutation(int a, int b, int c) {
    int inversions = (a > b) + (a > c) + (b > c);
    return inversions % 2 == 1;
}

}  // namespace

bool axesIsLeftHanded(int a, int b, int c) {
    const int negatives = (a < 0) + (b < 0) + (c < 0);
    // A minus sign and an odd order each flip the determinant. (-3, 2, 1) has one minus and 3
    // inversions, so the sum is 2 and it is right-handed.
    return (negatives + oddPermutation(std::abs(a), std::abs(b), std::abs(c))) % 2 == 1;
}

bool encodeAxes(int a, int b, int c, int& code) {
    const auto valid = [](int v) { return v >= -3 && v <= 3; };
    if (!valid(a) || !valid(b) || !valid(c)) return false;
    const int given = (a != 0) + (b != 0) + (c != 0);
    if (given < 2) return false;
    if (given == 2) {
        int* missing = a == 0 ? &a : b == 0 ? &b : &c;
        // The magnitudes 1, 2 and 3 add up to 6. Axes 1 and 1 would leave 4 and fail here; 2 and 2
        // leave 2 and fail at e == d.
        const int magnitude = 6 - std::abs(a) - std::abs(b) - std::abs(c);
        if (magnitude < 1 || magnitude > 3) return false;
        *missing = magnitude;
        if (axesIsLeftHanded(a, b, c)) *missing = -magnitude;
    }
    const int e = std::abs(a), d = std::abs(b);
    if (e == d || e + d + std::abs(c) != 6) return false;
    // The weights are 1 for e - 1, 3 for a's sign, 6 for d's place among the two axes left, 12 and
    // 24 for the signs of b and c. (-3, 2, 1) gives 3 + 12 - 0 - 7 + 3 = 11.
    code = e + 6 * d - 6 * (e < d) - 7 + 3 * (a < 0) + 12 * (b < 0) + 24 * (c < 0);
    return true;
}

void decodeAxes(int code, int& a, int& b, int& c) {
    if (code < 0) {
        a = 3;
        b = -2;
        c = 1;
        return;
    }
    const int e = code % 3 + 1;
    int d = (code / 6) % 2 == 1 ? 2 : 1;
    // The digit skips e, so with e = 1 the values 0 and 1 mean 2 and 3.
    if (d >= e) d = (code / 6) % 2 + 2;
    a = (code / 3) % 2 == 1 ? -e : e;
    b = (code / 12) % 2 == 1 ? -d : d;
    const int f = 6 - e - d;
    c = (code / 24) % 2 == 1 ? -f : f;
}

bool parseAxes(const std::string& text, int& code) {
    int axis[3] = {0, 0, 0};  // forward, up, right
    std::size_t i = 0;
    while (i < text.size()) {
        const char letter = text[i];
        if (letter != 'X' && letter != 'Y' && letter != 'Z') return false;
        const int value = letter - 'X' + 1;
        std::size_t end = ++i;
        while (end < text.size() && std::islower(static_cast<unsigned char>(text[end]))) ++end;
        const std::string word = text.substr(i, end - i);
        i = end;
        if (word == "forward") axis[0] = value;
        if (word == "backward") axis[0] = -value;
        if (word == "up") axis[1] = value;
        if (word == "down") axis[1] = -value;
        if (word == "right") axis[2] = value;
        if (word == "left") axis[2] = -value;
    }
    int result;
    if (!encodeAxes(axis[0], axis[1], axis[2], result)) return false;
    // encodeAxes completes its own copies, so axis may still hold a 0; decoding gives the full
    // triple.
    int a, b, c;
    decodeAxes(result, a, b, c);
    if (axesIsLeftHanded(a, b, c)) return false;
    code = result;
    return true;
}

std::string axesToString(int code) {
    int a, b, c;
    decodeAxes(code, a, b, c);
    const char letters[3] = {'X', 'Y', 'Z'};
    std::string text(1, letters[std::abs(a) - 1]);
    text += a > 0 ? "forward" : "backward";
    text += letters[std::abs(b) - 1];
    text += b > 0 ? "up" : "down";
    return text;
}

matrix3x3<double> axesToMatrix(int code) {
    int a, b, c;
    decodeAxes(code, a, b, c);
    matrix3x3<double> M;
    // Columns are camera x, y and z; y points down, hence the minus. Code 11 gives the diagonal
    // (1, -1, -1).
    M(std::abs(c) - 1, 0) = sign(c);
    M(std::abs(b) - 1, 1) = -sign(b);
    M(std::abs(a) - 1, 2) = sign(a);
    const double det = M(0, 0) * (M(1, 1) * M(2, 2) - M(1, 2) * M(2, 1)) -
                       M(0, 1) * (M(1, 0) * M(2, 2) - M(1, 2) * M(2, 0)) +
                       M(0, 2) * (M(1, 0) * M(2, 1) - M(1, 1) * M(2, 0));
    if (std::abs(det - 1.0) >= 0.1) throwAssertionError("axes matrix determinant", __LINE__, det);
    return M;
}
