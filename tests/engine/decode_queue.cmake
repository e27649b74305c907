# The decode queue lives in the decoding library; its tests are here so that
# they run under ThreadSanitizer with the other engine threads.
if(TARGET engine_decode_queue_test)
  target_link_libraries(engine_decode_queue_test PRIVATE engine_decoding)
endif()
