# The crash points of the whole road: the real Sorvald and libVelmora.so
# against the simulated QV system program, killed by strace at each step.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_crash_consistency_test)
  add_dependencies(engine_crash_consistency_test Velmora Sorvald qv_system)
  target_link_libraries(engine_crash_consistency_test PRIVATE service)
endif()
