# The encoding thread lives in the decoding library; its tests are here so
# that they run under ThreadSanitizer with the other engine threads.
if(TARGET engine_encoding_thread_test)
  target_link_libraries(engine_encoding_thread_test PRIVATE engine_decoding)
endif()
