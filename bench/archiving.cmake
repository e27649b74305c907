# The download benchmark runs the archiving client against the simulated QV
# system.
if(TARGET archiving_download_bench)
  include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)
  target_link_libraries(archiving_download_bench PRIVATE engine_archiving qv_system_sim)
endif()
