# Guarded: tests/viz's *.cmake files are included both by the test rules and
# by the fuzz-list glob.
foreach(reader ini_section_names ini_section ini_leading_lines)
  if(NOT TARGET fuzz_${reader})
    qva_fuzzer(${reader} ${CMAKE_CURRENT_LIST_DIR}/${reader}_fuzz.cpp
      LIBS viz LABEL viz SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/ini)
  endif()
endforeach()
