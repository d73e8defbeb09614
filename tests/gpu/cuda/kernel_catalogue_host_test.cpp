// The CUDA kernel registry: its rows against the module table's facts and, where nvcc built the modules,
// against the kernels that the modules' PTX defines, demangled by c++filt.

#include "gpu/cuda/kernel_catalogue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using cuda::kernelModule;
using cuda::kernelModules;

// Totals over the whole registry, so a kernel or variable that is lost, doubled or moved to
// another module changes at least one figure. Whoever adds a row has to update the counts here.
TEST(CudaKernelCatalogueTest, ModulesHoldEveryKernelOnceWithTheirVariables) {
    const auto& modules = kernelModules();
    ASSERT_EQ(modules.size(), 65u);
    std::set<std::string> names;
    size_t kernels = 0, single = 0, withoutVariables = 0, variables = 0;
    std::set<std::string> variableNames;
    for (const auto& m : modules) {
        // Modules are numbered from 1 in the order of the table. The position comes from the
        // element's address, so the loop variable has to be a reference; a copy would have an
        // unrelated address.
        EXPECT_EQ(m.number, int32_t(&m - modules.data()) + 1);
        EXPECT_GE(m.kernels.size(), 1u) << m.number;
        EXPECT_LE(m.kernels.size(), 73u) << m.number;
        kernels += m.kernels.size();
        // The comparison adds 1 when it is true, and so does the test for modules without
        // variables.
        single += m.kernels.size() == 1;
        withoutVariables += m.variables.empty();
        variables += m.variables.size();
        for (const auto& v : m.variables) variableNames.insert(v.name);
        // One set serves all modules, so a kernel name is unique across the registry and not
        // merely within its module.
        for (const auto& k : m.kernels) EXPECT_TRUE(names.insert(k).second) << "registered twice: " << k;
    }
    EXPECT_EQ(kernels, 331u);
    EXPECT_EQ(single, 31u);
    // 14 modules register the 18 variables.
    EXPECT_EQ(withoutVariables, 51u);
    EXPECT_EQ(variables, 18u);
    // 18 variables share 12 names, so a name alone does not identify a variable; a lookup needs
    // the module as well.
    EXPECT_EQ(variableNames.size(), 12u);
    EXPECT_EQ(kernelModule(43).variables.size(), 4u);
    EXPECT_EQ(kernelModule(54).variables.size(), 2u);
    // Module 64 is the largest; the LUT copies of modules 7 to 9 and 11 to 15 are equal in size.
    EXPECT_EQ(kernelModule(64).kernels.size(), 73u);
    // 48 bytes are the twelve 32-bit integers whose values are checked further down for modules 7
    // and 13.
    for (int m : {7, 8, 9, 11, 12, 13, 14, 15}) EXPECT_EQ(kernelModule(m).variables.at(0).bytes, 48u) << m;
}

