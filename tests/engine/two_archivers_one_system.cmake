# Two real Sorvald processes (with libVelmora.so) configured for one QV
# system on one root, against the simulated QV system program.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
if(TARGET engine_two_archivers_one_system_test)
  add_dependencies(engine_two_archivers_one_system_test Velmora Sorvald qv_system)
  target_link_libraries(engine_two_archivers_one_system_test PRIVATE service)
  target_compile_definitions(engine_two_archivers_one_system_test PRIVATE
    VELMORA_PATH="$<TARGET_FILE:Velmora>"
    SORVALD_PATH="$<TARGET_FILE:Sorvald>"
    QV_SYSTEM_PROGRAM="$<TARGET_FILE:qv_system>")
endif()
