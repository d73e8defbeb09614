/*
 * Builds, on first use, an ordered table of CUDA modules, in which each entry holds its kernels'
 * full signature texts, their launch bounds and the initial bytes of its variables. Five functions
 * fill the table through one Builder and must run in module order, because a module's number is
 * its position counted from 1 and a kernel's index is the order in which it was added, counted
 * from 0. Parameter lists are written in shorthand: type letters are replaced first, then CAM,
 * then expandParameters spells out pointers, repeats and C++ type names. Lookups check the module
 * number and kernel index and throw std::out_of_range. Inserting or reordering a kernel therefore
 * changes what an existing KernelId refers to.
 */
#include "gpu/cuda/kernel_catalogue.h"

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace cuda {

namespace {

// Order matters: perType and the nested loops add one kernel per entry, so an entry's position
// becomes part of the kernel index. The names are already in C++ spelling because they go into the
// template argument text as they stand.
const std::vector<std::string> kFourTypes = {"float", "unsigned int", "unsigned short", "unsigned char"};
// Begins with the same four entries as kFourTypes and adds the signed types after them, so float
// to unsigned char keep offsets 0 to 3 in either list.
const std::vector<std::string> kSevenTypes = {"float", "unsigned int", "unsigned short", "unsigned char",
                                              "int",   "short",        "signed char"};
// A shorter list with its own offsets: unsigned short is at 1 here but at 2 in the longer lists.
const std::vector<std::string> kPatchMatchTypes = {"float", "unsigned short", "unsigned char"};

// The five by-value records that describe one camera to a kernel.
const char* const kCamera =
    "cuda::CalibrationCu, cuda::RollingShutterCu, cuda::Matrix3x3f, cuda::Matrix3x3f, cuda::CameraExteriorTransformCu";

// Strips spaces only; tabs and line breaks stay. Blank text has to return early, since substr
// would throw when given npos as its start.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Maps a shorthand type to its C++ spelling by matching the whole string. Anything else passes
// through unchanged, which is what lets substituted types such as "unsigned short" and record
// names such as PinholeCamera go through the same path.
std::string spelling(const std::string& word) {
    static const std::map<std::string, std::string> names = {
        {"int8", "signed char"},     {"uint8", "unsigned char"}, {"int16", "short"},
        {"uint16", "unsigned short"}, {"int32", "int"},          {"uint32", "unsigned int"},
        {"int64", "long"},           {"uint64", "unsigned long"}, {"half", "__half"}};
    const auto it = names.find(word);
    return it == names.end() ? word : it->second;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contained the search word
    // would not be expanded again. The search word must not be empty, or the loop would keep
    // matching and never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Substitutes the template's type words (whole words only) in a parameter list.
std::string substitute(const std::string& notation, const std::map<std::string, std::string>& types) {
    std::string out;
    std::istringstream items(notation);
    std::string item;
    bool first = true;
    // Splitting at commas works here because CAM is still one word; its expansion, which contains
    // commas, happens later in Builder::expand.
    while (std::getline(items, item, ',')) {
        std::istringstream words(trim(item));
        std::string word;
        std::string rebuilt;
        while (words >> word) {
            // Looks up each word separately, so with T = unsigned short the item "in T x2" becomes
            // "in unsigned short x2". The in/io prefix and the repeat count survive for
            // expandParameters, while the T inside a longer word is left alone.
            const auto it = types.find(word);
            if (!rebuilt.empty()) rebuilt += ' ';
            rebuilt += it == types.end() ? word : it->second;
        }
        out += (first ? "" : ", ") + rebuilt;
        first = false;
    }
    return out;
}

// Copies the values' memory as it lies, in the host's byte order and without padding between
// elements. T must be trivially copyable; the callers here pass int32_t and float.
template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Flattens the pairs into first, second, first, second and so on: 504 pairs of two 4-byte integers
// give the 4032 bytes declared for gpu::mldb_pairs.
std::vector<uint8_t> pairBytes() {
    std::vector<int32_t> flat;
    for (const auto& [first, second] : descriptorPairs()) {
        flat.push_back(first);
        flat.push_back(second);
    }
    return bytesOf(flat);
}

// The derivative kernel: three rows of five, each value divided by 32.
std::vector<float> derivativeKernel() {
    std::vector<float> values;
    // The left and right halves cancel, so the fifteen values sum to zero. Dividing by 32, a power
    // of two, is exact in float: -4 becomes -0.125.
    for (float v : {-1.f, -2.f, 0.f, 2.f, 1.f, -2.f, -4.f, 0.f, 4.f, 2.f, -1.f, -2.f, 0.f, 2.f, 1.f})
        values.push_back(v / 32.0f);
    return values;
}

// Each row holds the four octree child indices in which one bit is clear: bits 4, 2, 1 in the Morton order
// table, bits 1, 2, 4 in the other.
const std::vector<int32_t> kMortonLut = {0, 1, 2, 3, 0, 4, 1, 5, 0, 4, 2, 6};
// Not interchangeable with the table above: the rows come in the opposite order, and the set 0 to
// 3 is listed as 0, 2, 1, 3 instead of 0, 1, 2, 3.
const std::vector<int32_t> kOctreeLut = {0, 4, 2, 6, 0, 4, 1, 5, 0, 2, 1, 3};

// Appends modules, kernels and variables to a vector owned by the caller, which must outlive the
// Builder. Each call returns the Builder so that calls can be chained, and everything after
// module() applies to that module until the next module() call.
class Builder {
public:
    explicit Builder(std::vector<KernelModule>& modules) : modules_(modules) {}

    // Opens a new module and makes it the current one. It has to come before any kernel or
    // variable, because current() takes the last element of the vector without checking that there
    // is one.
    Builder& module(int32_t number, std::string source, std::string launchedBy) {
        // The number is written out at each call only to be checked against the position. With 15
        // modules present only 16 is accepted, which is what allows kernelModule to index with
        // number - 1.
        if (number != int32_t(modules_.size()) + 1) throw std::logic_error("CUDA modules out of order");
        KernelModule m;
        m.number = number;
        m.source = std::move(source);
        m.launchedBy = std::move(launchedBy);
        modules_.push_back(std::move(m));
        // Bounds do not carry over: a module that needs them must call bounded() itself, before
        // adding its kernels, as modules 31 to 37 do.
        bounds_ = {};
        return *this;
    }

    // The launch bounds of the current module's kernels from here on.
    Builder& bounded(uint32_t maxThreadsPerBlock, uint32_t minBlocksPerMultiprocessor) {
        // Kernels added earlier in the module keep the bounds they were stored with, since
        // kernel() and instance() copy the value at the time they run.
        bounds_ = {maxThreadsPerBlock, minBlocksPerMultiprocessor};
        return *this;
    }

    // A plain kernel.
    Builder& kernel(const std::string& name, const std::string& parameters) {
        // The name and its bounds are pushed together, so both vectors stay the same length and
        // one index serves both. A plain kernel has no return type in its text, whereas a template
        // instance starts with "void ", as in demangled C++ names.
        current().kernels.push_back(name + "(" + expand(parameters) + ")");
        current().launchBounds.push_back(bounds_);
        return *this;
    }

    // One template instance: its argument text and the types its parameter list names by letter.
    Builder& instance(const std::string& name, const std::string& arguments, const std::string& parameters,
                      const std::map<std::string, std::string>& types = {}) {
        // The type letters must be replaced before expansion, because expandParameters would pass
        // an unknown "T" through as a type name. For calcDZNCC with T = unsigned short, "in T x2"
        // ends up as "unsigned short const*, unsigned short const*".
        current().kernels.push_back("void " + name + "<" + arguments + ">(" +
                                    expand(substitute(parameters, types)) + ")");
        current().launchBounds.push_back(bounds_);
        return *this;
    }

    // One instance per pixel type, the type being the only template argument.
    Builder& perType(const std::string& name, const std::vector<std::string>& types, const std::string& parameters) {
        // Adds one kernel per type at consecutive indices in list order. Only the letter T is
        // replaced; a kernel with two type letters, such as pm_undistort_image, calls instance()
        // directly.
        for (const std::string& t : types) instance(name, t, parameters, {{"T", t}});
        return *this;
    }

    // The size is stated separately from the contents so that a table whose length changes is
    // caught. The check runs while the catalogue is being built, so a mismatch surfaces as
    // std::logic_error from the first lookup, whichever module was asked for.
    Builder& variable(const std::string& name, uint32_t bytes, MemorySpace space, std::vector<uint8_t> contents) {
        if (contents.size() != bytes) throw std::logic_error("Contents of " + name + " do not fill it");
        current().variables.push_back({name, bytes, space, std::move(contents)});
        return *this;
    }

private:
    // The reference is good only until the next module() call, which may reallocate the vector.
    KernelModule& current() { return modules_.back(); }
    static std::string expand(const std::string& parameters) {
        // CAM must be replaced before the list is split, because it stands for five
        // comma-separated parameters. For the same reason it cannot take a repeat: "CAM x2" would
        // double only the last of the five records, so a second camera is written as a second CAM.
        return expandParameters(replaceAll(parameters, "CAM", kCamera));
    }

    std::vector<KernelModule>& modules_;
    LaunchBounds bounds_;
};

void meshAndVolumeModules(Builder& b) {
    const char* const mesh = "mesh refinement";
    b.module(1, "image_zncc", mesh);
    // The outer loop runs over the second template argument, so indices 0 to 3 are the four types
    // with 3 and 4 to 7 the same types with 1. calcZNCC follows in the same pattern at 8 to 15,
    // which puts sumZNCC at 16.
    for (const char* c : {"3", "1"})
        for (const std::string& t : kFourTypes)
            b.instance("cuda::calcDZNCC", t + ", " + c, "in T x2, in uint8, in float x4, io float x2, int32 x3",
                       {{"T", t}});
    for (const char* c : {"3", "1"})
        for (const std::string& t : kFourTypes)
            b.instance("cuda::calcZNCC", t + ", " + c, "in T x2, in uint8, io float x4, int32 x3", {{"T", t}});
    b.kernel("cuda::sumZNCC", "in float x2, in uint8, io float x2, io uint32, int32 x3")
        .kernel("cuda::getVarianceMax", "in uint8, in float, io float, int32 x3")
        .kernel("cuda::normalizeDZNCCWeight", "in float, in uint8, io float, float, int32 x4")
        .variable("cuda::gaussian_kernel_7x7", 196, MemorySpace::Constant, bytesOf(gaussianTable(7, 1.715)));

    b.module(2, "photometric_gradient", mesh);
    for (const char* c : {"3", "1"})
        for (const std::string& t : kFourTypes)
            b.instance("cuda::photometricGradient", t + ", " + c,
                       "in float x2, in T, in float x2, io float x2, CAM, int32 x4, CAM, int32 x9, float, int32",
                       {{"T", t}});
    // Three rows of five floats: 15 x 4 = 60 bytes.
    b.variable("cuda::derivative_kernel", 60, MemorySpace::Constant, bytesOf(derivativeKernel()));

    b.module(3, "", mesh).kernel(
        "cuda::rasterizeTriangles",
        "in uint32, in float x2, io float, io uint32, io float x2, int32 x3, CAM, int32 x10, bool");
    b.module(4, "", mesh)
        .perType("cuda::simplifyCameraModel", kFourTypes,
                 "io T x2, cuda::CalibrationCu, in float, cuda::RollingShutterCu, cuda::Matrix3x3f x2, "
                 "cuda::CameraExteriorTransformCu, int32 x4, CAM, int32 x15");
    b.module(5, "", mesh)
        .kernel("cuda::subtract", "in float x2, io float, int32 x2")
        .kernel("cuda::add_pair_vertices_update", "in float, io float, int32 x2")
        .kernel("cuda::updateMesh", "in uint32, in float x4, in uint32, io float, int32 x7");
    b.module(6, "warp_image", mesh)
        .perType("cuda::warpImage", kFourTypes,
                 "io T, io float, io uint8, io T, in float x2, io float x2, in float x2, CAM, int32 x4, CAM, "
                 "int32 x15")
        .variable("cuda::WSIZE2", 4, MemorySpace::Global, bytesOf(std::vector<int32_t>{3}));

    const char* const outOfCore = "TGV volumetric engine, out-of-core solver";
    // Variables belong to a module, so the 12-entry table (48 bytes) is entered again for each
    // module that declares it, here 7, 8 and 9. A change to kMortonLut reaches all of them.
    b.module(7, "hist_init", outOfCore)
        .kernel("cuda::ooc_histogram_init",
                "io HistVoxel, in float, in uint8, uint32 x2, CAM, float x2, uint32 x2")
        .variable("cuda::LUTfromTheDeepMorton", 48, MemorySpace::Global, bytesOf(kMortonLut));
    b.module(8, "iters_update_u", outOfCore)
        .kernel("cuda::ooc_update_u",
                "in uint8 x2, in uint32, in uint8 x3, io float x2, in half, io half x2, in half, uint32, float x5, "
                "int32, uint32")
        .variable("cuda::LUTfromTheDeepMorton", 48, MemorySpace::Global, bytesOf(kMortonLut));
    b.module(9, "iters_update_p", outOfCore)
        .kernel("cuda::ooc_update_p",
                "in uint32, in uint8 x3, in float x2, io half, in half x2, io half, uint32, float x4, int32, uint32")
        .variable("cuda::LUTfromTheDeepMorton", 48, MemorySpace::Global, bytesOf(kMortonLut));
    b.module(10, "", outOfCore)
        .kernel("cuda::neighbours_binary_search", "in uint32, in uint8, io uint32, io uint8 x2, uint32 x2");

    const char* const octree = "TGV volumetric engine, in-memory octree solver";
    // The in-memory solver's modules, 11 to 15, use a different variable name and the other row
    // order, kOctreeLut.
    b.module(11, "calc_energy_l1", octree)
        .kernel("cuda::calc_energy_l1", "in OctreeVoxel, io float, uint32, float, uint32")
        .variable("cuda::LUTfromTheDeep", 48, MemorySpace::Global, bytesOf(kOctreeLut));
    b.module(12, "calc_energy_tv", octree)
        .kernel("cuda::calc_energy_tv", "in OctreeVoxel, io float, uint32 x2")
        .variable("cuda::LUTfromTheDeep", 48, MemorySpace::Global, bytesOf(kOctreeLut));
    b.module(13, "hist_init", octree)
        .kernel("cuda::add_camera_votes", "io OctreeVoxel, uint32 x2")
        .kernel("cuda::histogram_init",
                "io OctreeVoxel, in float, in uint8, uint32 x2, CAM, cuda::Matrix4x4f, float, uint32 x2")
        .variable("cuda::LUTfromTheDeep", 48, MemorySpace::Global, bytesOf(kOctreeLut));
    b.module(14, "update_p", octree)
        .kernel("cuda::update_p", "io OctreeVoxel, uint32, float x4, uint32")
        .variable("cuda::LUTfromTheDeep", 48, MemorySpace::Global, bytesOf(kOctreeLut));
    b.module(15, "update_u", octree)
        .kernel("cuda::update_u", "io OctreeVoxel, uint32, float x6, uint32")
        .variable("cuda::LUTfromTheDeep", 48, MemorySpace::Global, bytesOf(kOctreeLut));
}

void depthModules(Builder& b) {
    const char* const tgv = "patch-match depth estimation, TGV denoising of depth maps";
    const std::vector<std::pair<const char*, const char*>> primitives = {
        {"cuda::adjointEpsilon", "in float, io float, uint32 x3"},
        {"cuda::adjointGradient", "in float, io float, uint32 x3"},
        {"cuda::anorm", "in float, io float, uint32 x4, float"},
        {"cuda::dataEnergy", "in float x3, io float, uint32 x4, float"},
        {"cuda::dualEnergy", "in float x4, io float, uint32 x3"},
        {"cuda::epsilon", "in float, io float, uint32 x3"},
        {"cuda::gradient", "in float, io float, uint32 x3"},
        {"cuda::linearCombination", "in float x2, io float, uint32 x4, float x2"},
        {"cuda::linearCombinationInplace", "io float, in float, uint32 x4, float x2"},
        {"cuda::primalEnergy", "in float x2, io float, uint32 x3, float x2"},
        {"cuda::project", "io float, uint32 x4, float"},
        {"cuda::prox", "in float x2, io float, uint32 x4, float"},
        {"cuda::separatedPrimalEnergy", "in float x2, io float, uint32 x3, float x2"},
        {"cuda::sumOfMatrix", "in float, io float, uint32 x3"}};
    // The fourteen primitives take modules 16 to 29, one kernel each, so every one of them has
    // index 0. Adding or removing an entry shifts the count and makes module(30, ...) below throw.
    int32_t number = 16;
    for (const auto& [name, parameters] : primitives) b.module(number++, "", tgv).kernel(name, parameters);

    const char* const pm = "patch-match depth estimation";
    b.module(30, "", pm).perType("cuda::pm_bilateral_depth_map_filtering_r3", kPatchMatchTypes,
                                 "in float, in uchar3, in T, io float, io uchar3, uint32 x2, float x2, uint32");
    // bounded() stands before the loop so that the nine instances and the two plain kernels after
    // them all record 128 and 1.
    b.module(31, "", pm).bounded(128, 1);
    // Three types by three argument pairs, types outermost: float takes indices 0 to 2, unsigned
    // short 3 to 5 and unsigned char 6 to 8. The plain kernels follow at 9 and 10.
    for (const std::string& t : kPatchMatchTypes)
        for (const char* ab : {"3u, 2u", "2u, 8u", "3u, 8u"})
            b.instance("cuda::pm_estimate_cost_per_neighb", t + ", " + ab,
                       "io float, io uchar3, io float, in float x2, PinholeCamera, uint32, in T, uint32, float, "
                       "PinholeCamera, uint32 x2, uint64, in uint64, in uint8, in float, in float3, io float, "
                       "uint32 x4",
                       {{"T", t}});
    b.kernel("cuda::pm_avg_all_neighbs_costs", "PinholeCamera, uint32 x4, in float, io float, io uint8, uint32 x4")
        .kernel("cuda::pm_rotate_normals", "io float3, PinholeCamera");
    b.module(32, "", pm).bounded(128, 1)
        .kernel("cuda::pm_copy_inliers_masks_wrt_wta", "io uint8, uint32 x4, in uint8 x2, uint32 x4")
        .kernel("cuda::pm_choose_best_hypo_wta",
                "io float, io uchar3, io float, PinholeCamera, uint32 x3, in float, in float3, in float, io uint8, "
                "uint32 x4");
    b.module(33, "", pm).bounded(128, 1).kernel(
        "cuda::pm_coarse_to_precise",
        "io float, io uchar3, io float, PinholeCamera, uint32, io float, io float3, uint32");
    b.module(34, "", pm).bounded(128, 1)
        .kernel("cuda::pm_filtering_estimate_speckles_edges", "in float, io uint8, PinholeCamera, uint32 x2")
        .kernel("cuda::pm_filtering_normals",
                "in float, in uchar3, io uchar3, uint8, io uint8, PinholeCamera, uint32, io int32 x3, io float, "
                "io int32, uint32")
        .kernel("cuda::pm_filtering_clear_depth_map_wrt_filtered_mask",
                "io float, in uint8, PinholeCamera, uint32, io int32, uint32")
        .kernel("cuda::pm_filtering_check_neighbours",
                "in float, io uint8, PinholeCamera, uint32, float x2, io int32 x2, uint32")
        .kernel("cuda::pm_filtering_check_cost", "io float, in float, PinholeCamera, uint32, io int32 x2, uint32");
    b.module(35, "", pm).bounded(128, 1).perType("cuda::pm_propagation", kPatchMatchTypes,
                                 "io float, io uchar3, io float x3, PinholeCamera, cuda::Matrix3x3f, uint32, in T, "
                                 "uint32, float, io float, io float3, uint32 x3");
    b.module(36, "", pm).bounded(128, 1).perType("cuda::pm_refinement", kPatchMatchTypes,
                                 "io float, io uchar3, io float x3, PinholeCamera, uint32, float x2, in T, uint32, "
                                 "float, io float, io float3, uint32 x3");
    b.module(37, "", pm).bounded(128, 1).perType("cuda::pm_refinement_final", kPatchMatchTypes,
                                 "io float, io uchar3, io float, PinholeCamera, uint32, in T, uint32, float, "
                                 "io float, io float3, uint32");
    // Opening this module clears the 128 and 1 of the one before, so these instances carry default
    // bounds.
    b.module(38, "", pm);
    // Input and output types are paired explicitly because they differ in one case: unsigned int
    // input is written as float. T and U are replaced separately in the parameter list, and both
    // appear in the template arguments.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"float", "float"}, {"unsigned int", "float"}, {"unsigned short", "unsigned short"},
             {"unsigned char", "unsigned char"}})
        b.instance("cuda::pm_undistort_image", in + ", " + out,
                   "in T, in uint8, io U, io uint8, in float, cuda::CalibrationCu, in float, cuda::RollingShutterCu, "
                   "cuda::Matrix3x3f, cuda::CalibrationCu, uint32 x6, uint8 x2, uint32",
                   {{"T", in}, {"U", out}});

    const char* const voting = "GPU stereo matching wrappers, for patch-match depth estimation";
    b.module(39, "", voting)
        .kernel("cuda::addNeighborOcclusionVotes",
                "io int32, in float x2, in uint8, int32, in float x2, int32, cuda::CalibrationCu, cuda::Matrix4x4f, "
                "cuda::CalibrationCu, io int32 x2, uint32")
        .kernel("cuda::addNeighborVotes",
                "io int32, in float x2, in uint8, in float x2, int32, cuda::CalibrationCu, cuda::Matrix4x4f, int32, "
                "cuda::CalibrationCu, io int32 x7, uint32");
    b.module(40, "", voting)
        .kernel("cuda::estimateDepthMapSampleRadius",
                "in float, io float, uint32, cuda::CalibrationCu, cuda::Matrix4x4f, uint32");
    b.module(41, "", voting).kernel("cuda::filterBasedOnVoting", "io float, in int32, uint32 x2, io int32 x4, uint32");
}

void featureModules(Builder& b) {
    const char* const features = "feature detection and matching";
    b.module(42, "", features)
        .perType("gpu::log_sample_colors_device", kSevenTypes, "in float, int32, io T, in T, int32 x5")
        .kernel("gpu::log_locate_points_device",
                "in float x2, io KeyPoint, io uint32, uint32, int32 x2, uint64, float x2, int32, float x2, int32");
    // The declared sizes follow from 4-byte integers: the three subsets hold 5, 9 and 16 entries,
    // giving 20, 36 and 64 bytes. Those counts equal the three group sizes in descriptorPairs.
    b.module(43, "", features)
        .kernel("gpu::mldb_compare_values_device", "io float, io uint8, uint32")
        .kernel("gpu::mldb_extract_values_device", "io float, io KeyPoint, io gpu::OctavePtr, io float, uint32")
        .variable("gpu::mldb_pairs", 4032, MemorySpace::Constant, pairBytes())
        .variable("gpu::cells_subset_0", 20, MemorySpace::Constant, bytesOf(std::vector<int32_t>{0, 2, 4, 6, 8}))
        .variable("gpu::cells_subset_1", 36, MemorySpace::Constant,
                  bytesOf(std::vector<int32_t>{1, 3, 5, 9, 12, 15, 19, 21, 23}))
        .variable("gpu::cells_subset_2", 64, MemorySpace::Constant,
                  bytesOf(std::vector<int32_t>{0, 2, 4, 6, 7, 8, 10, 11, 13, 14, 16, 17, 18, 20, 22, 24}));
    b.module(44, "", features)
        .kernel("gpu::get_orientation_hist_device",
                "io float, io KeyPoint x2, io gpu::OctavePtr, io uint32, uint32 x2")
        .kernel("gpu::get_orientation_device", "io float, io KeyPoint, io gpu::OctavePtr, uint32");
    b.module(45, "", features);
    const char* const widths[] = {"128", "64", "32", "16"};
    // Types outermost, widths innermost: an instance's index is 4 x type + width position, so
    // unsigned short with "32" is 4 x 1 + 2 = 6. These twelve take indices 0 to 11.
    for (const char* t : {"int", "unsigned short", "unsigned char"})
        for (const char* w : widths)
            b.instance("gpu::matchTiledUnrolledCached", std::string("gpu::HammingDist<") + t + ">, 16, " + w,
                       "in T, int32, in T, int32 x2, io int32, float, int32, io int32 x2, int32 x2", {{"T", t}});
    const std::vector<std::pair<const char*, const char*>> distances = {
        {"gpu::HammingDist", "int"},  {"gpu::HammingDist", "unsigned short"}, {"gpu::HammingDist", "unsigned char"},
        {"gpu::L2Dist", "float"},     {"gpu::L1Dist", "float"},              {"gpu::L1Dist", "int"},
        {"gpu::L1Dist", "short"},     {"gpu::L1Dist", "unsigned short"},     {"gpu::L1Dist", "unsigned char"}};
    // Nine distance and type pairs by four widths take indices 12 to 47, which leaves 48 for
    // unpackKeypoints and 49 for padKeypoints. The width order is shared with the loop above, so
    // editing the array renumbers both groups.
    for (const auto& [distance, t] : distances)
        for (const char* w : widths)
            b.instance("gpu::matchUnrolledCached", std::string(distance) + "<" + t + ">, 16, " + w,
                       "in T, int32, in T, int32 x2, io int32, float, int32", {{"T", t}});
    b.kernel("gpu::unpackKeypoints", "in uint8, io float, int32 x2")
        .kernel("gpu::padKeypoints", "in uint8, int32, io uint8, int32 x2");

    b.module(46, "", "elevation models and raster transforms")
        .kernel("cuda::cameraUnproject", "in float, io float, CAM, int32 x2")
        .kernel("cuda::cameraProject", "in float, io float, CAM, int32 x2");
}

void stereoModules(Builder& b) {
    const char* const forDepth = "GPU stereo operations, for patch-match depth estimation";
    const char* const stereo = "hierarchical stereo matching, through the GPU stereo matching wrappers";
    b.module(47, "", forDepth).kernel("cuda::disp2depth", "io float, int32 x2, float3 x2, float, int32");
    b.module(48, "", forDepth)
        .kernel("cuda::disp2distance", "io float, int32 x2, cuda::CalibrationCu x2, cuda::Matrix4x4f x2, float3, int32");
    b.module(49, "", forDepth)
        .kernel("cuda::filterBorders",
                "io float, in uint8, int32 x8, float, cuda::CalibrationCu x2, cuda::Matrix3x3f, cuda::Matrix4x4f, "
                "bool, int32")
        .kernel("cuda::filterBordersFrame",
                "io float, in uint8, int32 x8, float, cuda::CalibrationCu, cuda::Matrix3x3f, cuda::Matrix4x4f, bool, "
                "int32");
    b.module(50, "", stereo)
        .perType("cuda::imageRectifyRollingShutter", kFourTypes,
                 "io T x2, io float, int32 x7, cuda::CalibrationCu, float3, cuda::Matrix3x3f, cuda::CalibrationCu, "
                 "in float, cuda::RollingShutterCu, cuda::Matrix3x3f, cuda::CameraExteriorTransformCu, bool, int32")
        .perType("cuda::imageRectify", kFourTypes,
                 "io T x2, int32 x5, cuda::CalibrationCu, cuda::Matrix3x3f, cuda::CalibrationCu, in float, "
                 "cuda::Matrix3x3f, cuda::CameraExteriorTransformCu, int32");
    b.module(51, "", forDepth)
        .kernel("cuda::warpDepthMapAnyToAny",
                "io float x2, io uint8 x2, int32 x2, cuda::CalibrationCu, int32 x2, cuda::CalibrationCu, "
                "cuda::Matrix4x4f, float, int32")
        .kernel("cuda::warpDepthMapFrameToFrame",
                "io float x2, io uint8 x2, int32 x2, cuda::Matrix3x3f, int32 x2, cuda::Matrix3x3f x2, float, int32");
    b.module(52, "", stereo)
        .perType("cuda::census_c3", kFourTypes, "io T, io uint32, int32 x11")
        .perType("cuda::census_c1", kFourTypes, "io T, io uint32, int32 x11");
    b.module(53, "", stereo)
        .kernel("cuda::prefix_sum_exclusive", "in uint16, io int32, int32 x5")
        .kernel("cuda::estimate_disparity_range", "in float, io int16, io uint16, int32 x5");
    // Five templates of four types fill indices 0 to 19 and apply_dog_filter is 20. The two tables
    // hold 11 x 11 and 5 x 5 floats, hence 484 and 100 bytes.
    b.module(54, "dog_filter", stereo)
        .perType("cuda::compute_statistics", kFourTypes, "in T, io float, int32 x3")
        .perType("cuda::compute_minfilter_c1", kFourTypes, "io T, io float, int32 x10")
        .perType("cuda::compute_gauss_sigma_1_0_c1", kFourTypes, "io T, io float, int32 x8")
        .perType("cuda::compute_dog_sigma_3_0_c3", kFourTypes, "io T, io float, int32 x8")
        .perType("cuda::compute_dog_sigma_3_0_c1", kFourTypes, "io T, io float, int32 x8")
        .kernel("cuda::apply_dog_filter", "io float x2, int32 x9, float")
        .variable("cuda::gaussian_kernel_11x11_sigma_3_0", 484, MemorySpace::Constant, bytesOf(gaussianTable(11, 3.0)))
        .variable("cuda::gaussian_kernel_5x5_sigma_1_0", 100, MemorySpace::Constant, bytesOf(gaussianTable(5, 1.0)));
    b.module(55, "downscale", stereo)
        .perType("cuda::downscale_c3", kFourTypes, "io T x2, int32 x5")
        .perType("cuda::downscale_c1", kFourTypes, "io T x2, int32 x5")
        .variable("cuda::gaussian_kernel", 100, MemorySpace::Constant, bytesOf(gaussianTable(5, 1.225)));
    b.module(56, "", stereo)
        .kernel("cuda::hamming_ranged", "io uint32 x2, io uint16, io int32, io int16, io uint16, int32 x11")
        .kernel("cuda::hamming", "io uint32 x2, io uint16, int32 x12");
    b.module(57, "", stereo)
        .kernel("cuda::coarse_lr_check", "io float x2, int32 x5")
        .kernel("cuda::lr_check", "io float x2, int32 x3");
    b.module(58, "", stereo)
        .perType("cuda::smooth", kFourTypes, "io T, io uint32, int32 x14")
        .kernel("cuda::aggregate_ranged",
                "in uint16, io uint16, in uint32, in int32 x2, in int16, in uint16, int32 x4, uint16, int32")
        .kernel("cuda::aggregate_bn", "in uint32, io uint32 x2, io int32, int32 x5")
        .kernel("cuda::aggregate_b1", "in uint32, io uint32 x2, io int32, int32 x3")
        .kernel("cuda::aggregate256", "in uint64, io uint64, io uint32, io int32, int32")
        .kernel("cuda::aggregate192", "in uint32, io uint32 x2, io int32, int32")
        .kernel("cuda::aggregate128", "in uint64, io uint64, io uint32, io int32, int32")
        .kernel("cuda::aggregate64", "in uint32, io uint32 x2, io int32, int32");
    // This kernel sits outside any namespace, so its text begins with the bare name.
    b.module(59, "", stereo).kernel("transpose", "in uint32, int32, io uint32, int32 x4");
    b.module(60, "", stereo)
        .kernel("cuda::wta_ranged", "io uint16, io float x2, io int32, io int16, io uint16, int32 x9")
        .kernel("cuda::wta", "io uint16, int32, io float x2, int32 x11")
        .kernel("cuda::fill_mem", "io float, int32 x4, float");
    b.module(61, "", "hierarchical stereo matching").kernel("cuda::boxFilter", "in uint32, io uint32, int32 x6");
    b.module(62, "", "GPU stereo matching").kernel("cuda::stereo_median_filter", "io float x2, float, int32 x3");
}

void imageModules(Builder& b) {
    const char* const image = "GPU image operations";
    b.module(63, "", image);
    // The seven trailing int32 are the destination pitch, width, height, channels and the red,
    // green and blue channel numbers, in the order launchConvertRgb2Gray lists them. The
    // launcher's 64-bit width and height are therefore 32-bit in the kernel.
    for (const std::string& t : kSevenTypes)
        b.instance("gpu::convert_rgb2gray", t + ", float", "in T, int32, io float, int32 x7", {{"T", t}});
    // Unlike the RGB variant, this kernel takes its pitches and size as 64-bit values. Its
    // instances occupy indices 7 to 13 of the module.
    for (const std::string& t : kSevenTypes)
        b.instance("gpu::convert_single2gray", t + ", float", "in T, int64, io float, int64, uint64 x2, int32 x2",
                   {{"T", t}});
    b.module(64, "", image).perType("gpu::d_image_downscale", kSevenTypes, "in T, int32, io T, int32 x5");
    // Column filters come before row filters and tap counts run downwards, after the seven
    // downscale instances. A column filter with n taps has index 7 + (32 - n) and a row filter 39
    // + (32 - n), so 32 column taps are at 7 and one row tap at 70. The launcher tables are
    // indexed by tap count instead, so the two orders must not be confused.
    for (const char* name : {"gpu::linearColumnFilter", "gpu::linearRowFilter"})
        for (int taps = 32; taps >= 1; --taps)
            b.instance(name, "float, " + std::to_string(taps), "in float, int32, io float, int32 x3, io float, int32");
    // Upsampling comes first, at index 71, and downsampling at 72; only the latter has the extra
    // int32 for its factor.
    b.instance("gpu::upsample_c1", "float", "in float, int64, io float, int64, uint64 x2")
        .instance("gpu::downsample_c1", "float", "in float, int64, io float, int64, uint64 x2, int32");
    b.module(65, "", "device buffer fill, mesh refinement")
        .perType("cuda::fill_memory", kFourTypes, "io T, T, int32 x2");
}

std::vector<KernelModule> buildModules() {
    std::vector<KernelModule> modules;
    // The Builder writes straight into the local vector, and the calls below must keep this order:
    // they add modules 1 to 15, 16 to 41, 42 to 46, 47 to 62 and 63 to 65.
    Builder b(modules);
    meshAndVolumeModules(b);
    depthModules(b);
    featureModules(b);
    stereoModules(b);
    imageModules(b);
    return modules;
}

}  // namespace

