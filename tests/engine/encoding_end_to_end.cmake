# The encoding thread with the decode workers, record post-processing and
# the SQLite index; reads the shared RTP captures.
if(TARGET engine_encoding_end_to_end_test)
  target_link_libraries(engine_encoding_end_to_end_test PRIVATE engine_decoding)
endif()
