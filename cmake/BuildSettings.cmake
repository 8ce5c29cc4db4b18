# Built-in values of the program, turned into one generated header.
set(TESSARO_PRODUCT_NAME "Pelora Tessaro" CACHE STRING "Product name")
set(TESSARO_APP_ID "de.pelora.tessaro" CACHE STRING "Application identifier")
set(TESSARO_VERSION "${PROJECT_VERSION}" CACHE STRING "Program version")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
