# The generated message code: ipcgen.py turns the interface descriptions of
# idl/ into one header and one source per description under
# ${CMAKE_BINARY_DIR}/generated/vuro/ipc, compiled into vuro_ipc. Generated
# files are build products, never committed.
#
# A new description is picked up at the next configure: drop NAME.idl into
# idl/ and include "vuro/ipc/NAME.h". The generator orders the descriptions
# by their imports.
# The interpreter resolved once for the whole build (QVA_PYTHON), not the
# first python3 on the PATH: a version-manager shim there costs most of a
# second at each of the many starts the search makes to inspect it.
set(Python3_EXECUTABLE ${QVA_PYTHON} CACHE FILEPATH "The Python interpreter of the build's generators")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(GLOB _ipc_idl_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/idl/*.idl)
set(VURO_IPC_UNITS "")
foreach(f ${_ipc_idl_files})
  get_filename_component(u ${f} NAME_WE)
  list(APPEND VURO_IPC_UNITS ${u})
endforeach()
set(VURO_IPC_UNITS ${VURO_IPC_UNITS} CACHE INTERNAL "Generated IPC units")
set(VURO_IPC_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/vuro/ipc CACHE INTERNAL "")

set(_ipc_idl "")
set(_ipc_out ${VURO_IPC_GENERATED_DIR}/ipc_registry.h ${VURO_IPC_GENERATED_DIR}/ipc_registry.cpp)
set(_ipc_srcs "")
foreach(u ${VURO_IPC_UNITS})
  list(APPEND _ipc_idl ${CMAKE_CURRENT_LIST_DIR}/idl/${u}.idl)
  list(APPEND _ipc_out ${VURO_IPC_GENERATED_DIR}/${u}.h ${VURO_IPC_GENERATED_DIR}/${u}.cpp)
  list(APPEND _ipc_srcs ${VURO_IPC_GENERATED_DIR}/${u}.h ${VURO_IPC_GENERATED_DIR}/${u}.cpp)
endforeach()

add_custom_command(
  OUTPUT ${_ipc_out}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/ipcgen.py ${VURO_IPC_GENERATED_DIR} ${_ipc_idl}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ipcgen.py ${_ipc_idl}
  COMMENT "Generating the IPC message code"
  VERBATIM)
add_custom_target(vuro_ipc_generated DEPENDS ${_ipc_out})

target_sources(vuro_ipc PRIVATE ${_ipc_srcs})
add_dependencies(vuro_ipc vuro_ipc_generated)

# vuro_ipc_export_units(target unit...)
# Compiles the named units into a deliverable with their free and
# enum-to-text routines at default visibility, so the deliverable exports
# them (the copies in the static vuro_ipc are then never pulled in, since
# the deliverable defines every symbol of those units itself).
function(vuro_ipc_export_units target)
  foreach(u ${ARGN})
    target_sources(${target} PRIVATE ${VURO_IPC_GENERATED_DIR}/${u}.cpp)
    set_source_files_properties(${VURO_IPC_GENERATED_DIR}/${u}.cpp TARGET_DIRECTORY ${target}
      PROPERTIES GENERATED TRUE)
  endforeach()
  target_compile_definitions(${target} PRIVATE "IPC_EXPORT=__attribute__((visibility(\"default\")))")
  add_dependencies(${target} vuro_ipc_generated)
endfunction()
