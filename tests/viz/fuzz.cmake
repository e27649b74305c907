file(GLOB viz_fuzz_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzzers/*.cmake)
foreach(f ${viz_fuzz_lists})
  include(${f})
endforeach()