// Returns an n x n table of Gaussian weights that sum to 1 up to rounding. n must be odd: an even
// 4 would give r = 1 and only nine values. sigma must not be zero, as it is squared into the
// divisor.
std::vector<float> gaussianTable(int32_t n, double sigma) {
    const int32_t r = (n - 1) / 2;
    std::vector<double> weights;
    double sum = 0;
    for (int32_t i = -r; i <= r; ++i)
        for (int32_t j = -r; j <= r; ++j) {
            // The weight depends only on the squared distance from the centre. For n = 5 and sigma
            // = 1 a corner has i = j = 2, giving exp(-8 / 2) = exp(-4) before normalising.
            weights.push_back(std::exp(-double(i * i + j * j) / (2 * sigma * sigma)));
            sum += weights.back();
        }
    std::vector<float> table;
    // The sum is complete only after the loops, so normalising needs this second pass. It is done
    // in double and rounded to float once per entry.
    for (double w : weights) table.push_back(float(w / sum));
    return table;
}

// Lists every pair of distinct cells within each of three groups, once per channel, as indices
// into an array holding three values per cell. Pairs never cross groups or channels.
std::vector<std::pair<int32_t, int32_t>> descriptorPairs() {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    int32_t firstCell = 0;
    for (int32_t cells : {5, 9, 16}) {
        // Groups of 5, 9 and 16 cells give 10, 36 and 120 pairs, times three channels: 30 + 108 +
        // 360 = 498. In the second group firstCell is 5, so its first pair for channel 0 is cells
        // 5 and 6, stored as (15, 18).
        for (int32_t channel = 0; channel < 3; ++channel)
            for (int32_t a = firstCell; a < firstCell + cells; ++a)
                for (int32_t b = a + 1; b < firstCell + cells; ++b) pairs.emplace_back(3 * a + channel, 3 * b + channel);
        firstCell += cells;
    }
    // Pads the 498 real pairs with six (0, 0) entries, so that the table fills the 4032 bytes
    // declared for it. A padding pair compares value 0 with itself.
    pairs.resize(504, {0, 0});
    return pairs;
}

