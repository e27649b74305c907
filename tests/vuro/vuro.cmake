# The libtirpc oracle: vuro_oracle.x run through rpcgen and compiled against
# libtirpc, linked into the tests that compare our bytes with libtirpc's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
find_program(RPCGEN rpcgen REQUIRED)

set(vuro_oracle_dir ${CMAKE_CURRENT_BINARY_DIR}/vuro_oracle)
add_custom_command(
  OUTPUT ${vuro_oracle_dir}/vuro_oracle.h ${vuro_oracle_dir}/vuro_oracle_xdr.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vuro_oracle_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/vuro_oracle.x ${vuro_oracle_dir}/vuro_oracle.x
  COMMAND ${CMAKE_COMMAND} -E chdir ${vuro_oracle_dir} ${RPCGEN} -h vuro_oracle.x -o vuro_oracle.h
  COMMAND ${CMAKE_COMMAND} -E chdir ${vuro_oracle_dir} ${RPCGEN} -c vuro_oracle.x -o vuro_oracle_xdr.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vuro_oracle.x
  VERBATIM)
add_library(vuro_oracle STATIC ${vuro_oracle_dir}/vuro_oracle_xdr.c)
target_include_directories(vuro_oracle PUBLIC ${vuro_oracle_dir})
target_compile_options(vuro_oracle PRIVATE -w)
target_link_libraries(vuro_oracle PUBLIC PkgConfig::TIRPC)

foreach(t vuro_xdr_oracle_test vuro_tcp_stream_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vuro_oracle)
  endif()
endforeach()

# The scripted python peers live in tests/peers.
if(TARGET vuro_client_test)
  target_compile_definitions(vuro_client_test PRIVATE VURO_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
endif()
