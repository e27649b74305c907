# libFuzzer target over loading settings files. (This folder's *.cmake files
# are also included by the test rules, hence the guard.)
if(TARGET fuzz_settings_load)
  return()
endif()
qva_fuzzer(settings_load ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings_load.cpp
  LIBS settings
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds
  LABEL settings)
