# The type registry of the generated message code (fill and compare routines
# for every record) is built for the tests only.
if(TARGET vuro_ipc_types_test)
  set_source_files_properties(${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp PROPERTIES GENERATED TRUE)
  target_sources(vuro_ipc_types_test PRIVATE ${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp)
  add_dependencies(vuro_ipc_types_test vuro_ipc_generated)
endif()
