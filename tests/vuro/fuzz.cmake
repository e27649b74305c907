# libFuzzer target over the XDR decoders and the record-marked input.
# (This folder's *.cmake files are also included by the test rules, hence
# the guard.)
if(TARGET fuzz_vuro_xdr_decode)
  return()
endif()
qva_fuzzer(vuro_xdr_decode ${CMAKE_CURRENT_LIST_DIR}/fuzz_xdr_decode.cpp
  LIBS vuro qva_test_support
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds
  LABEL vuro)
target_include_directories(fuzz_vuro_xdr_decode PRIVATE ${CMAKE_CURRENT_LIST_DIR})
