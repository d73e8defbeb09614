// The test program's entry. Idle OpenMP workers sleep instead of spinning, as in the programs and benchmarks:
// on a machine shared with other work a spinning team holds every short parallel region up on a preempted
// worker. The runtime reads the policy when it loads, so the program starts itself again with it unless the
// caller chose one.

#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
