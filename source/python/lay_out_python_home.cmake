# Lays out the interpreter home of a program (see corvantis_python_home). Runs at build time; safe to run again
# over an existing layout, also by two targets that share one program folder.

get_filename_component(distPackages "${STDLIB}/../python3/dist-packages" ABSOLUTE)
get_filename_component(interpreter "${INTERPRETER}" REALPATH)

function(link_once source destination)
  if(IS_SYMLINK "${destination}")
    file(READ_SYMLINK "${destination}" current)
    if(current STREQUAL source)
      return()
    endif()
    file(REMOVE "${destination}")
  endif()
  get_filename_component(parent "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${source}" "${destination}" SYMBOLIC RESULT failed)
  if(failed AND NOT IS_SYMLINK "${destination}")
    message(FATAL_ERROR "Can't create link ${destination}: ${failed}")
  endif()
endfunction()

link_once("${STDLIB}" "${HOME}/lib/python${VERSION}")
link_once("${distPackages}" "${HOME}/lib/python3/dist-packages")
link_once("${interpreter}" "${HOME}/bin/python${VERSION}")

# The interpreter's own site module adds "local/lib/pythonX.Y/dist-packages" below its prefix; the path file
# there puts the home folder itself on the search path, which is where the "modules" package lives.
set(siteDir "${HOME}/local/lib/python${VERSION}/dist-packages")
file(MAKE_DIRECTORY "${siteDir}")
set(pathFile "${siteDir}/corvantis-modules.pth")
set(pathText "../../../..\n")
if(EXISTS "${pathFile}")
  file(READ "${pathFile}" existing)
else()
  set(existing "")
endif()
if(NOT existing STREQUAL pathText)
  file(WRITE "${pathFile}" "${pathText}")
endif()

file(MAKE_DIRECTORY "${HOME}/modules")
file(GLOB moduleFiles "${MODULES}/*.py")
foreach(source IN LISTS moduleFiles)
  get_filename_component(name "${source}" NAME)
  file(COPY_FILE "${source}" "${HOME}/modules/${name}" ONLY_IF_DIFFERENT)
endforeach()
