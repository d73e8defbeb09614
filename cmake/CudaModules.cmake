# The CUDA device modules of the GPU layer.
#
# corvantis_add_cuda_modules(<target> SOURCES <file.cu>...) compiles each module with nvcc into an object
# that carries PTX only, for the oldest virtual architecture the toolkit still supports (the driver compiles
# it for the device in use when the module is loaded), and also writes the module's PTX text to
# <binary dir>/cuda_modules/<name>.ptx, where the registry tests compare its entries with the kernel
# catalogue. The PTX folder is kept as the target's CORVANTIS_CUDA_PTX_DIR property.
#
# Where nvcc is missing nothing is compiled; callers test CMAKE_CUDA_COMPILER first.

function(corvantis_cuda_virtual_architecture out)
  execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-arch OUTPUT_VARIABLE _arches ERROR_QUIET
                  RESULT_VARIABLE _status)
  string(REGEX MATCH "compute_[0-9]+" _lowest "${_arches}")
  if(NOT _status EQUAL 0 OR NOT _lowest)
    set(_lowest compute_75)
  endif()
  set(${out} "${_lowest}" PARENT_SCOPE)
endfunction()

function(corvantis_add_cuda_modules target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  corvantis_cuda_virtual_architecture(_arch)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/cuda_modules")
  file(MAKE_DIRECTORY "${_dir}")
  set(_flags -std=c++17 -O2 -default-stream per-thread "-I${PROJECT_SOURCE_DIR}/source"
             -gencode "arch=${_arch},code=${_arch}")
  set(_objects)
  set(_ptx_files)
  foreach(_source IN LISTS ARG_SOURCES)
    get_filename_component(_name "${_source}" NAME_WE)
    set(_object "${_dir}/${_name}.o")
    set(_ptx "${_dir}/${_name}.ptx")
    add_custom_command(
      OUTPUT "${_object}"
      COMMAND "${CMAKE_CUDA_COMPILER}" -c "${_source}" -o "${_object}" ${_flags} -Xcompiler -fPIC
      DEPENDS "${_source}" ${ARG_DEPENDS}
      COMMENT "Compiling the CUDA module ${_name}"
      VERBATIM)
    add_custom_command(
      OUTPUT "${_ptx}"
      COMMAND "${CMAKE_CUDA_COMPILER}" -ptx "${_source}" -o "${_ptx}" ${_flags}
      DEPENDS "${_source}" ${ARG_DEPENDS}
      COMMENT "Writing the PTX of the CUDA module ${_name}"
      VERBATIM)
    list(APPEND _objects "${_object}")
    list(APPEND _ptx_files "${_ptx}")
  endforeach()
  set_source_files_properties(${_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${_objects})
  add_custom_target(${target}_ptx DEPENDS ${_ptx_files})
  add_dependencies(${target} ${target}_ptx)
  set_property(TARGET ${target} PROPERTY CORVANTIS_CUDA_PTX_DIR "${_dir}")
endfunction()
