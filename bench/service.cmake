# The service benchmarks link the service library.
if(TARGET service_status_bench)
  target_link_libraries(service_status_bench PRIVATE service)
endif()
