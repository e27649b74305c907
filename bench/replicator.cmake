# The replication benchmark links the replicator.
if(TARGET replicator_first_pass_bench)
  target_link_libraries(replicator_first_pass_bench PRIVATE engine_replicator)
endif()
