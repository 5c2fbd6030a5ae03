# Fails when code outside the parallel layer includes the work-stealing runtime's headers.
# Kernels reach the runtime only through src/parallel, which keeps
# every task the runtime sees one that carries the library's pool mark and panic slot.
# The platform bring-up test checks the runtime itself and may include it.
#
# Usage: cmake -DROOT=<source dir> -P check_tbb_confinement.cmake

if(NOT ROOT)
  message(FATAL_ERROR "pass -DROOT=<source dir>")
endif()

file(GLOB_RECURSE candidates
     "${ROOT}/src/*.hpp" "${ROOT}/src/*.cpp" "${ROOT}/src/*.h"
     "${ROOT}/libs/*.hpp" "${ROOT}/libs/*.cpp" "${ROOT}/libs/*.h"
     "${ROOT}/python/*.hpp" "${ROOT}/python/*.cpp" "${ROOT}/python/*.h"
     "${ROOT}/tests/*.hpp" "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.h"
     "${ROOT}/bench/*.hpp" "${ROOT}/bench/*.cpp" "${ROOT}/bench/*.h")

set(allowed_prefixes "${ROOT}/src/parallel/")
set(allowed_files "${ROOT}/tests/cpp/platform_test.cpp")

set(offenders "")
foreach(file IN LISTS candidates)
  set(allowed FALSE)
  foreach(prefix IN LISTS allowed_prefixes)
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0)
      set(allowed TRUE)
    endif()
  endforeach()
  if(file IN_LIST allowed_files)
    set(allowed TRUE)
  endif()
  if(allowed)
    continue()
  endif()
  file(STRINGS "${file}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](oneapi/)?tbb/")
  if(hits)
    file(RELATIVE_PATH rel "${ROOT}" "${file}")
    list(APPEND offenders "${rel}")
  endif()
endforeach()

if(offenders)
  list(JOIN offenders "\n  " listed)
  message(FATAL_ERROR "the runtime's headers are included outside src/parallel:\n  ${listed}")
endif()
message(STATUS "runtime headers confined to src/parallel")
