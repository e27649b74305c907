# libFuzzer target over the HTTP reply parser of the update client. (This
# folder's *.cmake files are also included by the test rules, hence the
# guard.)
if(TARGET fuzz_http_reply)
  return()
endif()
qva_fuzzer(http_reply ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_reply.cpp
  LIBS service
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/http_fuzz_seeds
  LABEL service)
