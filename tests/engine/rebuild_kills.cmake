# The index rebuild of the real Sorvald and libVelmora.so, killed part-way.
if(TARGET engine_rebuild_kills_test)
  add_dependencies(engine_rebuild_kills_test Velmora Sorvald)
  target_link_libraries(engine_rebuild_kills_test PRIVATE service)
endif()
