/*
 * Supplies a fixed satellite camera model and a bridge to the gdaltransform command, which serves
 * as an independent reference for projections. The bridge writes points to a temporary file, runs
 * the command on it and parses the printed numbers into one flat list, so point k starts at index
 * 3 * k.
 */
#pragma once

#include "camera/rpc_model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace camera_test {

// A satellite model with the numbers of the fixture tests/data/camera/satellite_rpc.xml: a 10000 x 8000 image
// over about 0.16 x 0.1 degrees near (30.5, 50.2) with mild non-linear terms.
inline RPCModel satelliteModel() {
    const double lineNum[20] = {0.0031, -0.012, -1.05, 0.021, 0.0012, -2e-5, 3e-5, 1.5e-4, -4e-4, 1e-6,
                                2e-6,   1e-6,   -3e-6, 1e-7,  2e-6,   -1e-6, 1e-7, 2e-7,   -1e-7, 1e-8};
    const double lineDen[20] = {1, 3e-4, -2e-4, 1e-4, 1e-5, -2e-6, 1e-6, 2e-5, -1e-5, 1e-7,
                                0, 0,    0,     0,    0,    0,     0,    0,    0,     0};
    const double sampNum[20] = {-0.0021, 1.03, 0.011, -0.033, -0.0009, 3e-5, -1e-5, 2e-4, 1e-4, -2e-6,
                                1e-6,    -1e-6, 2e-6, 0,      1e-6,    0,    0,     1e-7, 0,    0};
    const double sampDen[20] = {1, -1e-4, 2e-4, 5e-5, -1e-5, 0, 2e-6, 1e-5, 3e-5, 0,
                                0, 0,     0,    0,    0,     0, 0,    0,    0,    0};
    RPCModel m;
    // At the object offset only the constant terms count: x is 5000 - 5000 * 0.0021 = 4989.5 and y
    // is 4000 + 4000 * 0.0031 = 4012.4.
    m.setImageOffset({5000.0, 4000.0});
    m.setImageScale({5000.0, 4000.0});
    m.setObjectOffset({30.5, 50.2, 200.0});
    m.setObjectScale({0.08, 0.05, 500.0});
    RationalFunction block;
    makeRational(block, lineNum, lineDen);
    m.setLineCoefficients(block);
    makeRational(block, sampNum, sampDen);
    m.setSampleCoefficients(block);
    return m;
}

// Reads the numbers gdaltransform prints, three per line.
inline std::vector<double> gdalTransform(const std::string& options, const std::string& dataset,
                                         const std::vector<vector3<double>>& input) {
    using namespace testing_support;
    TempDir dir;
    std::ostringstream text;
    // 17 digits carry a double through text unchanged. The default of 6 would turn 30.5012345 into
    // 30.5012, an error of about two pixels.
    text.precision(17);
    for (const vector3<double>& p : input) text << p.x << ' ' << p.y << ' ' << p.z << '\n';
    writeFileBytes(dir.file("in.txt"), text.str());
    // Error output is merged in so that a failure message can show it.
    const CommandResult r =
        runCommand("gdaltransform " + options + " '" + dataset + "' < '" + dir.file("in.txt") + "' 2>&1");
    // This does not stop the function. Parsing ends at the first word that is not a number, so
    // callers must check the size of the result before indexing.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::istringstream in(r.output);
    std::vector<double> out;
    double v;
    while (in >> v) out.push_back(v);
    return out;
}

}  // namespace camera_test
