# The engine library libVelmora.so. The entry points (velmora_exports.cpp)
# are the shared library's own source, taken out of engine_run, and the
# version script exports them alone. Everything else stays hidden (visibility
# and --exclude-libs of the whole build; -fno-gnu-unique, so that dlclose
# really unloads it and an updated engine takes effect). It lies beside
# Sorvald, where the host loads it.
get_target_property(_run_sources engine_run SOURCES)
list(FILTER _run_sources EXCLUDE REGEX "/velmora_exports\\.cpp$")
set_target_properties(engine_run PROPERTIES SOURCES "${_run_sources}")

add_library(Velmora SHARED ${CMAKE_CURRENT_LIST_DIR}/velmora_exports.cpp)
target_link_libraries(Velmora PRIVATE engine_run)
set_target_properties(Velmora PROPERTIES
  OUTPUT_NAME Velmora
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
target_link_options(Velmora PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/velmora_exports.map" -Wl,-Bsymbolic-functions)
set_property(TARGET Velmora APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/velmora_exports.map)
if(COMMAND qva_stamp_build_info)
  qva_stamp_build_info(Velmora)
endif()
