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

# libFuzzer target over one server connection with the status and control
# module.
qva_fuzzer(vuro_dispatcher ${CMAKE_CURRENT_LIST_DIR}/fuzz_vuro_dispatcher.cpp
  LIBS service
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/dispatcher_fuzz_seeds
  LABEL service)
target_include_directories(fuzz_vuro_dispatcher PRIVATE ${CMAKE_SOURCE_DIR}/tests/vuro)
