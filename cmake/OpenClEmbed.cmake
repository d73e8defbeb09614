# Script mode: writes the C++ file that holds the six gzip members of one OpenCL program and registers it.
# Called by corvantis_add_opencl_programs (GpuShaders.cmake) with CORVANTIS_CL_BASE, CORVANTIS_CL_OUTPUT and
# CORVANTIS_CL_NAME.

set(_forms spirv64 spirv32 spir64 spir32 cl12 cl11)
# Address bits and lowest OpenCL version of each form, in the preference order of the variant list.
set(_bits 64 32 64 32 0 0)
set(_major 2 2 1 1 1 1)
set(_minor 0 0 2 2 2 1)
set(_out "// Generated from ${CORVANTIS_CL_NAME}.cl; do not edit.\n#include \"gpu/ocl_program.h\"\n\nnamespace {\n\n")
foreach(form IN LISTS _forms)
  file(READ "${CORVANTIS_CL_BASE}.${form}.gz" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _list "${_list}")
  string(APPEND _out "const unsigned char k_${form}[] = {\n    ${_list}\n};\n\n")
endforeach()
set(_index 0)
foreach(form IN LISTS _forms)
  list(GET _bits ${_index} _b)
  list(GET _major ${_index} _ma)
  list(GET _minor ${_index} _mi)
  string(APPEND _out "const ocl::ProgramVariant v_${form}(k_${form}, sizeof(k_${form}), ${_b}, ${_ma}, ${_mi});\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _out "
const ocl::Program kProgram(\"${CORVANTIS_CL_NAME}\", {&v_spirv64, &v_spirv32, &v_spir64, &v_spir32, &v_cl12, &v_cl11});

}  // namespace

namespace ocl::programs {
const ocl::Program& ${CORVANTIS_CL_NAME}() { return kProgram; }
}  // namespace ocl::programs
")
file(WRITE "${CORVANTIS_CL_OUTPUT}" "${_out}")
