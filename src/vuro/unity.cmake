# Compiled alone in unity builds: defines short_address() in an anonymous
# namespace, as vuro_client.cpp does.
qva_unity_exclude(vuro_tcp_stream.cpp)
