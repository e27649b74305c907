# Compiled alone in unity builds: viz_build_info_default.cpp holds the
# unstamped block that a stamped program replaces, so it must stay an object
# file of its own.
qva_unity_exclude(viz_build_info_default.cpp)
