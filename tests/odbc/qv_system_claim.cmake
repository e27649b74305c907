# The claim of a QV system in an external index, on the private MariaDB.
if(TARGET odbc_qv_system_claim_test)
  target_link_libraries(odbc_qv_system_claim_test PRIVATE engine_archiving)
endif()
