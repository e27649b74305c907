# The driver manager is unixODBC, linked; the drivers are loaded by it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
target_link_libraries(engine_odbc PUBLIC PkgConfig::ODBC)
