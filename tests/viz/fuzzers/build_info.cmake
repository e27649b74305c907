# Guarded: tests/viz's *.cmake files are included both by the test rules and
# by the fuzz-list glob.
if(NOT TARGET fuzz_build_info)
  qva_fuzzer(build_info ${CMAKE_CURRENT_LIST_DIR}/build_info_fuzz.cpp
    LIBS viz LABEL viz SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/build_info)
endif()
