# libFuzzer target over the description and call-associated data readers.
# (This folder's *.cmake files are also included by the test rules, hence
# the guard.)
if(TARGET fuzz_description_readers)
  return()
endif()
qva_fuzzer(description_readers ${CMAKE_CURRENT_LIST_DIR}/fuzz_description_readers.cpp
  LIBS engine_database
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds
  LABEL database)

# libFuzzer target over one server connection with the query-server module.
qva_fuzzer(db_server ${CMAKE_CURRENT_LIST_DIR}/fuzz_db_server.cpp
  LIBS engine_database service
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/db_server_fuzz_seeds
  LABEL database)
target_include_directories(fuzz_db_server PRIVATE ${CMAKE_SOURCE_DIR}/tests/vuro)
