# The Windows build: dalvobrokercg.dll cross-built with MinGW-w64 (use one of
# cmake/toolchain-mingw-*.cmake), from the same portable core as the Linux
# library with nmb/windows/ and gateway/windows/ in place of nmb/linux/.
# Linked statically, so that the DLL imports system libraries only; exactly
# the three entry points are exported (gateway/windows/dalvobrokercg.def).
enable_language(RC)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
option(NMB_TESTS "Build the test suites" ON)

add_compile_options(-Wall -Wextra)
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 _WIN32_IE=0x0600
                        WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)
add_link_options(-static -static-libgcc -static-libstdc++)

set(NMB_WIN_LIBS ws2_32 user32 shell32 advapi32 ole32 psapi)

file(GLOB NMB_CORE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/nmb/*.cpp
     ${CMAKE_SOURCE_DIR}/nmb/windows/*.cpp
     ${CMAKE_SOURCE_DIR}/nmb/protocols/*.cpp
     ${CMAKE_SOURCE_DIR}/nmb/ipc/*.cpp)
file(GLOB GATEWAY_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/gateway/*.cpp
     ${CMAKE_SOURCE_DIR}/gateway/windows/*.cpp
     ${CMAKE_SOURCE_DIR}/broker/common/*.cpp)
set(GATEWAY_EXPORTS ${CMAKE_SOURCE_DIR}/gateway/exports.cpp)
list(REMOVE_ITEM GATEWAY_SOURCES ${GATEWAY_EXPORTS})
# No TLS library for MinGW yet: the TLS module stays out, and
# nmb/windows/unsupported.cpp answers that no TLS layer can be made.
list(REMOVE_ITEM NMB_CORE_SOURCES ${CMAKE_SOURCE_DIR}/nmb/protocols/nmb_ssl.cpp)
# The HTTP layer, WebSocket, the HTTP message parser and the broker's shared
# module need http-parser, zlib, OpenSSL's digests and cJSON, none of which
# is built for MinGW yet: they stay out of the DLL, which does not use them.
file(GLOB NMB_WIN_UNBUILT CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/nmb/protocols/lp_http*.cpp
     ${CMAKE_SOURCE_DIR}/nmb/protocols/http_*.cpp
     ${CMAKE_SOURCE_DIR}/nmb/protocols/lp_websocket.cpp
     ${CMAKE_SOURCE_DIR}/broker/common/broker_globals.cpp)
list(REMOVE_ITEM NMB_CORE_SOURCES ${NMB_WIN_UNBUILT})
list(REMOVE_ITEM GATEWAY_SOURCES ${NMB_WIN_UNBUILT})

add_library(nmb STATIC ${NMB_CORE_SOURCES} ${GATEWAY_SOURCES})
# The POSIX names the shared sources include stand in front of the system's.
target_include_directories(nmb BEFORE PUBLIC ${CMAKE_SOURCE_DIR}/nmb/windows/posix)
target_include_directories(nmb PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(nmb PUBLIC ${NMB_WIN_LIBS})

# Icons 101-104, drawn by a script at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(NMB_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(NMB_ICONS ${NMB_ICON_DIR}/icon101.ico ${NMB_ICON_DIR}/icon102.ico
              ${NMB_ICON_DIR}/icon103.ico ${NMB_ICON_DIR}/icon104.ico)
add_custom_command(OUTPUT ${NMB_ICONS}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/windows/make_icons.py ${NMB_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/windows/make_icons.py)
configure_file(${CMAKE_SOURCE_DIR}/gateway/windows/dalvobrokercg.rc.in
               ${CMAKE_BINARY_DIR}/dalvobrokercg.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/dalvobrokercg.rc PROPERTIES OBJECT_DEPENDS "${NMB_ICONS}")
# Every target that compiles the resources (the DLL, the tray test program in
# tests/windows/) waits for the icons through this target: a custom
# command's output is only known in its own directory.
add_custom_target(nmb_icons DEPENDS ${NMB_ICONS})

add_library(dalvobrokercg SHARED ${GATEWAY_EXPORTS}
            ${CMAKE_SOURCE_DIR}/gateway/windows/dalvobrokercg.def
            ${CMAKE_BINARY_DIR}/dalvobrokercg.rc)
set_target_properties(dalvobrokercg PROPERTIES PREFIX "" OUTPUT_NAME dalvobrokercg)
add_dependencies(dalvobrokercg nmb_icons)
# The exports' visibility attribute means nothing to PE: the .def decides.
set_source_files_properties(${GATEWAY_EXPORTS} PROPERTIES COMPILE_OPTIONS -Wno-attributes)
target_link_libraries(dalvobrokercg PRIVATE nmb)
target_link_options(dalvobrokercg PRIVATE -Wl,--kill-at)

if(NMB_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The Windows host program (the twin of tools/gateway_host.cpp).
add_executable(gateway_host_win ${CMAKE_SOURCE_DIR}/tools/windows/gateway_host_win.cpp)
target_include_directories(gateway_host_win PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(gateway_host_win PRIVATE ws2_32)
add_dependencies(gateway_host_win dalvobrokercg)

# The other process of the inter-process tests (the same program as the
# Linux build's), started by test_windows.exe.
add_executable(ipc_peer ${CMAKE_SOURCE_DIR}/tools/ipc_peer.cpp)
target_link_libraries(ipc_peer PRIVATE nmb)
