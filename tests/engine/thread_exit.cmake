# libVelmora.so registers nothing to run at a thread's exit: it is unloaded
# with dlclose while the process's threads live on.
if(TARGET Velmora)
  _qva_test_target(Velmora)
  add_test(NAME engine_no_thread_exit_calls
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:Velmora>
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_thread_exit_imports.cmake)
  set_tests_properties(engine_no_thread_exit_calls PROPERTIES LABELS engine
                       SKIP_REGULAR_EXPRESSION "SKIP: nm is missing")
endif()
