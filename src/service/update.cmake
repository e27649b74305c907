# The engine update verifies the downloaded library's signature and digest
# with OpenSSL; the version floor falls back to the sources' version when
# the program carries no stamped build information.
find_package(OpenSSL REQUIRED)
target_link_libraries(service PUBLIC OpenSSL::Crypto)
target_compile_definitions(service PRIVATE QVA_PROJECT_VERSION="${PROJECT_VERSION}")