// Turns shorthand into a C++ parameter list: "in" makes a pointer to const, "io" a plain pointer,
// no prefix a by-value parameter, and a trailing "xN" repeats it. For example, "in uint8, float
// x2" becomes "unsigned char const*, float, float".
std::string expandParameters(const std::string& notation) {
    std::string out;
    std::istringstream items(notation);
    std::string item;
    while (std::getline(items, item, ',')) {
        item = trim(item);
        // Empty items are dropped, so an empty notation yields an empty list and a stray comma
        // adds no parameter.
        if (item.empty()) continue;
        std::string pointer;
        // The space in the prefix matters: without it "int32" would be taken for an input pointer.
        if (item.rfind("in ", 0) == 0) {
            pointer = " const*";
            item = trim(item.substr(3));
        } else if (item.rfind("io ", 0) == 0) {
            pointer = "*";
            item = trim(item.substr(3));
        }
        int repeat = 1;
        const size_t times = item.rfind(" x");
        // A suffix counts as a repeat only if digits alone follow the last " x"; otherwise the
        // text stays part of the type name. A count of 0 would drop the parameter altogether.
        if (times != std::string::npos && times + 2 < item.size() &&
            item.find_first_not_of("0123456789", times + 2) == std::string::npos) {
            repeat = std::stoi(item.substr(times + 2));
            item = trim(item.substr(0, times));
        }
        // The pointer is added after the type has been looked up, since the map knows only bare
        // type names.
        const std::string type = spelling(item) + pointer;
        for (int i = 0; i < repeat; ++i) out += (out.empty() ? "" : ", ") + type;
    }
    return out;
}

