// The interfaces of the speckle filter's compute modules as spirv-cross reflects them, and spirv-val's
// verdict on them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gpu/ocl/ocl_fixture.h"
#include "gpu/tvk2_kernel.h"

namespace tvk2::programs {
// Declared by hand, so the names and the namespace must match the linked definitions, or the test
// does not link.
const SpirvProgram& filter_speckles_disjoint_set_unions_step_comp();
const SpirvProgram& filter_speckles_wrt_disjoint_set_size_comp();
}  // namespace tvk2::programs

namespace {

// "<x>x<y>x<z> | images | buffers | push bytes and member types | entry", read from spirv-cross's JSON by Python.
std::string reflected(const SpirvProgram& program, const std::string& folder) {
    // Stored as a plain gzip member: deflate, no flags, time 0, no extra flags, Unix.
    EXPECT_TRUE(program.blobs.at(0).gzipped) << program.name;
    // The ten bytes are compared as a whole: a blob compressed again with a file name or a time in
    // its header fails here even if it unpacks to the same words.
    EXPECT_EQ(std::memcmp(program.blobs.at(0).data, "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), 0) << program.name;
    const std::vector<uint32_t> words = program.code();
    const std::string module = folder + "/" + program.name + ".spv";
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before spirv-val opens it by name.
    std::ofstream(module, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.0 " + module).c_str()), 0) << program.name;
    const std::string script = folder + "/summary.py";
    // Images and buffers are sorted by set and binding and push members by offset, so the line
    // does not depend on the order in which spirv-cross lists them. The push size is the largest
    // offset plus 4, which holds while the last member is a four-byte scalar: four ints have their
    // last offset at 12 and give 16.
    std::ofstream(script) << "import json,sys\n"
                             "d=json.load(open(sys.argv[1]))\n"
                             "e=d['entryPoints'][0]\n"
                             "acc=lambda r: 'r' if r.get('readonly') else 'w' if r.get('writeonly') else 'rw'\n"
                             "im=' '.join('%d:%d:%s:%s'%(i['set'],i['binding'],i['format'],acc(i)) for i in sorted(d.get('images',[]),key=lambda i:(i['set'],i['binding'])))\n"
                             "bu=' '.join('%d:%d:%s'%(b['set'],b['binding'],acc(b)) for b in sorted(d.get('ssbos',[]),key=lambda b:(b['set'],b['binding'])))\n"
                             "pc=d['push_constants'][0]['type']\n"
                             "m=d['types'][pc]['members']\n"
                             "size=max(x['offset'] for x in m)+4\n"
                             "pt=' '.join(x['type'] for x in sorted(m,key=lambda x:x['offset']))\n"
                             "print('%s|%s|%s|%d %s|%s'%('x'.join(map(str,e['workgroup_size'])),im,bu,size,pt,e['name']))\n";
    const std::string json = folder + "/" + program.name + ".json";
    ocl_test::commandOutput("spirv-cross " + module + " --reflect --output " + json);
    return ocl_test::commandOutput(std::string(CORVANTIS_PYTHON) + " " + script + " " + json);
}

TEST(SpeckleModules, InterfacesMatchTheirBindings) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/speckle_modules_" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    // Read the expected line as a workgroup of 256x1x1, one read-only r8 image at set 0 binding 0,
    // three read-write buffers in set 0 and one in set 1, and 16 push bytes. The final newline
    // comes from Python's print.
    EXPECT_EQ(reflected(tvk2::programs::filter_speckles_disjoint_set_unions_step_comp(), folder),
              "256x1x1|0:0:r8:r|0:1:rw 0:2:rw 0:3:rw 1:0:rw|16 int int int int|main\n");
    // Here the second image is write-only, and the fifth int starts at offset 16, which makes 20
    // push bytes.
    EXPECT_EQ(reflected(tvk2::programs::filter_speckles_wrt_disjoint_set_size_comp(), folder),
              "16x16x1|0:0:r8:r 0:1:r8:w|0:2:rw 0:4:rw 1:0:rw|20 int int int int int|main\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
