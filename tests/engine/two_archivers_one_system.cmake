# Two real Sorvald processes (with libVelmora.so) configured for one QV
# system on one root, against the simulated QV system program.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_two_archivers_one_system_test)
  add_dependencies(engine_two_archivers_one_system_test Velmora Sorvald qv_system)
  target_link_libraries(engine_two_archivers_one_system_test PRIVATE service)
endif()
