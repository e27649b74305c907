# The connections to a QV system's applications call the system controller
# through the generated IPC_SC stubs, so they cannot live in vuro itself
# (vuro_ipc builds on vuro): they make a library of their own over both.
qva_library(vuro_apps vuro/apps DEPS vuro vuro_ipc)
add_dependencies(vuro_apps vuro_ipc_generated)
