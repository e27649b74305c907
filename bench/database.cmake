# The archive index benchmark links the database library and runs the sqlite3
# command beside it.
if(TARGET database_sqlite_bench)
  target_link_libraries(database_sqlite_bench PRIVATE engine_database)
endif()
