# Built-in values of the program, turned into one generated header.
set(TESSARO_PRODUCT_NAME "Pelora Tessaro" CACHE STRING "Product name")
set(TESSARO_APP_ID "de.pelora.tessaro" CACHE STRING "Application identifier")
set(TESSARO_VERSION "${PROJECT_VERSION}" CACHE STRING "Program version")
# The portal: the API base used unless PELORA_TESSARO_API moves it (https, no
# trailing slash), and the host name that the German sentences name, which
# stays the same whatever the API base is.
set(TESSARO_DEFAULT_API_BASE "https://portal.pelora.de" CACHE STRING "Built-in API base (https, no trailing slash)")
set(TESSARO_PORTAL_HOST "portal.pelora.de" CACHE STRING "Portal host name shown in messages")

# The updater: where the manifest lives, and the public half of the key pair
# that signs the update archives (a minisign public-key file in Base64; the
# release build sets it, no key is kept in the repository).
set(TESSARO_UPDATER_ENDPOINT "${TESSARO_DEFAULT_API_BASE}/tessaro/latest.json" CACHE STRING "Update manifest address")
set(TESSARO_UPDATER_PUBKEY "" CACHE STRING "Updater public key (minisign public-key file, Base64)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
