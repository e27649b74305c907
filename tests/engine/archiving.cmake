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
# The archiving tests without a program of their own are in the folder's
# shared program.
if(TARGET engine_tests)
  # The download table runs the post-processing inside a failing flush.
  target_link_libraries(engine_tests PRIVATE engine_archiving engine_decoding qv_system_sim)
endif()
# These read the written descriptions back through the archive's reader.
foreach(t engine_archiving_description_test engine_archiving_self_test_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE engine_database)
  endif()
endforeach()

# The engine as a process of its own, killed and restarted by the
# durability test.
add_executable(archiving_engine_run ${CMAKE_CURRENT_LIST_DIR}/archiving_engine_run.cpp)
target_link_libraries(archiving_engine_run PRIVATE engine_archiving)
if(TARGET engine_archiving_durability_test)
  add_dependencies(engine_archiving_durability_test archiving_engine_run)
endif()

# One of several archivers taking numbers from the counters of one root, as
# a process of its own, for the counter test across processes (in the
# folder's shared program).
add_executable(counter_worker ${CMAKE_CURRENT_LIST_DIR}/counter_worker.cpp)
target_link_libraries(counter_worker PRIVATE engine_archiving)
if(TARGET engine_tests)
  add_dependencies(engine_tests counter_worker)
endif()

# The simulated system's call recordings, decoded and indexed by the engine.
if(TARGET engine_archiving_call_recordings_test)
  target_link_libraries(engine_archiving_call_recordings_test PRIVATE engine_decoding engine_database)
endif()
