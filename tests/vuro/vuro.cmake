# The libtirpc oracle: vuro_oracle.x run through rpcgen and compiled against
# libtirpc, linked into the tests that compare our bytes with libtirpc's.
include(${CMAKE_CURRENT_LIST_DIR}/cmake/rpcgen_oracle.cmake)
vuro_rpcgen_oracle(vuro_oracle)

foreach(t vuro_xdr_oracle_test vuro_tcp_stream_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vuro_oracle)
  endif()
endforeach()

# The client tests are a program of their own, vuro_client_test: their
# file-local helpers share names with those of the folder's other tests.
