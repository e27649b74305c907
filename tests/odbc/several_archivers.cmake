# Two real Sorvald processes with libVelmora.so on one database of the
# private MariaDB, served by simulated QV systems in the test's process.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET odbc_several_archivers_test)
  add_dependencies(odbc_several_archivers_test Velmora Sorvald)
  target_link_libraries(odbc_several_archivers_test PRIVATE service qv_system_sim settings)
endif()
