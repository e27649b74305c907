# The simulated QV system: the library qv_system_sim (Qv_System_Sim,
# Fault_Relay, the archive application and the call recordings it makes)
# for in-process tests, and the program qv_system for tests that kill and
# restart a QV system and for running the archiver by hand. Any test
# folder's *.cmake may include this file; it defines its targets once.
if(NOT TARGET qv_system_sim)
  add_library(qv_system_sim STATIC
    ${CMAKE_CURRENT_LIST_DIR}/qv_system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_relay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qv_archive_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_recordings.cpp)
  target_include_directories(qv_system_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  # Recordings are written with libpcap, G.729 encoded with bcg729.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_SIM_CAPTURE REQUIRED IMPORTED_TARGET libpcap libbcg729)
  target_link_libraries(qv_system_sim PUBLIC engine_archiving service vuro_ipc vuro viz PkgConfig::QV_SIM_CAPTURE)

  add_executable(qv_system ${CMAKE_CURRENT_LIST_DIR}/qv_system_main.cpp)
  target_link_libraries(qv_system PRIVATE qv_system_sim)
endif()
