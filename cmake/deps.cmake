# Third-party libraries, for the native and for the i386 build: one target
# each, linked by the layer that uses it and nowhere else.
if(NMB_M32)
  set(_libdir /usr/lib/i386-linux-gnu)
else()
  set(_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
find_library(UUID_LIB uuid PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(SSL_LIB ssl PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(CRYPTO_LIB crypto PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(Z_LIB z PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(CJSON_LIB cjson PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
# http-parser's development package exists for one architecture only; the
# i386 build links the runtime library with the same header.
find_library(HTTP_PARSER_LIB NAMES http_parser libhttp_parser.so.2.9
             PATHS ${_libdir} NO_DEFAULT_PATH REQUIRED)
add_library(dep_uuid INTERFACE)
target_link_libraries(dep_uuid INTERFACE ${UUID_LIB})
add_library(dep_openssl INTERFACE)
target_link_libraries(dep_openssl INTERFACE ${SSL_LIB} ${CRYPTO_LIB})
add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE ${Z_LIB})
add_library(dep_http_parser INTERFACE)
target_link_libraries(dep_http_parser INTERFACE ${HTTP_PARSER_LIB})
add_library(dep_cjson INTERFACE)
target_link_libraries(dep_cjson INTERFACE ${CJSON_LIB})
# The system libraries of the base layer.
add_library(dep_system INTERFACE)
target_link_libraries(dep_system INTERFACE Threads::Threads)
# GoogleTest is built from the sources Debian ships, so that the same flags
# (word size, sanitizers) apply to it as to the code under test.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
