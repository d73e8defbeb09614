# Device programs built into the tree. Each source becomes a module file under the build folder and a
# generated C++ file that registers the module bytes at start-up under the source's registry name, so the
# programs ship inside the binary and no program file is looked up at run time.
#
#   corvantis_add_gpu_programs(<target> [NAMESPACE_PREFIX <text>] [ACCESSORS] SOURCES <file>...)
#
# With ACCESSORS each module also gets the accessor tvk2::programs::<registry name>(), for programs of a
# static library: the accessor's caller makes the linker keep the module and its registration. These
# registry programs are stored as gzip members and inflated when a pipeline is made from them.
#
# GLSL stages (.comp .vert .frag .geom .tesc .tese) are compiled to SPIR-V 1.0 for Vulkan 1.0 with glslc, their debug
# names and lines are stripped with spirv-opt and the result is checked with spirv-val. The registry name is
# the file name with its dot turned into "_" ("fill_buffer.comp" -> "fill_buffer_comp"). The generated
# sources are added to <target>, which must link corvantis_gpu (it provides SpirvProgram).
#
# Other kinds of device program (OpenCL C) get their own branch in _corvantis_gpu_program_rule: the
# embedding and registration steps are shared.

find_program(CORVANTIS_GLSLC glslc)
find_program(CORVANTIS_SPIRV_OPT spirv-opt)
find_program(CORVANTIS_SPIRV_VAL spirv-val)

# Script mode: writes a C++ file holding the words of a SPIR-V module and its registration.
if(CMAKE_SCRIPT_MODE_FILE AND CORVANTIS_EMBED_INPUT)
  file(READ "${CORVANTIS_EMBED_INPUT}" _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _bytes "${_hex_length} / 2")
  math(EXPR _rest "${_bytes} % 4")
  if(_bytes EQUAL 0 OR NOT _rest EQUAL 0)
    message(FATAL_ERROR "${CORVANTIS_EMBED_INPUT} is not a SPIR-V module (${_bytes} bytes)")
  endif()
  # A module stored as its gzip member (ACCESSORS programs) is embedded as the member's bytes.
  set(_gzipped false)
  if(CORVANTIS_EMBED_GZIP)
    file(READ "${CORVANTIS_EMBED_GZIP}" _hex HEX)
    set(_gzipped true)
  endif()
  # Bytes as they lie in the file, so the module keeps the byte order it was written in.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _list "${_list}")
  file(WRITE "${CORVANTIS_EMBED_OUTPUT}"
"// Generated from ${CORVANTIS_EMBED_SOURCE}; do not edit.\n"
"#include \"gpu/tvk2_kernel.h\"\n\n"
"namespace {\n\n"
"alignas(4) const unsigned char kModule[] = {\n    ${_list}\n};\n\n"
"const SpirvProgram& program() {\n"
"    static const SpirvProgram instance({SpirvBlob{kModule, sizeof(kModule), ${_gzipped}}}, \"${CORVANTIS_EMBED_NAME}\");\n"
"    return instance;\n"
"}\n\n"
"const tvk2::SpirvProgramRegistration kRegistration(&program);\n\n"
"}  // namespace\n")
  # With ACCESSORS, a named accessor references the module, so that it is linked from a static library.
  if(CORVANTIS_EMBED_ACCESSOR)
    file(APPEND "${CORVANTIS_EMBED_OUTPUT}"
"\nnamespace tvk2::programs {\n"
"const SpirvProgram& ${CORVANTIS_EMBED_NAME}() { return program(); }\n"
"}  // namespace tvk2::programs\n")
  endif()
  return()
endif()

# Cached, so that the functions find this file from every directory that calls them.
set(_CORVANTIS_GPU_SHADERS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}" CACHE INTERNAL "")

