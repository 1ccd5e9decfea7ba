# Third-party libraries, for the native and for the i386 build.
add_library(nmb_deps INTERFACE)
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
target_link_libraries(nmb_deps INTERFACE ${UUID_LIB} ${SSL_LIB} ${CRYPTO_LIB}
                      ${Z_LIB} ${CJSON_LIB} ${HTTP_PARSER_LIB} ${CMAKE_DL_LIBS})
