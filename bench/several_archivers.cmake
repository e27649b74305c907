# Two real Sorvald processes with libVelmora.so indexing into one database
# of the private MariaDB, against simulated QV systems in the benchmark.
if(TARGET several_archivers_bench)
  include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
  add_dependencies(several_archivers_bench Sorvald Velmora)
  target_link_libraries(several_archivers_bench PRIVATE qv_system_sim settings)
  target_compile_definitions(several_archivers_bench PRIVATE
    SORVALD_PATH="$<TARGET_FILE:Sorvald>"
    VELMORA_PATH="$<TARGET_FILE:Velmora>")
endif()
