# The replication benchmark links the replicator and the QVN library, and
# starts the QVN node peer program as the far end of its tunnel.
if(TARGET replicator_first_pass_bench)
  include(${CMAKE_SOURCE_DIR}/tests/peers/qvn_node/qvn_node.cmake)
  target_link_libraries(replicator_first_pass_bench PRIVATE engine_replicator qvnet qva_test_support)
  target_compile_definitions(replicator_first_pass_bench PRIVATE QVN_NODE_PEER_PROGRAM="$<TARGET_FILE:qvn_node_peer>")
  add_dependencies(replicator_first_pass_bench qvn_node_peer)
endif()
