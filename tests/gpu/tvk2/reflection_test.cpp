/*
 * Checks what ShaderModuleInfo reads out of a SPIR-V module against spirv-cross, an independent
 * reader of the same module. Both sides are reduced to the same text, one by a Python script over
 * the JSON reflection and one from the info object, so a single string comparison covers a whole
 * module. Modules the comparison can't judge are skipped there and checked by hand-written values.
 * The second test feeds modules that must be refused and looks for the module's name in the
 * assertion.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/exceptions.h"
#include "gpu/tvk2_kernel.h"
#include "gpu/tvk2_shader_module_info.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

// One line per binding, "set binding type array read-only format-type channels", then the push-constant
// block's end and the work-group size, as spirv-cross's own reflection of the module file gives them.
std::string outsideReflection(const std::string& module, const TempDir& dir) {
    const auto json = runCommand("spirv-cross " + module + " --reflect --output " + dir.file("reflect.json"));
    EXPECT_EQ(json.exit_code, 0) << json.output;
    // The codes 7, 3 and 1 are Vulkan's descriptor types for storage buffers, storage images and
    // combined image samplers. The push-constant end is the last member's offset plus its size: a
    // uint at offset 12 ends at 16, a vec3 at 16 ends at 28.
    const std::string script =
        "import json\n"
        "r = json.load(open('" +
        dir.file("reflect.json") +
        "'))\n"
        "formats = {'r8': (2, 1), 'r16': (4, 1), 'r16f': (5, 1), 'r32i': (6, 1), 'r32f': (8, 1), 'rgba32f': (8, 4)}\n"
        "rows = []\n"
        "for kind, code in (('ssbos', 7), ('images', 3), ('textures', 1)):\n"
        "    for e in r.get(kind, []):\n"
        "        ro = True if kind == 'textures' else e.get('readonly', False)\n"
        "        t, c = formats.get(e.get('format', ''), (0, 1))\n"
        "        rows.append((e['set'], e['binding'], code, e.get('array', [0])[0], int(ro), t, c))\n"
        "for row in sorted(rows):\n"
        "    print(*row)\n"
        "end = 0\n"
        "for p in r.get('push_constants', []):\n"
        "    last = r['types'][p['type']]['members'][-1]\n"
        "    scalars = {'float': 4, 'uint': 4, 'int': 4}\n"
        "    base = last['type'].rstrip('234')\n"
        "    width = int(last['type'][-1]) if last['type'][-1].isdigit() else 1\n"
        "    size = scalars[base] if base in scalars else 4 * width\n"
        "    end = max(end, last['offset'] + size)\n"
        "print(end, *r['entryPoints'][0].get('workgroup_size', [0, 0, 0]))\n";
    return printedByPython(dir, script);
}

// The text must match character for character, so bindings have to come in set and binding order,
// as the script sorts them, and the flags are cast to print as numbers.
std::string ourReflection(const tvk2::ShaderModuleInfo& info) {
    std::ostringstream out;
    for (const auto& b : info.bindings())
        out << b.set << " " << b.binding << " " << b.descriptor_type << " " << b.array_size << " " << int(b.read_only)
            << " " << int(b.image_type) << " " << b.image_channels << "\n";
    const auto local = info.localSize();
    out << info.pushConstantSize() << " " << local[0] << " " << local[1] << " " << local[2] << "\n";
    return out.str();
}

TEST(Tvk2Reflection, EveryTestModuleMatchesTheOutsideReflection) {
    ASSERT_TRUE(testing_support::haveTool("spirv-cross"));
    const auto names = tvk2::spirvProgramNames();
    // Without this an empty list would pass with nothing compared.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        // Refused modules, and one whose read-only bindings only a look at its code finds.
        if (name.rfind("bad_", 0) == 0 || name.rfind("use_", 0) == 0) continue;
        TempDir dir;
        const std::string module = std::string(CORVANTIS_GPU_PROGRAM_DIR) + "/" + name + ".spv";
        const tvk2::ShaderModuleInfo info(tvk2::spirvProgram(name).code(), name);
        EXPECT_EQ(ourReflection(info), outsideReflection(module, dir)) << name;
    }
    const tvk2::ShaderModuleInfo mixed(tvk2::spirvProgram("mixed_bindings_comp").code(), "mixed_bindings_comp");
    using Table = std::vector<std::pair<uint32_t, bool>>;
    // The position in the table is the binding number, so the unused binding 1 keeps a placeholder
    // of {0, false}. It has size 0 below, and asking for it by number throws.
    EXPECT_EQ(mixed.descriptorSetBindings(0),
              (Table{{7, true}, {0, false}, {3, true}, {3, true}, {1, true}, {3, true}}));
    EXPECT_EQ(mixed.descriptorArraySizes(0), (std::vector<uint32_t>{0, 0, 3, 0, 0, 0}));
    EXPECT_TRUE(mixed.binding(0, 2).arrayed_image);
    EXPECT_FALSE(mixed.hasBinding(1, 0));
    EXPECT_THROW(mixed.binding(0, 1), assertion_error);

    const tvk2::ShaderModuleInfo reads(tvk2::spirvProgram("use_only_reads_comp").code(), "use_only_reads_comp");
    EXPECT_TRUE(reads.binding(0, 0).read_only);
    EXPECT_TRUE(reads.binding(0, 1).read_only);
    // The counterpart: a binding that must not be taken for read-only.
    EXPECT_FALSE(reads.binding(0, 2).read_only);
}

TEST(Tvk2Reflection, ModulesThatCannotBeReflectedAreRefused) {
    const struct {
        const char* name;
        const char* assertion;
    } cases[] = {{"bad_uniform_block_comp", "24523453 bad_uniform_block_comp 0 0 6"},
                 {"bad_no_access_comp", "24523455 bad_no_access_comp 0 0"}};
    for (const auto& c : cases) {
        try {
            tvk2::ShaderModuleInfo info(tvk2::spirvProgram(c.name).code(), c.name);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const assertion_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.assertion), std::string::npos) << e.what();
        }
    }
    // A SPIR-V header alone: magic number, version 1.0, generator, id bound 8 and schema, with no
    // instructions and so no entry point.
    const std::vector<uint32_t> header = {0x07230203, 0x00010000, 0, 8, 0};
    try {
        tvk2::ShaderModuleInfo info(header, "empty_comp");
        FAIL();
    } catch (const assertion_error& e) {
        EXPECT_NE(std::string(e.what()).find("empty_comp"), std::string::npos) << e.what();
    }
}

}  // namespace
