# Compiled alone in unity builds: defines short_address() in an anonymous
# namespace, as vuro_server_dispatcher.cpp does.
qva_unity_exclude(vuro_tcp_server.cpp)