function(_corvantis_gpu_program_rule source out_dir out_generated)
  set(_accessor "${_CORVANTIS_GPU_PROGRAM_ACCESSORS}")
  get_filename_component(_name "${source}" NAME)
  get_filename_component(_ext "${source}" LAST_EXT)
  string(REPLACE "." "_" _registry "${_name}")
  if(_ext MATCHES "^\\.(comp|vert|frag|geom|tesc|tese)$")
    if(NOT CORVANTIS_GLSLC OR NOT CORVANTIS_SPIRV_OPT OR NOT CORVANTIS_SPIRV_VAL)
      message(FATAL_ERROR "GLSL programs need glslc, spirv-opt and spirv-val (packages glslc, spirv-tools)")
    endif()
    set(_raw "${out_dir}/${_registry}.raw.spv")
    set(_module "${out_dir}/${_registry}.spv")
    add_custom_command(
      OUTPUT "${_module}"
      COMMAND "${CORVANTIS_GLSLC}" --target-env=vulkan1.0 --target-spv=spv1.0 -O -o "${_raw}" "${source}"
      COMMAND "${CORVANTIS_SPIRV_OPT}" --strip-debug "${_raw}" -o "${_module}"
      COMMAND "${CORVANTIS_SPIRV_VAL}" --target-env vulkan1.0 "${_module}"
      DEPENDS "${source}"
      COMMENT "Compiling GPU program ${_name}"
      VERBATIM)
  else()
    message(FATAL_ERROR "No rule for GPU program ${source}")
  endif()
  set(_generated "${out_dir}/${_registry}.cpp")
  # Registry programs (ACCESSORS) are stored as a gzip member without name or time (`gzip -n`).
  set(_gzip_step)
  set(_gzip_arg)
  if(_accessor)
    find_program(CORVANTIS_GZIP NAMES gzip)
    set(_gzip_step COMMAND "${CORVANTIS_GZIP}" -n -k -f "${_module}")
    set(_gzip_arg "-DCORVANTIS_EMBED_GZIP=${_module}.gz")
  endif()
  add_custom_command(
    OUTPUT "${_generated}"
    ${_gzip_step}
    COMMAND "${CMAKE_COMMAND}" -DCORVANTIS_EMBED_INPUT=${_module} -DCORVANTIS_EMBED_OUTPUT=${_generated}
            -DCORVANTIS_EMBED_NAME=${_registry} -DCORVANTIS_EMBED_SOURCE=${_name}
            -DCORVANTIS_EMBED_ACCESSOR=${_accessor} ${_gzip_arg} -P "${_CORVANTIS_GPU_SHADERS_SCRIPT}"
    DEPENDS "${_module}" "${_CORVANTIS_GPU_SHADERS_SCRIPT}"
    COMMENT "Embedding GPU program ${_registry}"
    VERBATIM)
  set(${out_generated} "${_generated}" PARENT_SCOPE)
endfunction()

function(corvantis_add_gpu_programs target)
  cmake_parse_arguments(ARG "ACCESSORS" "" "SOURCES" ${ARGN})
  set(_CORVANTIS_GPU_PROGRAM_ACCESSORS "${ARG_ACCESSORS}")
  set(_out_dir "${CMAKE_CURRENT_BINARY_DIR}/gpu_programs_${target}")
  file(MAKE_DIRECTORY "${_out_dir}")
  set(_all)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(_abs "${source}" ABSOLUTE)
    _corvantis_gpu_program_rule("${_abs}" "${_out_dir}" _generated)
    list(APPEND _all "${_generated}")
  endforeach()
  target_sources(${target} PRIVATE ${_all})
  # The module files, for tests that read them with outside tools.
  target_compile_definitions(${target} PRIVATE CORVANTIS_GPU_PROGRAM_DIR="${_out_dir}")
endfunction()

# OpenCL C programs. Each .cl source becomes one registered ocl::Program with its six stored forms, each a
# gzip member made with `gzip -n` (no name, no time): SPIR-V 64/32 (clang-14 to LLVM bitcode, llvm-spirv-14),
# SPIR 1.2 bitcode 64/32, and the preprocessed text (`clang -E -P`) for OpenCL 1.2 and 1.1; the 1.1 text
# is preprocessed with CORVANTIS_OPENCL_1_1 defined. A source whose name ends in "_T.cl" is a family over
# the element types listed on its first line ("// types: uchar ushort float"): each member is compiled with
# T defined as the type and registered as "<name>_T_<type>".
#
#   corvantis_add_opencl_programs(<target> SOURCES <file>...)
#
# The bitcode behind the SPIR-V forms is made without optimisation (but without clang's optnone marks, so
# that drivers still optimise it): llvm-spirv-14 cannot translate the freeze instructions of clang's
# optimiser. The SPIR forms are optimised bitcode.
#
# The generated code defines, per program, the accessor ocl::programs::<registry name>() in namespace
# ocl::programs; the module files stay under the build folder for tests that read them.

find_program(CORVANTIS_CLANG_CL NAMES clang-14)
find_program(CORVANTIS_LLVM_SPIRV NAMES llvm-spirv-14)
find_program(CORVANTIS_GZIP NAMES gzip)

