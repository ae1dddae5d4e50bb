# Build helpers shared by every module folder.

set(TAVO_WARNINGS -Wall -Wextra -Wshadow=local -Wno-missing-field-initializers)
if(TAVO_WERROR)
  list(APPEND TAVO_WARNINGS -Werror)
endif()

if(TAVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TAVO_SANITIZE=1)
endif()

find_package(Threads REQUIRED)

# tavo_library(NAME SOURCES... [LIBS libs...])
# A firmware or platform module: one static library, its folder on the include path.
function(tavo_library name)
  cmake_parse_arguments(ARG "FIRMWARE" "INCLUDE_ROOT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  # INCLUDE_ROOT: headers are included by a path below that folder
  # ("kova/core/log.h"), so a header may share a name with a system one.
  if(ARG_INCLUDE_ROOT)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT} ${ARG_INCLUDES})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INCLUDES})
  endif()
  # FIRMWARE is accepted and has no effect: allocations and stdio are routed
  # by calling context (targets/host/heap), not per module.
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# tavo_test(NAME LABEL label SOURCES... [LIBS libs...])
# One GoogleTest program; every test case becomes a CTest test of its own
# (its own process), carrying the subsystem's label.
function(tavo_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every folder below the given roots that holds a CMakeLists.txt.
# Module folders never add sub-folders themselves.
function(tavo_add_module_folders)
  set(found "")
  foreach(root ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(f ${found})
    get_filename_component(dir ${f} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()
