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
# OpenSSL, http-parser and cJSON cross-built from Debian's source packages
# by tools/windows/build_deps.sh into a prefix per word size (built once
# per version; a later configure finds them in place), zlib from Debian's
# MinGW package. All static: the DLL imports system libraries only.
set(NMB_WIN_DEPS_DIR ${CMAKE_SOURCE_DIR}/build/win-deps CACHE PATH
    "Where tools/windows/build_deps.sh keeps the sources and the prefixes")
set(NMB_WIN_DEPS ${NMB_WIN_DEPS_DIR}/${CMAKE_SYSTEM_PROCESSOR})
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tools/windows/build_deps.sh
                        ${CMAKE_SYSTEM_PROCESSOR} ${NMB_WIN_DEPS_DIR}
                RESULT_VARIABLE _deps_rc)
if(NOT _deps_rc EQUAL 0)
  message(FATAL_ERROR "tools/windows/build_deps.sh ${CMAKE_SYSTEM_PROCESSOR} failed")
endif()
add_library(nmb_deps INTERFACE)
target_include_directories(nmb_deps SYSTEM INTERFACE ${NMB_WIN_DEPS}/include)
target_link_libraries(nmb_deps INTERFACE
  ${NMB_WIN_DEPS}/lib/libssl.a ${NMB_WIN_DEPS}/lib/libcrypto.a
  ${NMB_WIN_DEPS}/lib/libhttp_parser.a ${NMB_WIN_DEPS}/lib/libcjson.a
  /usr/${NMB_MINGW_PREFIX}/lib/libz.a ws2_32 gdi32 crypt32)

add_library(nmb STATIC ${NMB_CORE_SOURCES} ${GATEWAY_SOURCES})
# The POSIX names the shared sources include stand in front of the system's.
target_include_directories(nmb BEFORE PUBLIC ${CMAKE_SOURCE_DIR}/nmb/windows/posix)
target_include_directories(nmb PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(nmb PUBLIC nmb_deps ${NMB_WIN_LIBS})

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
# A host that never starts Winsock (and does not link it): the library must.
add_executable(gateway_host_bare ${CMAKE_SOURCE_DIR}/tools/windows/gateway_host_bare.cpp)
target_include_directories(gateway_host_bare PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(gateway_host_bare dalvobrokercg)

# The other process of the inter-process tests (the same program as the
# Linux build's), started by test_windows.exe.
add_executable(ipc_peer ${CMAKE_SOURCE_DIR}/tools/ipc_peer.cpp)
target_link_libraries(ipc_peer PRIVATE nmb)

# The echo program over protocol chains (TLS, framing, HTTP, WebSocket):
# the native suites' black-box tests drive this build of it under Wine with
# real peers (tools/windows/wine_tests.sh).
add_executable(lp_echo ${CMAKE_SOURCE_DIR}/tools/lp_echo.cpp)
target_link_libraries(lp_echo PRIVATE nmb)

# The small broker program whose connection losses the native suite's
# BrokerStub tests watch: they run this build of it under Wine too.
add_executable(broker_stub ${CMAKE_SOURCE_DIR}/tools/broker_stub.cpp)
target_link_libraries(broker_stub PRIVATE nmb)
