# The record road under I/O errors: the real Sorvald and libVelmora.so
# against the simulated QV system program, one system call made to fail by
# strace in each row.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_io_fault_test)
  add_dependencies(engine_io_fault_test Velmora Sorvald qv_system)
  target_link_libraries(engine_io_fault_test PRIVATE service)
endif()