// Names must match character for character what c++filt prints, since the built modules are
// compared by that text: const follows the type, and unsigned template arguments end in u.
// Template instances start with their return type, while plain functions such as transpose do not,
// because only the former have it in their mangled name.
TEST(CudaKernelCatalogueTest, DeviceNamesReadAsTheDemanglerPrintsThem) {
    struct Case {
        int32_t module;
        int32_t index;
        std::string name;
    };
    const std::vector<Case> cases = {
        {59, 0, "transpose(unsigned int const*, int, unsigned int*, int, int, int, int)"},
        {63, 7,
         "void gpu::convert_single2gray<float, float>(float const*, long, float*, long, unsigned long, unsigned long, "
         "int, int)"},
        {63, 6, "void gpu::convert_rgb2gray<signed char, float>(signed char const*, int, float*, int, int, int, int, "
                "int, int, int)"},
        {64, 7, "void gpu::linearColumnFilter<float, 32>(float const*, int, float*, int, int, int, float*, int)"},
        {64, 70, "void gpu::linearRowFilter<float, 1>(float const*, int, float*, int, int, int, float*, int)"},
        {65, 3, "void cuda::fill_memory<unsigned char>(unsigned char*, unsigned char, int, int)"},
        {45, 0,
         "void gpu::matchTiledUnrolledCached<gpu::HammingDist<int>, 16, 128>(int const*, int, int const*, int, int, "
         "int*, float, int, int*, int*, int, int)"},
        {46, 0,
         "cuda::cameraUnproject(float const*, float*, cuda::CalibrationCu, cuda::RollingShutterCu, cuda::Matrix3x3f, "
         "cuda::Matrix3x3f, cuda::CameraExteriorTransformCu, int, int)"},
        {31, 1,
         "void cuda::pm_estimate_cost_per_neighb<float, 2u, 8u>(float*, uchar3*, float*, float const*, float const*, "
         "PinholeCamera, unsigned int, float const*, unsigned int, float, PinholeCamera, unsigned int, unsigned int, "
         "unsigned long, unsigned long const*, unsigned char const*, float const*, float3 const*, float*, "
         "unsigned int, unsigned int, unsigned int, unsigned int)"},
        {38, 1,
         "void cuda::pm_undistort_image<unsigned int, float>(unsigned int const*, unsigned char const*, float*, "
         "unsigned char*, float const*, cuda::CalibrationCu, float const*, cuda::RollingShutterCu, cuda::Matrix3x3f, "
         "cuda::CalibrationCu, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, "
         "unsigned char, unsigned char, unsigned int)"},
        {9, 0,
         "cuda::ooc_update_p(unsigned int const*, unsigned char const*, unsigned char const*, unsigned char const*, "
         "float const*, float const*, __half*, __half const*, __half const*, __half*, unsigned int, float, float, "
         "float, float, int, unsigned int)"},
        {1, 0, "void cuda::calcDZNCC<float, 3>(float const*, float const*, unsigned char const*, float const*, "
               "float const*, float const*, float const*, float*, float*, int, int, int)"},
    };
    // The index counts from 0 in the order in which the module lists its kernels, so reordering a
    // row changes which kernel an existing pair means.
    for (const Case& c : cases) EXPECT_EQ(cuda::kernelName({c.module, c.index}), c.name);
    // Module 64 has 73 kernels, so 72 is its last index. Module numbers start at 1, which puts 0
    // and 66 just outside the table.
    EXPECT_THROW(cuda::kernelName({64, 73}), std::out_of_range);
    EXPECT_THROW(kernelModule(0), std::out_of_range);
    EXPECT_THROW(kernelModule(66), std::out_of_range);
}

// Only the patch-match kernels carry launch bounds (one-dimensional blocks of at most 128 threads, one
// resident block per multiprocessor); their neighbours in the depth modules, the bilateral filter and the
// undistortion, carry none, and neither does any other module.
TEST(CudaKernelCatalogueTest, OnlyThePatchMatchKernelsCarryLaunchBounds) {
    // The default value means that a kernel declares no bounds, and present() is false for it.
    const cuda::LaunchBounds patchMatch{128, 1}, none{};
    size_t bounded = 0;
    for (const auto& m : kernelModules()) {
        // Bounds and names are parallel lists in which entry i of one belongs to entry i of the
        // other. Unequal lengths end the test before the loop could read past the shorter one.
        ASSERT_EQ(m.launchBounds.size(), m.kernels.size()) << m.number;
        for (size_t i = 0; i < m.kernels.size(); ++i) {
            // The rule by module number: 31 to 37 are bounded in full, without exception for
            // single kernels.
            const bool expected = m.number >= 31 && m.number <= 37;
            EXPECT_EQ(m.launchBounds[i], expected ? patchMatch : none) << m.kernels[i];
            // The same rule reached through the name. Modules 30 and 38 have to be left out
            // because a kernel there can bear the prefix and still have no bounds, as
            // pm_undistort_image in module 38 does.
            EXPECT_EQ(m.launchBounds[i].present(), m.kernels[i].find("cuda::pm_") != std::string::npos &&
                                                       m.number != 30 && m.number != 38)
                << m.kernels[i];
            bounded += m.launchBounds[i].present();
        }
    }
    // Guards against both checks passing on an empty or shortened table.
    EXPECT_EQ(bounded, 28u);
    EXPECT_EQ(cuda::kernelLaunchBounds({31, 10}), patchMatch);  // pm_rotate_normals, after the cost instances
    EXPECT_FALSE(cuda::kernelLaunchBounds({30, 0}).present());
    EXPECT_FALSE(cuda::kernelLaunchBounds({38, 3}).present());
    EXPECT_FALSE(cuda::kernelLaunchBounds({64, 0}).present());
    // Module 31 has eleven kernels, so index 10 is the last and 11 must throw, just as a module
    // number beyond the table does.
    EXPECT_THROW(cuda::kernelLaunchBounds({31, 11}), std::out_of_range);
    EXPECT_THROW(cuda::kernelLaunchBounds({66, 0}), std::out_of_range);
}

