# The configuration library libQuillet.so: the C entry points over the api
# library, the settings store and its own copy of the runtime. The version
# script exports the entry points and hides everything else, so that
# neither the host program nor the engine it loads binds to our runtime.
get_target_property(_api_sources api SOURCES)
list(FILTER _api_sources EXCLUDE REGEX "/quillet_exports\\.cpp$")
set_target_properties(api PROPERTIES SOURCES "${_api_sources}")

add_library(Quillet SHARED ${CMAKE_CURRENT_LIST_DIR}/quillet_exports.cpp)
target_link_libraries(Quillet PRIVATE api)
set_target_properties(Quillet PROPERTIES
  OUTPUT_NAME Quillet
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
# The free routines of the records the client stubs exchange are exported
# under their generated names.
vuro_ipc_export_units(Quillet ipc_da_status ipc_da_dbserver)
# nodelete: a service command's thread may still run when the host unloads
# the library; its code must stay mapped.
target_link_options(Quillet PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/quillet_exports.map"
  -Wl,-Bsymbolic-functions -Wl,-z,nodelete)
set_property(TARGET Quillet APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/quillet_exports.map)
if(COMMAND qva_stamp_build_info)
  qva_stamp_build_info(Quillet)
endif()
