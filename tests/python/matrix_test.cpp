// The Matrix class: against numpy for the numerical operations, and the exact forms of its representation,
// element access, resizing, transforms and errors.

#include "python_test_support.h"

#include <gtest/gtest.h>

// The generator has a fixed seed, so each run sees the same matrices. A failed check adds its name
// to a list instead of stopping, so one run reports all the failures. Iterating over a Matrix
// yields its elements row by row in one flat sequence, which is why the results are reshaped
// before numpy compares them.
TEST(Matrix, DeterminantInverseAndSvdAgreeWithNumpy) {
    // Random matrices of every supported size; svd also on non-square shapes.
    const std::string result = pyEval(R"(
import numpy as np
import Corvantis as C
rng = np.random.default_rng(7)
failures = []
def check(name, ok):
    if not ok:
        failures.append(name)
for trial in range(20):
    for n in (1, 2, 3, 4):
        a = rng.uniform(-3, 3, (n, n))
        m = C.Matrix(a.tolist())
        check('det %d' % n, np.isclose(m.det(), np.linalg.det(a)))
        inv = np.array(list(m.inv())).reshape(n, n)
        check('inv %d' % n, np.allclose(inv, np.linalg.inv(a)))
    for rows, cols in ((2, 2), (3, 3), (4, 4), (2, 4), (4, 2), (3, 1)):
        a = rng.uniform(-3, 3, (rows, cols))
        u, s, v = C.Matrix(a.tolist()).svd()
        U = np.array(list(u)).reshape(rows, rows)
        V = np.array(list(v)).reshape(cols, cols)
        S = np.zeros((rows, cols))
        S[:min(rows, cols), :min(rows, cols)] = np.diag(list(s)[:min(rows, cols)])
        check('svd %dx%d' % (rows, cols), len(s) == cols and np.allclose(U @ S @ V.T, a))
        check('svd values %dx%d' % (rows, cols),
              np.allclose(sorted(list(s)[:min(rows, cols)], reverse=True), np.linalg.svd(a, compute_uv=False)))
        check('svd orthogonal %dx%d' % (rows, cols), np.allclose(U.T @ U, np.eye(rows)) and np.allclose(V.T @ V, np.eye(cols)))
u, s, v = C.Matrix([[0, 2], [0, 0]]).svd()
check('svd (0 2; 0 0)', list(s) == [2.0, 0.0])
result = failures
)");
    // For a matrix of rows x cols, u is square with rows, v is square with cols, and s has cols
    // entries even when there are fewer rows. A 2x4 matrix gives four values, of which the first
    // two go on the diagonal of S, and U S V^T must give the matrix back. The values are sorted
    // before the comparison with numpy, so their order is not tested there.
    EXPECT_EQ(result, "[]");
}

