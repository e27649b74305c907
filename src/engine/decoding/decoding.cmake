# The G.729 codec is linked; LAME is opened at run time by name (dlopen), so
# only its header is needed here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BCG729 REQUIRED IMPORTED_TARGET libbcg729)
target_link_libraries(engine_decoding PUBLIC PkgConfig::BCG729 ${CMAKE_DL_LIBS})
# Call recordings are packet captures, read with libpcap.
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
target_link_libraries(engine_decoding PUBLIC PkgConfig::PCAP)