// The PTX entry names of a module, demangled by the system's c++filt, and in the same order the launch
// bounds each entry declares between its parameter list and its body (".maxntid x, y, z", ".minnctapersm n").
std::vector<std::string> demangledEntries(const std::string& ptxPath, std::string& header,
                                          std::vector<cuda::LaunchBounds>& bounds) {
    // Failures in this function are reported without ending it, since gtest's fatal assertions
    // need a function that returns nothing. A file that did not open yields no lines and so an
    // empty list.
    std::ifstream in(ptxPath);
    EXPECT_TRUE(in) << ptxPath;
    std::string line;
    std::ostringstream mangled;
    // True from an entry's line up to the line with its opening brace. Directives are read only in
    // that stretch, so nothing inside a kernel's body can be taken for a bound.
    bool inHead = false;
    while (std::getline(in, line)) {
        if (line.rfind(".target", 0) == 0 || line.rfind(".address_size", 0) == 0) header += line + "\n";
        if (inHead) {
            unsigned x = 0, y = 0, z = 0, blocks = 0;
            // All three numbers must be read for a match. The leading space in the pattern skips
            // the indentation, tabs included.
            if (std::sscanf(line.c_str(), " .maxntid %u, %u, %u", &x, &y, &z) == 3) {
                EXPECT_TRUE(y == 1 && z == 1) << "a bounded block of more than one dimension: " << line;
                // back() is the entry whose head is being read: an element is appended before
                // inHead is set, so the list cannot be empty here.
                bounds.back().maxThreadsPerBlock = x;
            } else if (std::sscanf(line.c_str(), " .minnctapersm %u", &blocks) == 1) {
                bounds.back().minBlocksPerMultiprocessor = blocks;
            } else if (line.find('{') != std::string::npos) {
                inHead = false;
            }
        }
        // The search follows the head's handling, so the entry's own line is not examined for
        // directives.
        const size_t at = line.find(".entry ");
        if (at == std::string::npos) continue;
        // 7 is the length of ".entry " with its space. The name runs from there to the bracket:
        // ".visible .entry _Z1fv(" gives "_Z1fv". Without a bracket the rest of the line is taken.
        const size_t start = at + 7;
        mangled << line.substr(start, line.find('(', start) - start) << "\n";
        // Appended for each entry, bounded or not, so the list stays in step with the names; an
        // entry without directives keeps the default.
        bounds.emplace_back();
        inHead = true;
    }
    // The names go to c++filt through a file on its standard input, so their number is not limited
    // by the length of a command line. The process id keeps parallel runs apart.
    const std::string list = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ptx_entries_" + std::to_string(getpid());
    std::ofstream(list) << mangled.str();
    std::vector<std::string> names;
    FILE* pipe = popen(("c++filt < '" + list + "'").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    // The pipe is tested again because the check above does not stop the function. A name must fit
    // in 4095 characters, or fgets would return it in two pieces that count as two names.
    while (pipe && fgets(buffer, sizeof buffer, pipe)) {
        std::string name(buffer);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    if (pipe) {
        // Waits for the command and takes its exit status, so a c++filt that is absent or fails is
        // reported here and not just as a wrong list.
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::remove(list.c_str());
    return names;
}

// Reads the PTX of the three modules that the build compiles and compares both the kernels and
// their bounds with the registry, in whatever order the PTX has them.
TEST(CudaKernelCatalogueTest, BuiltModulesDefineExactlyTheirRowsKernels) {
#ifndef CORVANTIS_CUDA_PTX_DIR
    // A skipped test stays visible in the results, where an empty one would count as passed.
    GTEST_SKIP() << "no CUDA toolkit (nvcc) was found when the build was configured: no CUDA module was compiled";
#else
    // The file's name without its ending, and the number of the registry's module that it must
    // match.
    const std::map<std::string, int32_t> built = {{"gray_conversion", 63}, {"image_filters", 64}, {"fill_memory", 65}};
    for (const auto& [file, number] : built) {
        std::string header;
        std::vector<cuda::LaunchBounds> bounds;
        std::vector<std::string> entries = demangledEntries(std::string(CORVANTIS_CUDA_PTX_DIR) + "/" + file + ".ptx",
                                                            header, bounds);
        const cuda::KernelModule& module = kernelModule(number);
        // c++filt prints one line for each line it reads, so equal lengths mean that names and
        // bounds still pair up by position.
        ASSERT_EQ(bounds.size(), entries.size()) << file;
        for (size_t i = 0; i < entries.size(); ++i) {
            // An entry that the registry does not know has no bounds to compare. It is passed over
            // here and makes the comparison of the sorted lists fail.
            const auto at = std::find(module.kernels.begin(), module.kernels.end(), entries[i]);
            if (at == module.kernels.end()) continue;
            const cuda::LaunchBounds& listed = module.launchBounds[size_t(at - module.kernels.begin())];
            EXPECT_EQ(bounds[i].maxThreadsPerBlock, listed.maxThreadsPerBlock) << entries[i];
            EXPECT_EQ(bounds[i].minBlocksPerMultiprocessor, listed.minBlocksPerMultiprocessor) << entries[i];
        }
        // A copy, because the registry's order gives the kernels their indices and must stay as it
        // is.
        std::vector<std::string> row = module.kernels;
        // Sorting separates the names from their bounds, so it has to come after the loop that
        // pairs them. Sorted lists are equal only if no kernel is absent, extra or repeated.
        std::sort(entries.begin(), entries.end());
        std::sort(row.begin(), row.end());
        EXPECT_EQ(entries, row) << file;
        // PTX for a virtual architecture, 64-bit addresses.
        EXPECT_NE(header.find(".target sm_"), std::string::npos) << header;
        EXPECT_NE(header.find(".address_size 64"), std::string::npos) << header;
    }
#endif
}

}  // namespace

namespace {

// Reads a variable's bytes as values of T. The copy avoids any demand on the alignment of the
// bytes. Their number must be a multiple of sizeof(T), since the vector is sized by the whole
// quotient while all the bytes are copied.
template <class T>
std::vector<T> valuesOf(const cuda::DeviceVariable& variable) {
    std::vector<T> values(variable.contents.size() / sizeof(T));
    std::memcpy(values.data(), variable.contents.data(), variable.contents.size());
    return values;
}

// Finds a variable by module and name and returns the registry's own entry. An unknown name throws
// and so ends the test with that name in the message.
const cuda::DeviceVariable& variable(int32_t module, const std::string& name) {
    for (const auto& v : kernelModule(module).variables)
        if (v.name == name) return v;
    throw std::out_of_range(name);
}

// The script computes each window from its size and sigma, and the registry's table must agree to
// within one float step.
TEST(CudaKernelCatalogueTest, GaussianTablesEqualNumpysNormalisedWindows) {
    struct Case {
        int32_t module;
        std::string name;
        int n;
        double sigma;
    };
    const std::vector<Case> cases = {{1, "cuda::gaussian_kernel_7x7", 7, 1.715},
                                     {54, "cuda::gaussian_kernel_11x11_sigma_3_0", 11, 3.0},
                                     {54, "cuda::gaussian_kernel_5x5_sigma_1_0", 5, 1.0},
                                     {55, "cuda::gaussian_kernel", 5, 1.225}};
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/cuda_gaussian_" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    std::ofstream jobs(folder + "/jobs");
    for (size_t k = 0; k < cases.size(); ++k) {
        std::filesystem::create_directories(folder + "/job" + std::to_string(k));
        // The form of a batch job: the operation, its directory, then the parameters, as in
        // "gaussian job0 7 1.715".
        jobs << "gaussian job" << k << " " << cases[k].n << " " << cases[k].sigma << "\n";
    }
    // The stream stays in scope, so without this the last lines could still be in its buffer when
    // the script reads the file.
    jobs.close();
    const std::string command = std::string(CORVANTIS_PYTHON) + " " CORVANTIS_CUDA_TEST_SOURCE_DIR
                                "/cuda_reference.py batch " + folder;
    // A fatal failure returns before the folder is removed, so the job files remain for
    // inspection.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const auto table = valuesOf<float>(variable(c.module, c.name));
        // The table is a full square, 49 values for a window of 7. The size is settled first
        // because the expected vector is sized from the table.
        ASSERT_EQ(table.size(), size_t(c.n * c.n)) << c.name;
        std::ifstream in(folder + "/job" + std::to_string(k) + "/expected", std::ios::binary);
        std::vector<float> expected(table.size());
        in.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 4));
        // read sets the fail state when the file is shorter than asked for, so zeros left in the
        // vector are not taken for expected values.
        ASSERT_TRUE(in);
        // The tolerance is the distance from the expected value to the next float above it. The
        // values are below 1, so stepping towards 1 goes upwards.
        for (size_t i = 0; i < table.size(); ++i)
            EXPECT_LE(std::fabs(table[i] - expected[i]), std::nextafter(expected[i], 1.0f) - expected[i])
                << c.name << " " << i;
    }
    std::filesystem::remove_all(folder);
}

