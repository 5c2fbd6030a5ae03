# tovek_library(<name> <dir> [DEPS ...]): a static library of every .cpp under <dir>,
# with <dir>'s parent as include root so headers are reached as "area/file.hpp".
# An area without sources yet becomes an interface library.
function(tovek_library name dir)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT "${dir}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
