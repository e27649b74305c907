# libFuzzer target over the tunnel's frame handling.
if(TARGET fuzz_qvn_tunnel_frames)
  return()
endif()
qva_fuzzer(qvn_tunnel_frames ${CMAKE_CURRENT_LIST_DIR}/fuzz_tunnel_frames.cpp
  LIBS qvnet qva_test_support
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds
  LABEL qvnet)