// The results are collected in one list and compared as text, so the order of the append calls has
// to match the expected string. Elements are listed row by row: in [[1, 2], [3, 4]] the element
// m[1, 0] is the third one, 3.0.
TEST(Matrix, RepresentationAccessAndResizing) {
    const std::string result = pyEval(R"(
import Corvantis as C
out = []
out.append(repr(C.Matrix()))
out.append(repr(C.Matrix([[1, 1, 1]])))
out.append(repr(C.Matrix([[1, 0], [0, 1]])))
m = C.Matrix([[1, 2], [3, 4]])
out.append((list(m), len(m), m[1, 0], m.size))
m[0, 1] = 7
m[1, 1] = 9
out.append(list(m))
m.size = (1, 4)
out.append((list(m), m.size))
m.size = (3, 3)
out.append((list(m), m.size))
m.size = (-1, 5)
out.append((list(m), m.size))
e = C.Matrix([[], []])
out.append(e.size)
out.append((list(C.Matrix([[1, 2], [3, 4]]).t()), C.Matrix([[1, 2, 3]]).t().size))
out.append((list(C.Matrix([[1, 2], [3, 4]]).row(1)), list(C.Matrix([[1, 2], [3, 4]]).col(1))))
z = C.Matrix([[1, 2], [3, 4]])
z.zero()
out.append(list(z))
c = C.Matrix([[1, 2]]); d = c.copy(); d[0, 0] = 5
import copy
out.append((list(c), list(copy.copy(c)), list(copy.deepcopy(c))))
result = out
)");
    // Resizing keeps the flat sequence, not the positions. The elements 1, 7, 3, 9 stay in order
    // for 1x4, and 3x3 adds five zeros behind them, which moves 9 from row 1, column 1 to row 1,
    // column 0. A negative count becomes 0, so (-1, 5) gives the size (0, 5) without elements,
    // while two empty rows give (2, 0). Setting d[0, 0] leaves c at 1, 2, so a copy has elements
    // of its own.
    EXPECT_EQ(result,
              "['Matrix()', 'Matrix([[1.0, 1.0, 1.0]])', 'Matrix([[1.0, 0.0],\\n       [0.0, 1.0]])', "
              "([1.0, 2.0, 3.0, 4.0], 4, 3.0, (2, 2)), [1.0, 7.0, 3.0, 9.0], ([1.0, 7.0, 3.0, 9.0], (1, 4)), "
              "([1.0, 7.0, 3.0, 9.0, 0.0, 0.0, 0.0, 0.0, 0.0], (3, 3)), ([], (0, 5)), (2, 0), "
              "([1.0, 3.0, 2.0, 4.0], (3, 1)), ([3.0, 4.0], [2.0, 4.0]), [0.0, 0.0, 0.0, 0.0], "
              "([1.0, 2.0], [1.0, 2.0], [1.0, 2.0])]");
}

// mulp treats the vector as a point and mulv as a direction. With the translation (1, 2, 3), the
// vector (1, 1, 1) becomes (2, 3, 4) under mulp and stays (1, 1, 1) under mulv. Rotation takes a
// 3x3 matrix and extends it to 4x4 with the last row and column of the identity.
TEST(Matrix, TransformsAndArithmetic) {
    const std::string result = pyEval(R"(
import Corvantis as C
out = []
t = C.Matrix.Translation([1, 2, 3])
v = C.Vector([1, 1, 1])
out.append((list(t.translation()), list(t.mulp(v)), list(t.mulv(v))))
s = C.Matrix.Scale([2, 2, 2])
out.append((s.scale(), list(s.rotation())))
r = C.Matrix.Rotation(C.Matrix([[0, -1, 0], [1, 0, 0], [0, 0, 1]]))
out.append(list(r))
flat = C.Matrix([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0]])
out.append(list(flat.mulp(C.Vector([1, 2, 3]))))
out.append((C.Matrix.Diag([]).det(), list(C.Matrix.Diag((1, 2)))))
out.append(list(C.Matrix([[0, 0, 0]] * 3).inv()))
m = C.Matrix([[1, 2], [3, 4]])
out.append((list(2 * m) == list(m * 2), list(m * m), list(m + m), list(m - m), list(m * C.Vector([1, 1]))))
result = out
)");
    // The degenerate inputs have fixed results instead of errors. The matrix named flat has a last
    // row of zeros, so the divisor for the point would be 0, and mulp returns zeros. An empty Diag
    // has the determinant 0.0, and the 3x3 zero matrix inverts to zeros. For regular input, * is
    // the matrix product: the first element of m * m is 1*1 + 2*3 = 7. Scale by 2 leaves the
    // identity as its rotation, because the scale is divided out.
    EXPECT_EQ(result,
              "[([1.0, 2.0, 3.0], [2.0, 3.0, 4.0], [1.0, 1.0, 1.0]), "
              "(2.0, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]), "
              "[0.0, -1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0], "
              "[0.0, 0.0, 0.0], (0.0, [1.0, 0.0, 0.0, 2.0]), [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "
              "(True, [7.0, 10.0, 15.0, 22.0], [2.0, 4.0, 6.0, 8.0], [0.0, 0.0, 0.0, 0.0], [3.0, 7.0])]");
    // The 2x2 zero matrix behaves differently from the 3x3 one above: its inverse consists of
    // infinities or NaNs, and either is accepted.
    EXPECT_EQ(pyEval("import Corvantis as C, math\n"
                     "result = all(math.isinf(x) or math.isnan(x) for x in C.Matrix([[0, 0], [0, 0]]).inv())"),
              "True");
}

