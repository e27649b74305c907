# libFuzzer target over the RTP packet decoder. (This folder's *.cmake files
# are also included by the test rules, hence the guard.)
if(TARGET fuzz_packet_decoder)
  return()
endif()
qva_fuzzer(packet_decoder ${CMAKE_CURRENT_LIST_DIR}/fuzz_packet_decoder.cpp
  LIBS engine_decoding
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds
  LABEL decoding)
