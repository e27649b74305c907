# The archiving tests run the engine's archiving library against the
# simulated QV system of tests/peers/qv_system with its archive application.
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)

file(GLOB archiving_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/archiving_*_test.cpp)
foreach(t ${archiving_tests})
  get_filename_component(base ${t} NAME_WE)
  if(TARGET engine_${base})
    target_link_libraries(engine_${base} PRIVATE engine_archiving qv_system_sim)
  endif()
endforeach()