TEST(Matrix, Errors) {
    // A bad index in brackets is a TypeError even when it is merely out of range, as in m[1, 5],
    // while row(2) and col(-1) raise IndexError. Negative numbers do not count from the end.
    const struct {
        const char* code;
        // The texts are compared exactly, including the lower-case names that Rotation, Diag,
        // Scale and Translation use in their messages. For the 2x2 matrix m, mulp needs a vector
        // of length 1, one less than the row size, so length 2 fails; the * operator needs length
        // 2, so length 3 fails.
        const char* expected;
    } cases[] = {
        {"m[0]", "TypeError: expected tuple of indices"},
        {"m[0, 1, 2]", "TypeError: tuple must contain 2 indices"},
        {"m[1, 5]", "TypeError: invalid index"},
        {"m[0, 0] = 'x'", "TypeError: expected floating point value"},
        {"del m[0, 0]", "TypeError: expected floating point value"},
        {"m.row(2)", "IndexError: out of range index"},
        {"m.col(-1)", "IndexError: out of range index"},
        {"m.size = [1, 2]", "TypeError: expected a tuple value"},
        {"m.size = (1,)", "TypeError: tuple must contain 2 indices"},
        {"C.Matrix([[1, 2], [3]])", "TypeError: numeric sequences have different sizes"},
        {"C.Matrix([[1, 'a']])", "ValueError: value is not a number"},
        {"C.Matrix([[1, 2, 3]]).det()", "AttributeError: Matrix.det(): only square matrices up to 4x4 size are supported"},
        {"C.Matrix([[1] * 5] * 5).inv()", "AttributeError: Matrix.inv(): only square matrices up to 4x4 size are supported"},
        {"m.translation()", "AttributeError: Matrix.translation(): only 4x4 matrices are supported"},
        {"m.rotation()", "AttributeError: Matrix.rotation(): only 4x4 matrices are supported"},
        {"m.scale()", "AttributeError: Matrix.scale(): only 4x4 matrices are supported"},
        {"C.Matrix.Rotation(m)", "AttributeError: Matrix.rotation(): expected a 3x3 matrix as a parameter"},
        {"C.Matrix.Rotation([1])", "TypeError: rotation() argument 1 must be Corvantis.Matrix, not list"},
        {"C.Matrix.Diag()", "AttributeError: Matrix.diag(): expected a Vector object or list of floats as a parameter"},
        {"C.Matrix.Scale()", "AttributeError: Matrix.scale(): expected a Vector object or list of floats as a parameter"},
        {"C.Matrix.Translation()",
         "AttributeError: Matrix.translation(): expected a Vector object or list of floats as a parameter"},
        {"m.mulp(C.Vector([1, 2]))", "AttributeError: matrix * vector: vector length does not match matrix row size minus 1"},
        {"m.mulp([1])", "TypeError: mulp() argument 1 must be Corvantis.Vector, not list"},
        {"m * C.Vector([1, 2, 3])", "AttributeError: matrix * vector: vector length does not match matrix row size"},
        {"m * C.Matrix([[1, 2, 3]])", "AttributeError: invalid size of matrices"},
        {"m + C.Matrix([[1, 2, 3]])", "AttributeError: matrices have different dimensions"},
        {"m + 1", "AttributeError: invalid arguments"},
        {"m * 'x'", "TypeError: unsupported types"},
        {"m.row('a')", "TypeError: 'str' object cannot be interpreted as an integer"},
    };
    // The matrix m is built anew in front of each statement, so a case cannot see what an earlier
    // one did to it.
    for (const auto& c : cases)
        EXPECT_EQ(pyError(std::string("import Corvantis as C\nm = C.Matrix([[1, 2], [3, 4]])\n") + c.code), c.expected)
            << c.code;
}
