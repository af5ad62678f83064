# Extra link dependencies of the P2P connection library's core.
find_package(OpenSSL REQUIRED)
target_link_libraries(pellix_core PUBLIC OpenSSL::Crypto)
find_package(jsoncpp CONFIG REQUIRED)
target_link_libraries(pellix_core PUBLIC JsonCpp::JsonCpp)
# The nolt channels run on the older nolt revision built for this library.
# Linked whole, as the shared library links it, so that both may name it in
# one link line.
target_link_libraries(pellix_core PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolt_pellix_internal>")
