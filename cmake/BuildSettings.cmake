# Built-in values of the program, turned into one generated header.
set(TESSARO_PRODUCT_NAME "Pelora Tessaro" CACHE STRING "Product name")
set(TESSARO_APP_ID "de.pelora.tessaro" CACHE STRING "Application identifier")
set(TESSARO_VERSION "${PROJECT_VERSION}" CACHE STRING "Program version")
# The portal: the API base used unless PELORA_TESSARO_API moves it (https, no
# trailing slash), and the host name that the German sentences name, which
# stays the same whatever the API base is.
set(TESSARO_DEFAULT_API_BASE "https://portal.pelora.de" CACHE STRING "Built-in API base (https, no trailing slash)")
set(TESSARO_PORTAL_HOST "portal.pelora.de" CACHE STRING "Portal host name shown in messages")

# The updater's public key: Base64 of a minisign public-key file (two lines).
# The built-in value is the project's own key; its secret half never enters
# the repository. Builds that sign their own archives (the update test) give
# the public half of their own key here.
set(TESSARO_UPDATER_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzYwM0FGQkVBQTE1RjNGMApSV1R3OHhXcXZxOERObFZkRHdaQy9vNEJnTDJxdW13cmNZeGdSYk5DaEU3UEhQajBseENQWEtLUwo="
    CACHE STRING "Updater public key (Base64 of the minisign public-key file)")
if(NOT TESSARO_UPDATER_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TESSARO_UPDATER_PUBLIC_KEY is not Base64 text")
endif()
# Where the manifest lives.
set(TESSARO_UPDATER_ENDPOINT "${TESSARO_DEFAULT_API_BASE}/tessaro/latest.json" CACHE STRING "Update manifest address")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
