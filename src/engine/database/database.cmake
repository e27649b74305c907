# Record descriptions and call-associated data files are read with Expat.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
target_link_libraries(engine_database PUBLIC PkgConfig::EXPAT)
# SQLite is opened at run time by name (dlopen); only its header is used.
target_link_libraries(engine_database PUBLIC ${CMAKE_DL_LIBS})
# SHA-1 of the query server's proof and its random challenge.
find_package(OpenSSL REQUIRED)
target_link_libraries(engine_database PUBLIC OpenSSL::Crypto)
