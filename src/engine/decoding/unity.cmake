# pcap.h defines SOCKET as a macro, which breaks the runtime's socket header
# in any source batched after the capture decoder.
qva_unity_exclude(call_recording_decoder.cpp)
