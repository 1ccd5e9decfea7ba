# The layers of the tree, one static library each, and the checks that keep
# their direction.
#
#   nmb_layer(<name> [DEPS <layer>...]
#             [SOURCES <file>...] [LINUX <file>...] [WINDOWS <file>...]
#             [PUBLIC_LIBS <lib>...] [PRIVATE_LIBS <lib>...])
#
# lists every file of the layer (headers too), relative to the folder of the
# CMakeLists.txt that calls it: SOURCES on both platforms, LINUX or WINDOWS
# on one. DEPS are the layers it may use (it links exactly those), the LIBS
# the third-party libraries it uses itself. A new file is one line in the
# list of the layer it belongs to.
#
# A layer is the folder of the CMakeLists.txt that declares it, with its
# linux/ and windows/ parts; a folder inside it that declares a layer of its
# own is that layer's.
#
# nmb_layers_finish() (once, after every layer) writes build/layers.json
# (each layer's folder, files and allowed layers), which tools/check_layers.py reads
# to check every include of the tree against the same table the linker uses;
# with NMB_LAYER_CHECK it also links each layer whole into a shared probe
# with -Wl,-z,defs, so that a call into a layer it may not use fails the
# build.

set_property(GLOBAL PROPERTY NMB_LAYERS "")
set_property(GLOBAL PROPERTY NMB_PROGRAM_FILES "")

# A program's own file inside a layer's folder (the shared library's entry
# points): it may use any layer.
function(nmb_program_files)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(f ${ARGN})
    set_property(GLOBAL APPEND PROPERTY NMB_PROGRAM_FILES "\"${dir}/${f}\"")
  endforeach()
endfunction()

