# The socket wrapper's benchmarks link the foundation runtime.
target_link_libraries(viz_socket_bench PRIVATE viz)
