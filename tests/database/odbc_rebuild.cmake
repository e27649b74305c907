# The rebuild of the encoding thread on the ODBC index.
if(TARGET database_odbc_rebuild_test)
  target_link_libraries(database_odbc_rebuild_test PRIVATE engine_decoding)
endif()
