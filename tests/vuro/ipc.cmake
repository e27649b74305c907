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
  vuro_ipc_export_units(vuro_ipc_export_probe ipc_da_status ipc_da_dbserver qvn_tunnel_msg)
  target_link_libraries(vuro_ipc_export_probe PRIVATE vuro_ipc vuro)
  add_dependencies(vuro_ipc_exports_test vuro_ipc_export_probe)
endif()

# The libtirpc oracle of the message records: ipc_oracle.x through rpcgen.
if(TARGET vuro_ipc_oracle_test)
  include(${CMAKE_CURRENT_LIST_DIR}/cmake/rpcgen_oracle.cmake)
  vuro_rpcgen_oracle(ipc_oracle)
  target_link_libraries(vuro_ipc_oracle_test PRIVATE ipc_oracle)
  set_source_files_properties(${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp PROPERTIES GENERATED TRUE)
  target_sources(vuro_ipc_oracle_test PRIVATE ${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp)
  add_dependencies(vuro_ipc_oracle_test vuro_ipc_generated)
endif()
