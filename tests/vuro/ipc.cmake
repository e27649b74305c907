# The type registry of the generated message code (fill and compare routines
# for every record) is built for the tests only.
if(TARGET vuro_ipc_types_test)
  set_source_files_properties(${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp PROPERTIES GENERATED TRUE)
  target_sources(vuro_ipc_types_test PRIVATE ${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp)
  add_dependencies(vuro_ipc_types_test vuro_ipc_generated)
endif()

# The export mark: a shared library that compiles two units as a deliverable
# does (vuro_ipc_export_units), whose dynamic symbol table the test reads.
if(TARGET vuro_ipc_exports_test)
  add_library(vuro_ipc_export_probe SHARED)
  vuro_ipc_export_units(vuro_ipc_export_probe ipc_da_status ipc_da_dbserver)
  target_link_libraries(vuro_ipc_export_probe PRIVATE vuro_ipc vuro)
  add_dependencies(vuro_ipc_exports_test vuro_ipc_export_probe)
  target_compile_definitions(vuro_ipc_exports_test PRIVATE
    VURO_IPC_EXPORT_PROBE="$<TARGET_FILE:vuro_ipc_export_probe>")
endif()

# The libtirpc oracle of the message records: ipc_oracle.x through rpcgen.
if(TARGET vuro_ipc_oracle_test)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
  find_program(RPCGEN rpcgen REQUIRED)
  set(ipc_oracle_dir ${CMAKE_CURRENT_BINARY_DIR}/ipc_oracle)
  add_custom_command(
    OUTPUT ${ipc_oracle_dir}/ipc_oracle.h ${ipc_oracle_dir}/ipc_oracle_xdr.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ipc_oracle_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/ipc_oracle.x ${ipc_oracle_dir}/ipc_oracle.x
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ipc_oracle_dir}/ipc_oracle.h ${ipc_oracle_dir}/ipc_oracle_xdr.c
    COMMAND ${CMAKE_COMMAND} -E chdir ${ipc_oracle_dir} ${RPCGEN} -h ipc_oracle.x -o ipc_oracle.h
    COMMAND ${CMAKE_COMMAND} -E chdir ${ipc_oracle_dir} ${RPCGEN} -c ipc_oracle.x -o ipc_oracle_xdr.c
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ipc_oracle.x
    VERBATIM)
  add_library(ipc_oracle STATIC ${ipc_oracle_dir}/ipc_oracle_xdr.c)
  target_include_directories(ipc_oracle PUBLIC ${ipc_oracle_dir})
  target_compile_options(ipc_oracle PRIVATE -w)
  target_link_libraries(ipc_oracle PUBLIC PkgConfig::TIRPC)
  target_link_libraries(vuro_ipc_oracle_test PRIVATE ipc_oracle)
  set_source_files_properties(${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp PROPERTIES GENERATED TRUE)
  target_sources(vuro_ipc_oracle_test PRIVATE ${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp)
  add_dependencies(vuro_ipc_oracle_test vuro_ipc_generated)
endif()
