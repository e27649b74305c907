# The named-pipe bridge's tests start the QVN node peer program and the
# mariadb command.
include(${CMAKE_SOURCE_DIR}/tests/peers/qvn_node/qvn_node.cmake)
if(TARGET qvnet_pipe2qvn_proxy_test)
  add_dependencies(qvnet_pipe2qvn_proxy_test qvn_node_peer)
endif()
if(TARGET qvnet_pipe2qvn_proxy_test)
  target_link_libraries(qvnet_pipe2qvn_proxy_test PRIVATE engine_odbc)
endif()
