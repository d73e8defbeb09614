// The smallest program: building its SPIR form tells whether a driver really accepts SPIR binaries.
__kernel void test() {}
