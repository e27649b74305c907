# The QVN node peer program (a node with a tunnel listener), for tests
# that kill the far end of a tunnel. Any test folder's *.cmake may include
# this file; it defines its target once.
if(NOT TARGET qvn_node_peer)
  add_executable(qvn_node_peer ${CMAKE_CURRENT_LIST_DIR}/qvn_node_peer.cpp)
  target_include_directories(qvn_node_peer PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qvn_node_peer PRIVATE qvnet)
endif()
