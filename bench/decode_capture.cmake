# decode_capture: decodes one call-recording capture to a WAV or MP3 file,
# for the benchmarks and for checking a capture by hand.
add_executable(decode_capture ${CMAKE_CURRENT_LIST_DIR}/decode_capture.cpp)
target_link_libraries(decode_capture PRIVATE engine_decoding)
