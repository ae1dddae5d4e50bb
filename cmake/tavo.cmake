# Build helpers shared by every module folder.

set(TAVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# clang (the fuzz build) has no -Wshadow=local; the gcc build keeps that check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVO_WARNINGS -Wshadow=local)
endif()
if(TAVO_WERROR)
  list(APPEND TAVO_WARNINGS -Werror)
endif()

if(TAVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TAVO_SANITIZE=1)
endif()

# The fuzz build: every object carries libFuzzer's coverage hooks and both
# sanitizers; only the fuzz programs link libFuzzer's driver.
if(TAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TAVO_SANITIZE=1 TAVO_FUZZ=1)
endif()

# This is the host build: a failed check also names its condition and place
# on standard error (kova/core/check.h).
add_compile_definitions(KOVA_CHECK_SITES=1)
# The simulated network reaches this computer only (10.0.2.2 is its
# loopback; the simulator's --internet opens it), so the servers the device
# uses by default are the computer's own: the access point serves time on
# its gateway address, and the cloud broker and the update directory are
# whatever the user runs on the computer (see docs/simulator.md; the
# update directory's default is set in its service's folder).
add_compile_definitions(SNTP_DEFAULT_SERVER_ADDRESS="udp://10.0.2.2:123")
add_compile_definitions(MQTT_CLIENT_DEFAULT_BROKER_URL="mqtts://10.0.2.2:8883")

find_package(Threads REQUIRED)

# Some two hundred programs link the whole firmware: lld, where the machine
# has it (scripts/setup.sh installs it), links them three times faster than
# the system linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TAVO_HAVE_LLD)
if(TAVO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# tavo_library(NAME SOURCES... [LIBS libs...] [PRIVATE_LIBS libs...])
# A firmware or platform module: one static library, its folder on the include path.
# LIBS are public (their headers reach the module's users); PRIVATE_LIBS are
# linked in but their headers stay inside the module.
function(tavo_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  # INCLUDE_ROOT: headers are included by a path below that folder
  # ("kova/core/log.h"), so a header may share a name with a system one.
  if(ARG_INCLUDE_ROOT)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT} ${ARG_INCLUDES})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INCLUDES})
  endif()
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
endfunction()

# The cases of a program run in one process (tavo_test's ONE_PROCESS) are
# written out for CTest by this script at build time, and reported by it:
# the distribution's python3 (scripts/setup.sh), before any other on PATH.
find_program(TAVO_PYTHON3 python3 HINTS /usr/bin REQUIRED)
set(TAVO_TEST_CASES ${CMAKE_CURRENT_LIST_DIR}/tavo_test_cases.py)

# CTest's slots: a test takes four, a test of label soak (a long real-time
# run that needs a fraction of a processor) one, and scripts/test.sh's
# "-j N" is CTest's -j 4N+2: N tests at a time and beside them up to two
# soak tests, which so take no processor's place on a machine of few.
set(TAVO_TEST_SLOTS 4)
set(TAVO_SOAK_SLOTS 1)

