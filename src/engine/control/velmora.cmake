# The engine library libVelmora.so. The run life cycle (engine_run.cpp and
# the engine's thread kinds) sits above every engine library, so it is taken
# out of engine_control into the static library engine_run; the entry points
# (velmora_exports.cpp) are the shared library's own source, and the version
# script exports them alone. Everything else stays hidden (visibility and
# --exclude-libs of the whole build; -fno-gnu-unique, so that dlclose really
# unloads it and an updated engine takes effect). It lies beside Sorvald,
# where the host loads it.
get_target_property(_control_sources engine_control SOURCES)
set(_run_sources ${_control_sources})
list(FILTER _run_sources INCLUDE REGEX "/(engine_run|engine_thread_kinds)\\.cpp$")
list(FILTER _control_sources EXCLUDE REGEX "/(engine_run|engine_thread_kinds|velmora_exports)\\.cpp$")
set_target_properties(engine_control PROPERTIES SOURCES "${_control_sources}")

add_library(engine_run STATIC ${_run_sources})
target_include_directories(engine_run PUBLIC ${QVA_SOURCE_ROOT} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(engine_run PUBLIC engine_control engine_archiving engine_decoding engine_database
                      engine_threadpool engine_replicator qvnet)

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
