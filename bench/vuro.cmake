# The VURO benchmarks link the library, the libtirpc oracle (built by
# tests/vuro/vuro.cmake) and the test doubles of tests/vuro.
foreach(b vuro_xdr_bench vuro_rpc_bench)
  if(TARGET ${b})
    target_link_libraries(${b} PRIVATE vuro)
    target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/tests/vuro)
  endif()
endforeach()
if(TARGET vuro_xdr_bench AND TARGET vuro_oracle)
  target_link_libraries(vuro_xdr_bench PRIVATE vuro_oracle)
endif()
