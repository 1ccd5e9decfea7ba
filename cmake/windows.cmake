# The Windows build: dalvobrokercg.dll cross-built with MinGW-w64 (use one of
# cmake/toolchain-mingw-*.cmake). Only what differs from the Linux build is
# here: the compiler's settings, the third-party libraries and the icons of
# the resources. The layers and the programs are described once, in the
# CMakeLists.txt files of the tree. Linked statically, so that the DLL
# imports system libraries only; exactly the three entry points are exported
# (gateway/windows/dalvobrokercg.def).
enable_language(RC)
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 _WIN32_IE=0x0600
                        WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)
add_link_options(-static -static-libgcc -static-libstdc++)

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
function(nmb_win_dep name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${NMB_WIN_DEPS}/include)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()
nmb_win_dep(dep_openssl ${NMB_WIN_DEPS}/lib/libssl.a ${NMB_WIN_DEPS}/lib/libcrypto.a ws2_32 gdi32 crypt32)
nmb_win_dep(dep_http_parser ${NMB_WIN_DEPS}/lib/libhttp_parser.a)
nmb_win_dep(dep_cjson ${NMB_WIN_DEPS}/lib/libcjson.a)
nmb_win_dep(dep_zlib /usr/${NMB_MINGW_PREFIX}/lib/libz.a)
# The system's own libraries (uuids come from ole32 here).
add_library(dep_uuid INTERFACE)
add_library(dep_system INTERFACE)
target_link_libraries(dep_system INTERFACE ws2_32 user32 shell32 advapi32 ole32 psapi)

# Icons 101-104, drawn by a script at build time, and the resource script
# that carries them into the DLL.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(NMB_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(NMB_ICONS ${NMB_ICON_DIR}/icon101.ico ${NMB_ICON_DIR}/icon102.ico
              ${NMB_ICON_DIR}/icon103.ico ${NMB_ICON_DIR}/icon104.ico)
add_custom_command(OUTPUT ${NMB_ICONS}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/windows/make_icons.py ${NMB_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/windows/make_icons.py)
set(NMB_RESOURCES ${CMAKE_BINARY_DIR}/dalvobrokercg.rc)
configure_file(${CMAKE_SOURCE_DIR}/gateway/windows/dalvobrokercg.rc.in ${NMB_RESOURCES} @ONLY)
set_source_files_properties(${NMB_RESOURCES} PROPERTIES OBJECT_DEPENDS "${NMB_ICONS}")
# Every target that compiles the resources (the DLL, the tray test program in
# tests/windows/) waits for the icons through this target: a custom
# command's output is only known in its own directory.
add_custom_target(nmb_icons DEPENDS ${NMB_ICONS})
