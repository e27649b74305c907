# The archive index benchmark links the database library and runs the sqlite3
# command beside it; the search benchmark runs the query server's word
# matcher beside grep; the download benchmark serves records through the query
# server on a real VURO server beside raw loopback TCP; the query search
# benchmark serves searches through it beside grep; the writers benchmark
# indexes alone and beside clients' endless writing statements.
if(TARGET database_sqlite_bench)
  target_link_libraries(database_sqlite_bench PRIVATE engine_database)
endif()
if(TARGET database_search_bench)
  target_link_libraries(database_search_bench PRIVATE engine_database)
endif()
if(TARGET database_download_bench)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(database_download_bench PRIVATE engine_database service OpenSSL::Crypto)
endif()
if(TARGET database_query_search_bench)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(database_query_search_bench PRIVATE engine_database service OpenSSL::Crypto)
endif()
if(TARGET database_query_writers_bench)
  target_link_libraries(database_query_writers_bench PRIVATE engine_database service)
endif()
