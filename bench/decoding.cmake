# The codec benchmarks link the decoding library and read the shared RTP
# captures; they compare against ffmpeg when it is installed.
if(TARGET decoding_codecs_bench)
  target_link_libraries(decoding_codecs_bench PRIVATE engine_decoding)
  target_compile_definitions(decoding_codecs_bench PRIVATE QVA_SHARED_DIR="${QVA_SHARED_DIR}")
endif()
# Capture decoding against sox and ffmpeg on the same audio.
if(TARGET decoding_capture_bench)
  target_link_libraries(decoding_capture_bench PRIVATE engine_decoding)
  target_compile_definitions(decoding_capture_bench PRIVATE QVA_SHARED_DIR="${QVA_SHARED_DIR}")
endif()
# The encoding thread's scan of a storage tree against find over the same tree.
if(TARGET decoding_scan_bench)
  target_link_libraries(decoding_scan_bench PRIVATE engine_decoding)
endif()
# The index rebuild through the engine's pieces against find and the sqlite3
# command on the same tree.
if(TARGET decoding_rebuild_bench)
  target_link_libraries(decoding_rebuild_bench PRIVATE engine_decoding)
endif()
