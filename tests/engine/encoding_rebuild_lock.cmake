# The rebuild lock of the encoding thread lives in the decoding library.
if(TARGET engine_encoding_rebuild_lock_test)
  target_link_libraries(engine_encoding_rebuild_lock_test PRIVATE engine_decoding)
endif()
