# The digests of the download's confirmation note.
find_package(OpenSSL REQUIRED)
target_link_libraries(engine_storage PUBLIC OpenSSL::Crypto)
