# Guarded: tests/viz's *.cmake files are included both by the test rules and
# by the fuzz-list glob.
if(NOT TARGET fuzz_viz_printf)
  qva_fuzzer(viz_printf ${CMAKE_CURRENT_LIST_DIR}/printf_fuzz.cpp
    LIBS viz LABEL viz SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/printf)
endif()
