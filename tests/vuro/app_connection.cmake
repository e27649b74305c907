# Connections to a QV system's applications, tested against the simulated
# QV system of tests/peers/qv_system (library and program).
include(${CMAKE_SOURCE_DIR}/tests/peers/qv_system/qv_system.cmake)

file(GLOB app_connection_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/app_connection_*_test.cpp)
foreach(t ${app_connection_tests})
  get_filename_component(base ${t} NAME_WE)
  if(TARGET vuro_${base})
    target_link_libraries(vuro_${base} PRIVATE vuro_apps qv_system_sim)
    target_compile_definitions(vuro_${base} PRIVATE QV_SYSTEM_PROGRAM="$<TARGET_FILE:qv_system>")
    add_dependencies(vuro_${base} qv_system)
  endif()
endforeach()
