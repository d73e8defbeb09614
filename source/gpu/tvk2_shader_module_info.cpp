/*
 * Parses a SPIR-V module once, in the constructor, and keeps its descriptor bindings, largest
 * push-constant block and local size, so the query methods work from stored fields and never touch
 * the module again. SPIRV-Cross supplies types and decorations, while a separate walk over the raw
 * words finds which variables are written. The two results meet by variable id when a binding's
 * read-only flag is decided. The bindings end up sorted by set and then binding without
 * duplicates, and the queries depend on that order. A module the class can't represent is refused
 * by an assertion error during construction.
 */
#include "gpu/tvk2_shader_module_info.h"

#include <algorithm>
#include <map>
#include <set>

#include <spirv_cross/spirv_cross_c.h>

#include "core/exceptions.h"
#include "gpu/gpu_errors.h"

namespace tvk2 {

namespace {

// Owns one SPIRV-Cross context for the life of a reflection.
struct CrossContext {
    spvc_context context = nullptr;
    // A failed creation leaves the pointer null, which the constructor tests before it parses. The
    // parsed module, compiler and resource lists belong to this context, so none of them may be
    // used after it is destroyed.
    CrossContext() { spvc_context_create(&context); }
    ~CrossContext() {
        if (context) spvc_context_destroy(context);
    }
};

// Maps a declared image format to an element type and channel count, for example Rgba32f to
// DT_FLOAT32 with 4. An image declared without a format is accepted as DT_UNDEFINED with 1
// channel; a format missing from the switch is an error that names the module, so supporting a new
// one means adding a case.
std::pair<DataType, uint32_t> formatType(SpvImageFormat format, const std::string& name) {
    switch (format) {
        case SpvImageFormatUnknown:
            return {DT_UNDEFINED, 1};
        case SpvImageFormatR8:
            return {DT_UINT8, 1};
        case SpvImageFormatR16:
            return {DT_UINT16, 1};
        case SpvImageFormatR16f:
            return {DT_FLOAT16, 1};
        case SpvImageFormatR32i:
            return {DT_INT32, 1};
        case SpvImageFormatR32f:
            return {DT_FLOAT32, 1};
        case SpvImageFormatRgba32f:
            return {DT_FLOAT32, 4};
        default:
            break;
    }
    throwAssertionError(36436363, 412, int32_t(format), name);
}

// The variables the module writes through: stores, image writes and atomics on anything derived from them
// (access chains, loads of images, texel pointers); a variable handed to a function call counts as written.
std::set<uint32_t> writtenVariables(const std::vector<uint32_t>& code) {
    // Maps a result id to the variable it was derived from; a variable maps to itself. Ids that
    // derive from no variable are absent and read as 0, which is never a valid SPIR-V id.
    std::map<uint32_t, uint32_t> root;
    std::set<uint32_t> written;
    auto rootOf = [&](uint32_t id) -> uint32_t {
        auto found = root.find(id);
        return found == root.end() ? 0 : found->second;
    };
    auto write = [&](uint32_t id) {
        if (const uint32_t r = rootOf(id)) written.insert(r);
    };
    // The first five words are the SPIR-V header. Each instruction then starts with a word holding
    // its length in the high half and its opcode in the low half: 0x0004003D is a four-word OpLoad
    // (61).
    for (size_t at = 5; at < code.size();) {
        const uint32_t opcode = code[at] & 0xFFFF, count = code[at] >> 16;
        // A zero length would loop forever and an overlong one would read past the end, so the
        // walk stops there and keeps what it has found.
        if (count == 0 || at + count > code.size()) break;
        const uint32_t* w = &code[at];
        switch (opcode) {
            case 59:  // OpVariable: type, result, storage class
                if (count >= 3) root[w[2]] = w[2];
                break;
            case 60:  // OpImageTexelPointer
            case 61:  // OpLoad
            case 65:  // OpAccessChain
            case 66:  // OpInBoundsAccessChain
            case 67:  // OpPtrAccessChain
            case 70:  // OpInBoundsPtrAccessChain
            case 83:  // OpCopyObject
            case 86:  // OpSampledImage
                // Word 2 is the result and word 3 the source, so the root passes along a chain: an
                // image variable, its load and a write to the loaded image all lead to the same
                // id. One forward pass is enough because these sources are defined before they are
                // used.
                if (count >= 4)
                    if (const uint32_t r = rootOf(w[3])) root[w[2]] = r;
                break;
            case 62:   // OpStore
            case 63:   // OpCopyMemory
            case 99:   // OpImageWrite
            case 228:  // OpAtomicStore
                if (count >= 2) write(w[1]);
                break;
            case 57:  // OpFunctionCall: type, result, function, arguments
                // Parameters inside the callee are not traced back to the caller's arguments, so
                // the call itself has to count as the write.
                for (uint32_t k = 4; k < count; ++k) write(w[k]);
                break;
            default:
                // The plain atomic load, opcode 227, lies outside this range, so reading
                // atomically does not mark a variable as written.
                if (opcode >= 229 && opcode <= 242 && count >= 4) write(w[3]);  // atomics with a result
                break;
        }
        at += count;
    }
    return written;
}

}  // namespace

ShaderModuleInfo::ShaderModuleInfo(const std::vector<uint32_t>& code, const std::string& name) : name_(name) {
    CrossContext cross;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler compiler = nullptr;
    spvc_resources resources = nullptr;
    // The tests run in order and stop at the first failure, since each step needs the result of
    // the one before. The compiler takes ownership of the parsed module.
    if (!cross.context || spvc_context_parse_spirv(cross.context, code.data(), code.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(cross.context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                     &compiler) != SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) {
        const char* error = cross.context ? spvc_context_get_last_error_string(cross.context) : "";
        throwAssertionError(24523452, 34, name, error ? error : "");
    }
    // The numbers are Vulkan's descriptor type values. Kinds that the loop refuses are listed too,
    // so that a module using one fails with its set and binding instead of losing the resource
    // unnoticed.
    const struct {
        spvc_resource_type kind;
        uint32_t descriptor;
    } kinds[] = {{SPVC_RESOURCE_TYPE_STORAGE_BUFFER, 7}, {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, 3},
                 {SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, 1},  {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, 6},
                 {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, 2}, {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, 0}};
    std::set<std::pair<uint32_t, uint32_t>> seen;
    // Storage resources that the module never writes count as read-only, decorated or not.
    const std::set<uint32_t> written = writtenVariables(code);
    for (const auto& k : kinds) {
        const spvc_reflected_resource* list = nullptr;
        size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources, k.kind, &list, &count);
        for (size_t i = 0; i < count; ++i) {
            const spvc_reflected_resource& r = list[i];
            ReflectedBinding b;
            b.set = spvc_compiler_get_decoration(compiler, r.id, SpvDecorationDescriptorSet);
            b.binding = spvc_compiler_get_decoration(compiler, r.id, SpvDecorationBinding);
            b.descriptor_type = k.descriptor;
            if (k.descriptor != 1 && k.descriptor != 3 && k.descriptor != 7)
                throwAssertionError(24523453, 45, name, b.set, b.binding, k.descriptor);
            // Shared across all kinds, so a buffer and an image at the same set and binding also
            // collide. Lookups by that pair can then match one entry at most.
            if (!seen.insert({b.set, b.binding}).second) throwAssertionError(24523454, 47, name, b.set, b.binding);
            const spvc_type type = spvc_compiler_get_type_handle(compiler, r.type_id);
            // Takes the outermost dimension; a resource that is not an array keeps the field's
            // default.
            if (spvc_type_get_num_array_dimensions(type) > 0) b.array_size = spvc_type_get_array_dimension(type, 0);
            const bool nonWritable = spvc_compiler_has_decoration(compiler, r.id, SpvDecorationNonWritable);
            const bool nonReadable = spvc_compiler_has_decoration(compiler, r.id, SpvDecorationNonReadable);
            if (nonWritable && nonReadable) throwAssertionError(24523455, 52, name, b.set, b.binding);
            if (k.descriptor == 7) {
                // A buffer is read-only when every member of its block is decorated so.
                const spvc_type block = spvc_compiler_get_type_handle(compiler, r.base_type_id);
                const unsigned members = spvc_type_get_num_member_types(block);
                // Starts true and is cleared by the first member without the decoration. A block
                // with no members would pass that test trivially, so it starts from the variable's
                // own decoration.
                bool all = members > 0 || nonWritable;
                for (unsigned m = 0; m < members; ++m)
                    all = all &&
                          spvc_compiler_has_member_decoration(compiler, r.base_type_id, m, SpvDecorationNonWritable);
                const SpvDecoration* decorations = nullptr;
                size_t decorationCount = 0;
                if (spvc_compiler_get_buffer_block_decorations(compiler, r.id, &decorations, &decorationCount) ==
                    SPVC_SUCCESS)
                    for (size_t d = 0; d < decorationCount; ++d)
                        all = all || decorations[d] == SpvDecorationNonWritable;
                b.read_only = all || nonWritable || !written.count(r.id);
            } else if (k.descriptor == 3) {
                b.read_only = nonWritable || !written.count(r.id);
                b.arrayed_image = spvc_type_get_image_arrayed(type);
                std::tie(b.image_type, b.image_channels) = formatType(spvc_type_get_image_storage_format(type), name);
            } else {
                b.read_only = true;
                b.arrayed_image = spvc_type_get_image_arrayed(type);
                std::tie(b.image_type, b.image_channels) = formatType(spvc_type_get_image_storage_format(type), name);
            }
            bindings_.push_back(b);
        }
    }
    // descriptorSetNumbers compares neighbours only, so it needs the bindings of one set to be
    // adjacent.
    std::sort(bindings_.begin(), bindings_.end(), [](const ReflectedBinding& a, const ReflectedBinding& b) {
        return std::tie(a.set, a.binding) < std::tie(b.set, b.binding);
    });
    const spvc_reflected_resource* push = nullptr;
    size_t pushCount = 0;
    spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &push, &pushCount);
    for (size_t i = 0; i < pushCount; ++i) {
        size_t size = 0;
        spvc_compiler_get_declared_struct_size(compiler, spvc_compiler_get_type_handle(compiler, push[i].base_type_id),
                                               &size);
        push_constant_size_ = std::max(push_constant_size_, uint32_t(size));
    }
    for (unsigned i = 0; i < 3; ++i)
        local_size_[i] = spvc_compiler_get_execution_mode_argument_by_index(compiler, SpvExecutionModeLocalSize, i);
    // Has to come after the bindings are collected, because samplerCount reads them. Sixteen
    // passes; an array of 12 plus 5 single samplers makes 17 and is refused.
    if (samplerCount() > 16) throwAssertionError(24523456, 39, samplerCount(), 16, name);
}

