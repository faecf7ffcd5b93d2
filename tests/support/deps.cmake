# Loopback HTTPS server and test certificates.
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(hushwright_test_support PUBLIC nlohmann_json::nlohmann_json)  # LoopbackWssServer
