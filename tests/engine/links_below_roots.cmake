# Links planted below the roots of the real Sorvald and libVelmora.so while
# they archive the simulated QV system program's records.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_links_below_roots_test)
  add_dependencies(engine_links_below_roots_test Velmora Sorvald qv_system)
  target_link_libraries(engine_links_below_roots_test PRIVATE service)
endif()
