# velm_shared_library(<target> OUTPUT <name> MAP <version script> SOURCES ... LIBS ...)
# A deliverable shared library: exports exactly what its version script lists, refuses
# undefined symbols at link time, and binds its own calls to its own functions (the driver
# manager is loaded in the same process with functions of the same names).
function(velm_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;MAP" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT} LINK_DEPENDS ${ARG_MAP})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${ARG_MAP}
    -Wl,-Bsymbolic-functions)
  # clang leaves its sanitizer runtime to the executable, so the fuzz configuration's
  # libraries keep those references open.
  if(NOT VELM_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()
