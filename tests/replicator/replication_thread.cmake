# The replication thread's tests start the QVN node peer program, which
# stands for the QV system.
include(${CMAKE_SOURCE_DIR}/tests/peers/qvn_node/qvn_node.cmake)
if(TARGET replicator_replication_thread_test)
  target_compile_definitions(replicator_replication_thread_test PRIVATE
    QVN_NODE_PEER_PROGRAM="$<TARGET_FILE:qvn_node_peer>")
  add_dependencies(replicator_replication_thread_test qvn_node_peer)
endif()
