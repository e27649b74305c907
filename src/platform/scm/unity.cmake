# Compiled alone in unity builds: defines Fail() in an anonymous namespace,
# as scm_dispatcher.cpp does.
qva_unity_exclude(scm_manager.cpp)