// The pairs are checked by rules that together admit exactly one set, the small tables by their
// values.
TEST(CudaKernelCatalogueTest, DescriptorPairsAndLookupTablesHoldTheirContents) {
    // 1008 integers are 504 pairs, of which 498 are used and the last six are zero.
    const auto flat = valuesOf<int32_t>(variable(43, "gpu::mldb_pairs"));
    ASSERT_EQ(flat.size(), 1008u);
    const std::vector<int32_t> start = {0, 3, 0, 6, 0, 9, 0, 12, 3, 6};
    EXPECT_EQ(std::vector<int32_t>(flat.begin(), flat.begin() + 10), start);
    // The first level's channel-1 group follows its ten channel-0 pairs.
    EXPECT_EQ(flat[20], 1);
    EXPECT_EQ(flat[21], 4);
    std::set<std::pair<int32_t, int32_t>> distinct;
    // Maps a cell to its level, with 5, 9 and 16 cells. Dividing a pair's number by 3 gives the
    // cell and the remainder the channel: 7 is channel 1 of cell 2.
    const int32_t levelOf[30] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    for (size_t p = 0; p < 498; ++p) {
        const int32_t a = flat[2 * p], b = flat[2 * p + 1];
        EXPECT_LT(a, b);
        EXPECT_EQ(a % 3, b % 3);
        EXPECT_EQ(levelOf[a / 3], levelOf[b / 3]);
        distinct.insert({a, b});
    }
    // Cells pair up within a level and a channel: 10 + 36 + 120 = 166 pairs, times three channels
    // is 498. As each pair is ordered and obeys these rules, 498 distinct ones are all there can
    // be.
    EXPECT_EQ(distinct.size(), 498u);
    EXPECT_EQ(std::vector<int32_t>(flat.begin() + 996, flat.end()), std::vector<int32_t>(12, 0));

    // The two tables hold different sequences, so a module that was given the other one's contents
    // would be noticed here.
    EXPECT_EQ(valuesOf<int32_t>(variable(7, "cuda::LUTfromTheDeepMorton")),
              (std::vector<int32_t>{0, 1, 2, 3, 0, 4, 1, 5, 0, 4, 2, 6}));
    EXPECT_EQ(valuesOf<int32_t>(variable(13, "cuda::LUTfromTheDeep")),
              (std::vector<int32_t>{0, 4, 2, 6, 0, 4, 1, 5, 0, 2, 1, 3}));
    // 4 / 32 is 0.125, which a float holds exactly, so plain equality is enough.
    EXPECT_EQ(valuesOf<float>(variable(2, "cuda::derivative_kernel"))[8], 4.0f / 32.0f);
    EXPECT_EQ(valuesOf<int32_t>(variable(6, "cuda::WSIZE2")), std::vector<int32_t>{3});
    // The declared size and the stored contents are separate fields. Their agreement here lets the
    // size checks above speak for the contents as well.
    for (const auto& m : kernelModules())
        for (const auto& v : m.variables) EXPECT_EQ(v.contents.size(), v.bytes) << v.name;
}

}  // namespace
