# Digest texts of both programs (MD5 in hexadecimal), over OpenSSL's EVP interface.
cx_package(framework/cx_digest DEPS OpenSSL::Crypto)