// An array counts once per element, and a size of 0 counts as one sampler.
uint32_t ShaderModuleInfo::samplerCount() const {
    uint32_t count = 0;
    for (const auto& b : bindings_)
        if (b.descriptor_type == 1 || b.descriptor_type == 0) count += std::max(1u, b.array_size);
    return count;
}

std::vector<uint32_t> ShaderModuleInfo::descriptorSetNumbers() const {
    std::vector<uint32_t> sets;
    for (const auto& b : bindings_)
        if (sets.empty() || sets.back() != b.set) sets.push_back(b.set);
    return sets;
}

// The table is indexed by binding number, with gaps marked false: bindings 0 and 2 give three
// entries, the middle one {0, false}. The flag is needed because 0 is itself a descriptor type. A
// set without bindings gives an empty table.
std::vector<std::pair<uint32_t, bool>> ShaderModuleInfo::descriptorSetBindings(uint32_t set) const {
    std::vector<std::pair<uint32_t, bool>> table;
    for (const auto& b : bindings_) {
        if (b.set != set) continue;
        if (table.size() <= b.binding) table.resize(b.binding + 1, {0, false});
        table[b.binding] = {b.descriptor_type, true};
    }
    return table;
}

// Indexed and sized like the table of descriptorSetBindings for the same set, so the two can be
// read side by side; gaps hold 0.
std::vector<uint32_t> ShaderModuleInfo::descriptorArraySizes(uint32_t set) const {
    std::vector<uint32_t> sizes;
    for (const auto& b : bindings_) {
        if (b.set != set) continue;
        if (sizes.size() <= b.binding) sizes.resize(b.binding + 1, 0);
        sizes[b.binding] = b.array_size;
    }
    return sizes;
}

bool ShaderModuleInfo::hasBinding(uint32_t set, uint32_t binding) const {
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [&](const ReflectedBinding& b) { return b.set == set && b.binding == binding; });
}

// Throws when the pair is absent, so callers that are unsure ask hasBinding first. The reference
// points into this object and must not outlive it.
const ReflectedBinding& ShaderModuleInfo::binding(uint32_t set, uint32_t binding) const {
    for (const auto& b : bindings_)
        if (b.set == set && b.binding == binding) return b;
    throwAssertionError(24523457, 61, name_, set, binding);
}

}  // namespace tvk2