set(_CORVANTIS_CL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/OpenClEmbed.cmake" CACHE INTERNAL "")

function(_corvantis_opencl_program source out_dir program type out_generated)
  if(NOT CORVANTIS_CLANG_CL OR NOT CORVANTIS_LLVM_SPIRV OR NOT CORVANTIS_GZIP)
    message(FATAL_ERROR "OpenCL programs need clang-14, llvm-spirv-14 and gzip (packages clang-14, llvm-spirv-14)")
  endif()
  set(_defs)
  if(type)
    set(_defs "-DT=${type}")
  endif()
  set(_base "${out_dir}/${program}")
  set(_compile "${CORVANTIS_CLANG_CL}" -x cl -cl-std=CL1.2 -Xclang -finclude-default-header ${_defs})
  add_custom_command(
    OUTPUT "${_base}.spirv64.gz" "${_base}.spirv32.gz" "${_base}.spir64.gz" "${_base}.spir32.gz"
           "${_base}.cl12.gz" "${_base}.cl11.gz"
    COMMAND ${_compile} -O2 -target spir64 -emit-llvm -c "${source}" -o "${_base}.spir64"
    COMMAND ${_compile} -O2 -target spir -emit-llvm -c "${source}" -o "${_base}.spir32"
    COMMAND ${_compile} -O0 -Xclang -disable-O0-optnone -target spir64 -emit-llvm -c "${source}"
            -o "${_base}.spirv64.bc"
    COMMAND ${_compile} -O0 -Xclang -disable-O0-optnone -target spir -emit-llvm -c "${source}"
            -o "${_base}.spirv32.bc"
    COMMAND "${CORVANTIS_LLVM_SPIRV}" --spirv-max-version=1.0 "${_base}.spirv64.bc" -o "${_base}.spirv64"
    COMMAND "${CORVANTIS_LLVM_SPIRV}" --spirv-max-version=1.0 "${_base}.spirv32.bc" -o "${_base}.spirv32"
    COMMAND "${CORVANTIS_CLANG_CL}" -E -P -x cl -cl-std=CL1.2 -cl-no-stdinc ${_defs} "${source}" -o "${_base}.cl12"
    COMMAND "${CORVANTIS_CLANG_CL}" -E -P -x cl -cl-std=CL1.1 -cl-no-stdinc -DCORVANTIS_OPENCL_1_1 ${_defs}
            "${source}" -o "${_base}.cl11"
    COMMAND "${CORVANTIS_GZIP}" -n -f -k "${_base}.spirv64" "${_base}.spirv32" "${_base}.spir64" "${_base}.spir32"
            "${_base}.cl12" "${_base}.cl11"
    DEPENDS "${source}"
    COMMENT "Compiling OpenCL program ${program}"
    VERBATIM)
  set(_generated "${out_dir}/${program}.cpp")
  add_custom_command(
    OUTPUT "${_generated}"
    COMMAND "${CMAKE_COMMAND}" -DCORVANTIS_CL_BASE=${_base} -DCORVANTIS_CL_OUTPUT=${_generated}
            -DCORVANTIS_CL_NAME=${program} -P "${_CORVANTIS_CL_EMBED_SCRIPT}"
    DEPENDS "${_base}.spirv64.gz" "${_base}.cl12.gz" "${_CORVANTIS_CL_EMBED_SCRIPT}"
    COMMENT "Embedding OpenCL program ${program}"
    VERBATIM)
  set(${out_generated} "${_generated}" PARENT_SCOPE)
endfunction()

function(corvantis_add_opencl_programs target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set(_out_dir "${CMAKE_CURRENT_BINARY_DIR}/opencl_programs_${target}")
  file(MAKE_DIRECTORY "${_out_dir}")
  set(_all)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(_abs "${source}" ABSOLUTE)
    get_filename_component(_stem "${source}" NAME_WE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_abs}")
    if(_stem MATCHES "_T$")
      file(STRINGS "${_abs}" _first LIMIT_COUNT 1)
      string(REGEX REPLACE "^// types: *" "" _types "${_first}")
      string(REPLACE " " ";" _types "${_types}")
      foreach(type IN LISTS _types)
        _corvantis_opencl_program("${_abs}" "${_out_dir}" "${_stem}_${type}" "${type}" _generated)
        list(APPEND _all "${_generated}")
      endforeach()
    else()
      _corvantis_opencl_program("${_abs}" "${_out_dir}" "${_stem}" "" _generated)
      list(APPEND _all "${_generated}")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${_all})
  set_property(TARGET ${target} PROPERTY CORVANTIS_OPENCL_PROGRAM_DIR "${_out_dir}")
endfunction()
