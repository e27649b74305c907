# Compiled alone in unity builds: a deliverable compiles some generated
# units itself (vuro_ipc_export_units) and must not pull the library's copy
# of them in with another unit's object file.
foreach(u ${VURO_IPC_UNITS})
  qva_unity_exclude(${VURO_IPC_GENERATED_DIR}/${u}.cpp)
endforeach()
