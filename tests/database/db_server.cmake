# The query server's tests serve it on a real VURO TCP server.
target_link_libraries(database_db_server_test PRIVATE service)
target_link_libraries(database_query_server_backends_test PRIVATE service)
target_link_libraries(database_query_server_clients_test PRIVATE service)
