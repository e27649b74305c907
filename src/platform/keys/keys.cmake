# The key containers are RSA key pairs handled through OpenSSL's EVP
# interface.
find_package(OpenSSL REQUIRED)
target_link_libraries(platform_keys PUBLIC OpenSSL::Crypto)
