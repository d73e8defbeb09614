# One helper per kind of target, so that a new library with its test binary takes a few lines.

set(CORVANTIS_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# corvantis_add_library(<name> DIRS <folder>... [DEPS <target>...] [PRIVATE_DEPS <target>...])
# Builds the static library corvantis_<name> from every .cpp/.c file directly inside the folders.
function(corvantis_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.c")
    list(APPEND sources ${found})
  endforeach()
  set(target corvantis_${name})
  if(NOT sources)
    # A library folder that holds only headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/source" "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/source" "${CMAKE_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE ${CORVANTIS_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# corvantis_add_test(<name> [DIRS <folder>...] [SOURCES <file>...] DEPS <target>...)
# Builds the GoogleTest program test_<name> and registers its tests with CTest. Tests find their fixtures
# through CORVANTIS_TEST_DATA and may write below CORVANTIS_TEST_TMP.
function(corvantis_add_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(${target} PRIVATE ${CORVANTIS_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    CORVANTIS_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
    CORVANTIS_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvantis_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()

# corvantis_add_benchmark(<name> SOURCES <file>... DEPS <target>...)
function(corvantis_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target bench_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${CORVANTIS_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
