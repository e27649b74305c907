# The message records' golden bytes are also encoded by libtirpc, through
# the rpcgen oracle of the message records that tests/vuro builds.
if(TARGET qvnet_qvn_tunnel_msg_test)
  target_sources(qvnet_qvn_tunnel_msg_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tunnel_msg_oracle.cpp)
  target_link_libraries(qvnet_qvn_tunnel_msg_test PRIVATE ipc_oracle)
endif()
