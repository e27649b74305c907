# The engine library test loads the built libVelmora.so.
if(TARGET engine_velmora_library_test AND TARGET Velmora)
  add_dependencies(engine_velmora_library_test Velmora)
  target_link_libraries(engine_velmora_library_test PRIVATE ${CMAKE_DL_LIBS})
endif()

# The whole road: the real Sorvald and libVelmora.so against the simulated
# QV system program, read back with sqlite3 and the python client.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_engine_main_job_test)
  add_dependencies(engine_engine_main_job_test Velmora Sorvald qv_system)
  target_link_libraries(engine_engine_main_job_test PRIVATE service)
endif()

# The engine's host for the life-cycle tests, a program of its own so that
# the engine reads the test's settings file beside it.
add_executable(velmora_host ${CMAKE_CURRENT_LIST_DIR}/velmora_host.cpp)
target_link_libraries(velmora_host PRIVATE qva_test_support ${CMAKE_DL_LIBS})
if(TARGET engine_engine_life_cycle_test)
  add_dependencies(engine_engine_life_cycle_test Velmora velmora_host)
  target_link_libraries(engine_engine_life_cycle_test PRIVATE service)
endif()

# Ten engine runs in one Sorvald, ended by updates from a simulated master.
if(TARGET engine_engine_update_cycles_test)
  add_dependencies(engine_engine_update_cycles_test Velmora Sorvald)
  target_link_libraries(engine_engine_update_cycles_test PRIVATE service qv_system_sim)
endif()