# tavo_test_pch(): the headers nearly every test source reads, GoogleTest's
# first (two seconds a unit under the sanitizers), precompiled once for
# every test program of the tree. The holder has the test sources' own
# options, which a precompiled header must share with its users. (ccache
# does not cache the sources that use it: scripts/build.sh leaves its
# sloppiness for precompiled headers off, so that an object always comes
# from the header it was compiled with.)
function(tavo_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/tavo_test_pch.cpp "")
  add_library(tavo_test_pch OBJECT ${CMAKE_BINARY_DIR}/tavo_test_pch.cpp)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(tavo_test_pch PRIVATE -Og -g1)
  endif()
  target_link_libraries(tavo_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(tavo_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <map> <mutex> <sstream> <string> <string_view> <thread> <vector>)
endfunction()

# tavo_test(NAME LABEL label SOURCES... [LIBS libs...] [TIMEOUT s] [NO_UNITY]
#           [ONE_PROCESS] [SIMULATOR])
# One GoogleTest program; every test case becomes a CTest test of its own,
# carrying the subsystem's label. By default each case runs in a process of
# its own, which is always safe. ONE_PROCESS: the cases share no global state,
# so they all run in one process and each case's CTest test reports its
# result from that run (cmake/tavo_test_cases.py); the process's end is a
# test of its own (the leak check). SIMULATOR: the program runs
# tavobar-sim (TAVOBAR_SIM names it) and is built after it.
function(tavo_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY;ONE_PROCESS;SIMULATOR" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # A hang says where before CTest's time-out (tests/support/test_hang_report.cpp).
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:test_hang_report>)
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  # The test's own sources without the optimiser's full effort: GoogleTest's
  # assertions make large functions that take a quarter of the time at -Og;
  # the firmware's libraries under test keep the build type's level.
  # Their debug information is line tables only (a quarter of their compile
  # time, and most of what the links copy); a failure's stack keeps its lines.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -Og -g1)
  endif()
  # A test program's sources compile as one: most of a test source's time
  # is GoogleTest's headers and ours, read once so instead of once a file.
  # (Each source is then an included file, where GCC takes a fixture in an
  # unnamed namespace for one in a header.) NO_UNITY: a program whose
  # sources must stay apart, as one on lwIP's sockets beside one on the host's.
  if(NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_precompile_headers(${name} REUSE_FROM tavo_test_pch)
  # Every test may use the shared helpers of tests/support (run_command.h).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Each case's bound is five minutes unless a longer one is declared: a
  # loaded machine (a 2-core runner, a second suite beside this one) takes
  # many times a test's own seconds, and the bound is only a guard against a
  # hang, which the hang report then explains. A shorter bound would only
  # make a slow machine fail, so it is refused rather than raised unseen.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  elseif(ARG_TIMEOUT LESS 300)
    message(FATAL_ERROR "tavo_test(${name}): TIMEOUT ${ARG_TIMEOUT} is under the 300 s every case gets; leave it out")
  endif()
  math(EXPR hang_report_s "${ARG_TIMEOUT} - 15")
  if(hang_report_s LESS 20)
    set(hang_report_s 20)
  endif()
  # tests_LABEL builds the test programs of one label: the race checker's
  # tree builds only those of its labels.
  if(NOT TARGET tests_${ARG_LABEL})
    add_custom_target(tests_${ARG_LABEL})
  endif()
  add_dependencies(tests_${ARG_LABEL} ${name})
  if(ARG_SIMULATOR)
    target_compile_definitions(${name} PRIVATE TAVOBAR_SIM="$<TARGET_FILE:tavobar-sim>")
    add_dependencies(${name} tavobar-sim)
  endif()
  # A parameterised test is named by its suite's name generator alone
  # (never the value's printout, which may hold bytes and pointers).
  # A longer bound is declared for a long test: CTest starts the costliest
  # first until it has timed a run, so such a test runs beside the rest on a
  # machine of few processors instead of alone after them.
  set(slots ${TAVO_TEST_SLOTS})
  if(ARG_LABEL STREQUAL "soak")
    set(slots ${TAVO_SOAK_SLOTS})
  endif()
  if(NOT ARG_ONE_PROCESS)
    gtest_discover_tests(${name} NO_PRETTY_VALUES
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT} PROCESSORS ${slots}
        ENVIRONMENT TAVO_TEST_HANG_REPORT_S=${hang_report_s}
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  # As gtest_discover_tests does: the list is written after each link, and
  # CTest reads it when it is there.
  set(cases_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${cases_file}
    COMMAND ${TAVO_PYTHON3} ${TAVO_TEST_CASES} discover --program $<TARGET_FILE:${name}>
      --ctest-file ${cases_file} --name ${name} --label ${ARG_LABEL} --workdir ${CMAKE_CURRENT_BINARY_DIR}
      --state ${CMAKE_CURRENT_BINARY_DIR}/${name}.cases --python ${TAVO_PYTHON3}
      --timeout ${ARG_TIMEOUT} --hang-s ${hang_report_s} --processors ${slots}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${cases_file}\")\n  include(\"${cases_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Adds every folder below the given roots that holds a CMakeLists.txt.
# Module folders never add sub-folders themselves.
function(tavo_add_module_folders)
  set(found "")
  foreach(root ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
      # npm's packages (the browser test's driver) are not module folders.
      list(FILTER lists EXCLUDE REGEX "/node_modules/")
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

# tavo_bench(NAME SOURCES...): one benchmark program, build/NAME, which
# scripts/bench.sh finds and runs by its name (bench/support/bench_mode.h
# gives its short mode).
function(tavo_bench name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# tavo_write_link_edges(FILE): every direct link edge between two targets
# of the tree, one "FROM FROM_FOLDER TO TO_FOLDER" line each (folders from
# the repository root), for the layering check (scripts/check_layers.sh).
function(tavo_write_link_edges file)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    list(APPEND targets ${own})
  endwhile()
  set(lines "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    set(all "")
    foreach(l ${links} ${interface})
      # $<LINK_ONLY:x> and $<LINK_GROUP:FEATURE,x,y> name targets too.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      string(REGEX REPLACE "^\\$<LINK_GROUP:[A-Z_]+,(.*)>$" "\\1" l "${l}")
      string(REPLACE "," ";" l "${l}")
      list(APPEND all ${l})
    endforeach()
    get_target_property(from_dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH from_dir ${CMAKE_SOURCE_DIR} ${from_dir})
    foreach(d ${all})
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        if(NOT imported)
          get_target_property(to_dir ${d} SOURCE_DIR)
          file(RELATIVE_PATH to_dir ${CMAKE_SOURCE_DIR} ${to_dir})
          string(APPEND lines "${t} ${from_dir} ${d} ${to_dir}\n")
        endif()
      endif()
    endforeach()
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()
