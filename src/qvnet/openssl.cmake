# Tunnels run over OpenSSL (libssl-dev).
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(qvnet PUBLIC OpenSSL::SSL OpenSSL::Crypto)
