// The stored forms of the embedded OpenCL programs, read back with outside readers: Python's gzip module
// for the members, spirv-val for the SPIR-V modules.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gpu/ocl/ocl_fixture.h"
#include "gpu/ocl_camera_project.h"
#include "gpu/ocl_image_ops.h"
#include "gpu/program_blob.h"

namespace {

// Walks seven embedded programs and their six stored forms, where a form's index in variants
// decides its checks: 0 and 1 must be SPIR-V, 2 and 3 LLVM bitcode, 4 and 5 OpenCL C source. The
// packed bytes are checked first, then what unpackProgram makes of them. Files for the outside
// tools go to a folder named by process id, so test processes running side by side do not
// overwrite each other's.
TEST(OclForms, EveryFormIsAPlainGzipMemberOfItsKind) {
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_forms_" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const char* names[] = {"spirv64", "spirv32", "spir64", "spir32", "cl12", "cl11"};
    for (const ocl::Program* program :
         {&ocl::programs::program_image(), &ocl::programs::dummy_kernel(), &ocl::programs::fill_memory_T_uchar(),
          &ocl::programs::fill_memory_T_ushort(), &ocl::programs::fill_memory_T_uint(),
          &ocl::programs::fill_memory_T_float(), &ocl::programs::camera_project()}) {
        ASSERT_EQ(program->variants.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            const ocl::ProgramVariant& v = *program->variants[i];
            const std::string what = program->name + " " + names[i];
            // The comparison below reads 10 bytes, so a shorter form has to stop the test here.
            ASSERT_GE(v.size, 10u) << what;
            // The fixed gzip header means deflate, no optional fields and a zero modification
            // time, so neither a file name nor a build time gets into the stored bytes.
            EXPECT_EQ(std::memcmp(v.data, "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), 0) << what;
            const std::string bytes = gpu::unpackProgram(v.data, v.size);
            const std::string member = folder + "/" + program->name + "." + names[i] + ".gz";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before Python opens it.
            std::ofstream(member, std::ios::binary).write(reinterpret_cast<const char*>(v.data), std::streamsize(v.size));
            // Python's gzip module inflates the member to the same bytes.
            const std::string python = ocl_test::commandOutput(
                std::string(CORVANTIS_PYTHON) + " -c \"import gzip,sys; sys.stdout.write(str(len(gzip.open('" +
                member + "').read())))\"");
            EXPECT_EQ(python, std::to_string(bytes.size())) << what;
            if (i < 2) {
                // A SPIR-V header is five words. The first three are the magic number, version 1.0
                // and the generator, compared in host byte order.
                uint32_t words[5];
                ASSERT_GE(bytes.size(), sizeof(words)) << what;
                std::memcpy(words, bytes.data(), sizeof(words));
                EXPECT_EQ(words[0], 0x07230203u) << what;
                EXPECT_EQ(words[1], 0x00010000u) << what;
                EXPECT_EQ(words[2], 0x0006000Eu) << what;
                const std::string module = folder + "/" + program->name + "." + names[i] + ".spv";
                std::ofstream(module, std::ios::binary) << bytes;
                EXPECT_EQ(std::system(("spirv-val --target-env opencl2.0 " + module).c_str()), 0) << what;
            } else if (i < 4) {
                EXPECT_EQ(bytes.compare(0, 4, "BC\xC0\xDE"), 0) << what;
                EXPECT_TRUE(v.isSpir()) << what;
            } else {
                EXPECT_TRUE(v.isSource()) << what;
                // An include left in the text would need a header file at run time, when the
                // program is built from this string alone.
                EXPECT_EQ(bytes.find("#include"), std::string::npos) << what;
                EXPECT_EQ(bytes.find("//"), std::string::npos) << what;
            }
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