const std::vector<KernelModule>& kernelModules() {
    // A function-local static is built once, even when several threads call at the same time; if
    // building throws, the next call tries again. The build reads this file's namespace-scope
    // lists, so the first call must come after their initialisation. References handed out stay
    // valid because the vector is never changed afterwards.
    static const std::vector<KernelModule> modules = buildModules();
    return modules;
}

const KernelModule& kernelModule(int32_t number) {
    const auto& modules = kernelModules();
    // Module numbers start at 1, so 0 and negative numbers are refused before the subtraction
    // could wrap round.
    if (number < 1 || number > int32_t(modules.size()))
        throw std::out_of_range("No CUDA module " + std::to_string(number));
    return modules[size_t(number - 1)];
}

const std::string& kernelName(KernelId kernel) {
    const KernelModule& module = kernelModule(kernel.module);
    // The index counts from 0, unlike the module number, so the upper limit itself is already out
    // of range.
    if (kernel.index < 0 || kernel.index >= int32_t(module.kernels.size()))
        throw std::out_of_range("No kernel " + std::to_string(kernel.index) + " in CUDA module " +
                                std::to_string(kernel.module));
    return module.kernels[size_t(kernel.index)];
}

const LaunchBounds& kernelLaunchBounds(KernelId kernel) {
    // Called only for its checks: it throws for a bad module or index, and the unchecked subscript
    // below relies on that. The bounds vector has the same length as the kernel list, so one check
    // covers both.
    kernelName(kernel);
    return kernelModule(kernel.module).launchBounds[size_t(kernel.index)];
}

}  // namespace cuda
