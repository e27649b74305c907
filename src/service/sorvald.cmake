# The service program Sorvald: program_main.cpp holds its main(), so it is
# taken out of the service library and built into the executable alone.
get_target_property(_service_sources service SOURCES)
list(FILTER _service_sources EXCLUDE REGEX "/program_main\\.cpp$")
set_target_properties(service PROPERTIES SOURCES "${_service_sources}")

add_executable(Sorvald ${CMAKE_CURRENT_LIST_DIR}/program_main.cpp)
target_link_libraries(Sorvald PRIVATE service)
set_target_properties(Sorvald PROPERTIES
  OUTPUT_NAME Sorvald
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
# Exported: only the free routines of the status and control records (the
# engine frees what the status servants give it through them) and the
# runtime's record of log refusals told (the engine's copy of the runtime
# asks it, so that each is said once per process). The dynamic
# list names them; everything else of the program, its copy of the runtime
# included, stays hidden so that the engine never binds to it.
vuro_ipc_export_units(Sorvald ipc_da_status)
target_link_options(Sorvald PRIVATE
  "-Wl,--dynamic-list=${CMAKE_CURRENT_LIST_DIR}/sorvald_exports.list")
set_property(TARGET Sorvald APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sorvald_exports.list)
if(COMMAND qva_stamp_build_info)
  qva_stamp_build_info(Sorvald)
endif()
