# A scripted ODBC driver that the wrapper tests load through the driver
# manager, for failures a real server cannot produce.
add_library(qva_fake_odbc_driver MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_odbc_driver.c)
set_target_properties(qva_fake_odbc_driver PROPERTIES C_VISIBILITY_PRESET default)
add_dependencies(odbc_odbc_wrapper_test qva_fake_odbc_driver)
