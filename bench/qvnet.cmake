# The QVN channel benchmark links the QVN library.
target_link_libraries(qvn_channel_bench PRIVATE qvnet)
# So does the idle tunnel's.
target_link_libraries(qvn_idle_bench PRIVATE qvnet)