function(nmb_layer name)
  cmake_parse_arguments(L "" "" "DEPS;SOURCES;LINUX;WINDOWS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nmb_layer(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep ${L_DEPS})
    if(dep STREQUAL "nmb")
      message(FATAL_ERROR "nmb_layer(${name}): a layer names the layers it uses, never nmb")
    endif()
  endforeach()
  set(mine ${L_SOURCES})
  if(WIN32)
    list(APPEND mine ${L_WINDOWS})
  else()
    list(APPEND mine ${L_LINUX})
  endif()
  list(TRANSFORM mine PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(mine)
    add_library(${name} STATIC ${mine})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    # Debug information in every build type (it changes no generated
    # code): the shipped library is stripped, and the symbols file beside
    # it holds its debug information even in a Release build.
    target_compile_options(${name} PRIVATE -g)
    target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  else()
    # Nothing of it on this platform: it is only in the include check.
    set_property(GLOBAL APPEND PROPERTY NMB_LAYERS_ABSENT ${name})
  endif()

  # Every file of both platforms, relative to the top of the tree, for the
  # include check.
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir)
    set(dir "${dir}/")
  endif()
  set(files "")
  foreach(f ${L_SOURCES} ${L_LINUX} ${L_WINDOWS})
    list(APPEND files "\"${dir}${f}\"")
  endforeach()
  list(JOIN files ", " files)
  set(deps "")
  foreach(d ${L_DEPS})
    list(APPEND deps "\"${d}\"")
  endforeach()
  list(JOIN deps ", " deps)
  set_property(GLOBAL APPEND PROPERTY NMB_LAYERS ${name})
  set_property(GLOBAL PROPERTY NMB_LAYER_DEPS_${name} ${L_DEPS})
  set_property(GLOBAL PROPERTY NMB_LAYER_LIBS_${name} ${L_PUBLIC_LIBS} ${L_PRIVATE_LIBS})
  set_property(GLOBAL PROPERTY NMB_LAYER_JSON_${name}
               "    \"${name}\": {\"dir\": \"${dir}\", \"deps\": [${deps}], \"files\": [${files}]}")
endfunction()

# The link probe of every layer (Linux, NMB_LAYER_CHECK).
option(NMB_LAYER_CHECK "Link each layer into a probe with -Wl,-z,defs: a call into a layer it may not use fails the build" OFF)

# Every layer below `layer`, each after the layers that use it (the order
# of a static link), into the global property _NMB_ORDER_LIST.
function(_nmb_visit layer)
  get_property(seen GLOBAL PROPERTY _NMB_SEEN)
  if(layer IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _NMB_SEEN ${layer})
  get_property(deps GLOBAL PROPERTY NMB_LAYER_DEPS_${layer})
  foreach(d ${deps})
    _nmb_visit(${d})
  endforeach()
  get_property(order GLOBAL PROPERTY _NMB_ORDER_LIST)
  set_property(GLOBAL PROPERTY _NMB_ORDER_LIST ${layer} ${order})
endfunction()

function(nmb_layers_finish)
  get_property(layers GLOBAL PROPERTY NMB_LAYERS)
  set(entries "")
  foreach(l ${layers})
    get_property(e GLOBAL PROPERTY NMB_LAYER_JSON_${l})
    list(APPEND entries "${e}")
  endforeach()
  list(JOIN entries ",\n" entries)
  get_property(programs GLOBAL PROPERTY NMB_PROGRAM_FILES)
  list(JOIN programs ", " programs)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.json
       CONTENT "{\n  \"programs\": [${programs}],\n  \"layers\": {\n${entries}\n  }\n}\n")

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(check ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_layers.py
      --root ${CMAKE_SOURCE_DIR} --layers ${CMAKE_BINARY_DIR}/layers.json
      --allowlist ${CMAKE_SOURCE_DIR}/tools/layers_allowlist.txt)
  # Part of every build: an include that points up, or into another
  # platform's folder, fails it.
  add_custom_target(check_layers ALL COMMAND ${check} --stamp ${CMAKE_BINARY_DIR}/check_layers.ok
                    COMMENT "Checking the direction of the layers' includes" VERBATIM)
  if(NMB_TESTS)
    add_test(NAME layer_direction COMMAND ${check})
    # The check's own rules, on a small tree of its own.
    add_test(NAME layer_check_rules COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_layers_test.py)
  endif()

  if(NOT NMB_LAYER_CHECK)
    return()
  endif()
  if(WIN32)
    message(STATUS "NMB_LAYER_CHECK: the link probe runs in the Linux builds only")
    return()
  endif()
  if(NMB_ASAN OR NMB_TSAN OR NMB_FUZZ)
    # The sanitizers' run-time symbols are undefined in any shared object.
    message(STATUS "NMB_LAYER_CHECK: no link probe with the sanitizers")
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/layer_probe.cpp)
  file(GENERATE OUTPUT ${empty} CONTENT "// The link probe of a layer: the layer's whole archive and nothing else.\n")
  get_property(absent GLOBAL PROPERTY NMB_LAYERS_ABSENT)
  foreach(l ${layers})
    if(l IN_LIST absent)
      continue()
    endif()
    add_library(${l}_probe SHARED ${empty})
    # The whole layer, then the archives of the layers it may use and the
    # libraries they name, and nothing else: a symbol of any other layer
    # stays undefined, and -z defs refuses it.
    set_property(GLOBAL PROPERTY _NMB_SEEN "")
    set_property(GLOBAL PROPERTY _NMB_ORDER_LIST "")
    _nmb_visit(${l})
    get_property(order GLOBAL PROPERTY _NMB_ORDER_LIST)
    list(REMOVE_ITEM order ${l})
    set(items -Wl,--whole-archive $<TARGET_FILE:${l}> -Wl,--no-whole-archive)
    set(libs "")
    foreach(d ${l} ${order})
      if(NOT d STREQUAL l)
        list(APPEND items $<TARGET_FILE:${d}>)
      endif()
      get_property(dl GLOBAL PROPERTY NMB_LAYER_LIBS_${d})
      list(APPEND libs ${dl})
    endforeach()
    list(REMOVE_DUPLICATES libs)
    target_link_libraries(${l}_probe PRIVATE ${items} ${libs})
    add_dependencies(${l}_probe ${l} ${order})
    target_link_options(${l}_probe PRIVATE -Wl,-z,defs)
    set_target_properties(${l}_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_probes)
  endforeach()
endfunction()
