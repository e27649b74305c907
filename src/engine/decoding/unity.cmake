# pcap.h defines SOCKET as a macro, which breaks the runtime's socket header
# in any source batched after the capture decoder.
qva_unity_exclude(call_recording_decoder.cpp)
# Its buffer struct holds types from its own anonymous namespace: fine as a
# file of its own, a -Wsubobject-linkage warning inside a batch.
qva_unity_exclude(jitter_buffer.cpp)
