# The index rebuild of the real Sorvald and libVelmora.so, killed part-way.
if(TARGET engine_rebuild_kills_test)
  add_dependencies(engine_rebuild_kills_test Velmora Sorvald)
  target_link_libraries(engine_rebuild_kills_test PRIVATE service)
  target_compile_definitions(engine_rebuild_kills_test PRIVATE
    VELMORA_PATH="$<TARGET_FILE:Velmora>"
    SORVALD_PATH="$<TARGET_FILE:Sorvald>")
endif()
