# The whole road: the real Sorvald and libVelmora.so against the simulated
# QV system in the benchmark's process, the index counted with SQLite.
if(TARGET road_throughput_bench)
  include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
  find_package(SQLite3 REQUIRED)
  add_dependencies(road_throughput_bench Sorvald Velmora)
  target_link_libraries(road_throughput_bench PRIVATE qv_system_sim settings qva_test_support SQLite::SQLite3)
  target_compile_definitions(road_throughput_bench PRIVATE
    SORVALD_PATH="$<TARGET_FILE:Sorvald>"
    VELMORA_PATH="$<TARGET_FILE:Velmora>")
endif()
