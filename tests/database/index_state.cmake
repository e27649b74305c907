# The index's state under the encoding thread's rebuild: the real manager
# over a recording back end, a SQLite file and the private MariaDB.
if(TARGET database_index_state_test)
  target_link_libraries(database_index_state_test PRIVATE engine_decoding)
endif()
