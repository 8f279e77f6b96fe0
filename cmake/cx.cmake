# Package helpers: one static library per layout directory, named after its path
# (framework/cx_boot -> cx_boot, lister/pkg/jobstore -> lister_jobstore), and one test
# executable per package built from the *_test.cpp files beside the sources (or one for a group
# of small packages, TEST_PROGRAM).

set(CX_WARNINGS -Wall -Wextra)

# Precompiled headers. Parsing the standard headers alone takes about 2 s of a unit at -O0 with the
# sanitizers, protobuf's, gRPC's and nlohmann's as much again each, and most units read several of
# them. A few headers serve the whole tree, each built once and reused (REUSE_FROM) by every
# target of its kind and area; clang reuses a precompiled header only in units compiled with its
# language options (-pthread and the optimisation level among them: CMakeLists.txt gives every
# unit -pthread), while defines a unit adds of its own are allowed, so none of the headers is
# built with any.
#   cx_lib_pch    libraries, programs, benchmarks, fuzz targets and the generated protobuf
#                 libraries: the standard headers the tree uses most, protobuf's message layer,
#                 gRPC, nlohmann's JSON (through framework/cx_common/json.h, whose code is
#                 compiled once) and the framework's headers that the lister's, the worker's and
#                 the framework's own units read most (errors, context, clock, the logger, the
#                 transport, retries, channels).
#   cx_test_pch   test programs: the same, with GoogleTest, GoogleMock and the test support's
#                 temporary directories.
# The registry client's targets read the two with its own most-read headers added (below). The
# registry's schema library keeps one of its own (cmake/proto.cmake). With GCC they are all
# left out of the ThreadSanitizer build, where every unit reads the protobuf layout header first
# (cmake/deps.cmake), and no precompiled header can follow that.
#
# Both sanitized builds compile without optimisation (CMakeLists.txt), but for
# the sources of CX_SANITIZED_OPTIMISED below.
set(CX_LIB_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>
  <google/protobuf/message.h> <grpcpp/grpcpp.h> [["framework/cx_common/json.h"]]
  [["framework/cx_common/error.h"]] [["framework/cx_common/context.h"]] [["framework/cx_common/clock.h"]]
  [["framework/cx_logger/logger.h"]] [["framework/fennic/transport.h"]] [["framework/fennic/escape.h"]]
  [["framework/cx_common/retry.h"]] [["framework/cx_common/waiters.h"]] [["framework/cx_common/channel.h"]]
  [["framework/cx_common/concurrent_map.h"]] [["framework/cx_config/value.h"]])
# _cx_pch_target(<target> lib|test <headers...>): an object target whose one unit (cmake/pch/)
# builds the precompiled header of those headers, for other targets to reuse.
function(_cx_pch_target target kind)
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/${kind}_pch.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${CX_WARNINGS})
  if(kind STREQUAL "test")
    target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE gRPC::grpc++ protobuf::libprotobuf)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CX_PCH_CODE)
    _cx_pch_code(${target} ${kind})
  endif()
endfunction()

# _cx_pch_code(<target> lib|test): with clang, a shared precompiled header also holds the code of
# the inline functions and template instances it carries (-fpch-codegen). That code is compiled
# once, from the header, into the library <target>_code, which every target reading the header
# links; the units that read it no longer compile a copy each (at -O0 with the sanitizers, their
# objects are about a fifth smaller and they compile about 11 % faster).
# The object is compiled with the header's own options, checks included. It holds every inline
# function of the headers, also those no unit calls, and some of those call functions that no
# library here defines (GoogleTest's printers of char8_t strings, gRPC's authorisation
# providers): each function is a section of its own, and a program links only the sections it
# reaches (--gc-sections). The inline functions call the framework's (and the registry client's)
# own functions, whose libraries the object links.
function(_cx_pch_code target kind)
  target_compile_options(${target} PRIVATE -fpch-codegen)
  set(pch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch")
  set(obj "${CMAKE_CURRENT_BINARY_DIR}/pch_code/${target}.o")
  # The options that shape code: the build type's and the tree's (the optimisation level, the
  # sanitizers, -pthread); those that shape what a unit reads (an -include) are in the header.
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(config_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS_${config}}")
    list(APPEND flags ${config_flags})
  endif()
  get_directory_property(tree_options COMPILE_OPTIONS)
  list(FILTER tree_options EXCLUDE REGEX "^SHELL:")
  list(APPEND flags ${tree_options})
  add_custom_command(OUTPUT "${obj}"
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} -ffunction-sections -fdata-sections -c "${pch}" -o "${obj}"
    DEPENDS "${pch}" ${target}
    COMMENT "Compiling the code of ${target}'s precompiled header"
    VERBATIM)
  add_library(${target}_code STATIC "${obj}")
  set_source_files_properties("${obj}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set_target_properties(${target}_code PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${target}_code INTERFACE cx_common cx_logger gRPC::grpc++ protobuf::libprotobuf)
  if(kind STREQUAL "test")
    target_link_libraries(${target}_code INTERFACE GTest::gmock GTest::gtest)
  endif()
  if(target MATCHES "^cx_vestrel_")
    target_link_libraries(${target}_code INTERFACE fmt::fmt ${CX_VESTREL_PCH_CODE_LIBS})
  endif()
endfunction()

# _cx_pch_code_use(<target> <pch target>): the target links the code of the precompiled header it
# reads.
function(_cx_pch_code_use target pch)
  if(TARGET ${pch}_code)
    target_link_libraries(${target} PRIVATE ${pch}_code)
  endif()
endfunction()

# With clang, the shared precompiled headers carry the code of their inline functions
# (_cx_pch_code), but in the libFuzzer build: there the coverage tables keep every function of the
# code, also those that call what no library defines. In the thread-checked build the code holds
# every inline member function of gRPC's headers; gRPC's libraries would call those checked
# copies on their own threads, behind locks the checker does not see, were they not hidden in
# the program (-fvisibility-inlines-hidden, in CMakeLists.txt).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CX_FUZZ)
  set(CX_PCH_CODE ON)
  add_link_options(-Wl,--gc-sections)
else()
  set(CX_PCH_CODE OFF)
endif()
if(NOT (CX_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  _cx_pch_target(cx_lib_pch lib ${CX_LIB_PCH_HEADERS})
endif()
if(CX_BUILD_TESTS AND TARGET cx_lib_pch)
  # The headers of the shared precompiled header; a test program with one of its own starts from
  # the same list (cx_test_program_pch).
  set(CX_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${CX_LIB_PCH_HEADERS} [["testing/support/temp_dir.h"]])
  _cx_pch_target(cx_test_pch test ${CX_TEST_PCH_HEADERS})
endif()

# The registry client's area: its libraries and test programs read the same few dozen of its own
# headers (the model's types and errors, the configuration sections, the plugin registry, the
# log, the cluster cache), and formatting through fmt. Its targets share two precompiled headers
# of their own, the shared lists and those headers: its units compile in about 14 % less CPU time.
set(CX_VESTREL_PCH_TARGETS "^(vestrel_|testing_vestrel|cxgrpc_discovery_vestrel)")
set(CX_VESTREL_PCH_HEADERS
  <fmt/format.h> [["framework/cx_common/atomic_shared.h"]]
  [["vestrel/pkg/algorithm/algorithm.h"]] [["vestrel/pkg/config/builtin.h"]]
  [["vestrel/pkg/config/plugin_configs.h"]] [["vestrel/pkg/config/plugin_records.h"]]
  [["vestrel/pkg/config/sections.h"]] [["vestrel/pkg/config/yaml_reader.h"]]
  [["vestrel/pkg/config/yaml_writer.h"]] [["vestrel/pkg/log/log.h"]]
  [["vestrel/pkg/model/collected_error.h"]] [["vestrel/pkg/model/error.h"]]
  [["vestrel/pkg/model/instance.h"]] [["vestrel/pkg/model/request_options.h"]]
  [["vestrel/pkg/model/statistics.h"]] [["vestrel/pkg/model/types.h"]]
  [["vestrel/pkg/plugin/plugin.h"]] [["vestrel/pkg/plugin/proxy.h"]] [["vestrel/pkg/plugin/registry.h"]]
  [["vestrel/pkg/log/registry.h"]] [["vestrel/pkg/trie/trie.h"]] [["vestrel/pkg/model/cluster.h"]]
  [["vestrel/pkg/model/cluster_cache.h"]] [["vestrel/pkg/model/run_context.h"]]
  [["vestrel/pkg/metric/slice_window.h"]] [["vestrel/pkg/model/value_context.h"]]
  [["vestrel/pkg/model/local/local_value.h"]] [["vestrel/pkg/model/lookup_requests.h"]]
  [["vestrel/pkg/plugin/localregistry/localregistry.h"]] [["vestrel/pkg/model/provider_requests.h"]]
  [["vestrel/pkg/model/rules.h"]])
# The libraries whose functions the inline code of those headers calls (_cx_pch_code).
set(CX_VESTREL_PCH_CODE_LIBS vestrel_config vestrel_log vestrel_metric vestrel_model vestrel_plugin)
if(TARGET cx_lib_pch)
  _cx_pch_target(cx_vestrel_lib_pch lib ${CX_LIB_PCH_HEADERS} ${CX_VESTREL_PCH_HEADERS})
endif()
if(TARGET cx_test_pch)
  _cx_pch_target(cx_vestrel_test_pch test ${CX_TEST_PCH_HEADERS} ${CX_VESTREL_PCH_HEADERS})
endif()

# cx_lib_pch_use(<target>): a library or program compiles with the shared precompiled header (its
# area's, for the registry client's), unless it has one of its own (its name in
# CX_OWN_PCH_TARGETS, see cx_lib_pch_own).
function(cx_lib_pch_use target)
  if(TARGET cx_lib_pch AND NOT target IN_LIST CX_OWN_PCH_TARGETS)
    _cx_pch_reuse(${target} lib)
  endif()
endfunction()

# _cx_pch_reuse(<target> lib|test): the target reads its area's precompiled header of that kind.
function(_cx_pch_reuse target kind)
  if(target MATCHES "${CX_VESTREL_PCH_TARGETS}")
    target_precompile_headers(${target} REUSE_FROM cx_vestrel_${kind}_pch)
    _cx_pch_code_use(${target} cx_vestrel_${kind}_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM cx_${kind}_pch)
    _cx_pch_code_use(${target} cx_${kind}_pch)
  endif()
endfunction()

# cx_lib_pch_own(<target> <headers...>): a library whose units share more of its own headers gets
# a precompiled header of its own: the shared list and those headers. Its name goes into
# CX_OWN_PCH_TARGETS before its package is declared.
function(cx_lib_pch_own target)
  if(TARGET cx_lib_pch)
    target_precompile_headers(${target} PRIVATE ${CX_LIB_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# Sources compiled at -O1 in the sanitized builds, where everything else is unoptimised: the
# library code the heaviest tests spend their time in, and test sources whose own loops (making
# and sorting large inputs) are hot. Each entry is <source>=<why, in a word>:
#   quantiles  streaming quantile estimation over millions of values
#   checksum   the object store stand-in's CRC of every byte it stores and serves
# Such a source is compiled on its own (outside the unity batches) and without the shared
# precompiled header (built at -O0: clang refuses one built without __OPTIMIZE__). An entry pays
# only while the CPU its tests save in both sanitized builds exceeds the compile time it adds
# (-O1 compiles about 1.6 times as long with the checks). The sanitizers check as much at -O1,
# and frames stay whole (-fno-omit-frame-pointer).
set(CX_SANITIZED_OPTIMISED
    framework/cx_prom/quantile.cpp=quantiles
    framework/cx_prom/quantile_test.cpp=quantiles
    testing/vabo/crc.cpp=checksum)
set(CX_SANITIZED_OPTIMISED_SOURCES ${CX_SANITIZED_OPTIMISED})
list(TRANSFORM CX_SANITIZED_OPTIMISED_SOURCES REPLACE "=.*" "")

# cx_sanitized_optimise(<source...>): -O1 for the listed ones of these sources in a sanitized
# build (it follows the build's -O0 on the command line).
function(cx_sanitized_optimise)
  if(NOT CX_SANITIZE OR CX_FUZZ)
    return()
  endif()
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST CX_SANITIZED_OPTIMISED_SOURCES)
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON
                                                    SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# cx_test_program(<target>): what every test program shares: the warnings and the precompiled
# header.
function(cx_test_program target)
  target_compile_options(${target} PRIVATE ${CX_WARNINGS})
  if(TARGET cx_test_pch AND NOT target IN_LIST CX_OWN_PCH_TARGETS)
    _cx_pch_reuse(${target} test)
  endif()
endfunction()

# cx_test_program_pch(<target> <headers...>): a test program whose units share more of a
# package's own headers gets a precompiled header of its own: the shared list and those headers.
# Its name goes into CX_OWN_PCH_TARGETS before its package is declared.
function(cx_test_program_pch target)
  if(TARGET cx_test_pch)
    target_precompile_headers(${target} PRIVATE ${CX_TEST_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

function(cx_target_name dir out)
  string(REPLACE "/" ";" segs "${dir}")
  list(GET segs 0 first)
  if(first STREQUAL "framework")
    list(REMOVE_AT segs 0)
  endif()
  list(REMOVE_ITEM segs pkg internal)
  list(JOIN segs "_" name)
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Test sources that give a file-local name (a helper, fixture or constant) that another test
# source of their program gives too, or that are heavy enough to make a batch too long: each is
# compiled on its own, outside the unity batches.
set(CX_UNITY_SOLO
    framework/cx_interceptor/client_context_test.cpp
    framework/cx_logger/rotating_file_test.cpp
    internal-trelkit/operations_test.cpp
    lister/internal/service/models/task/task_test.cpp
    lister/internal/service/scheduler/configured_test.cpp
    lister/internal/service/scheduler/speed_allocator_v2_test.cpp
    lister/internal/service/scheduler/task_admin_test.cpp
    lister/pkg/lister/local/local_test.cpp
    trelkit/bucket_config_test.cpp
    trelkit/record_test.cpp
    vestrel-server-api/codec/json_test.cpp
    vestrel/api/sdk_context_test.cpp
    vestrel/pkg/config/sections_test.cpp
    vestrel/pkg/flow/quota/bucket_test.cpp
    vestrel/pkg/plugin/localregistry/inmemory/upkeep_test.cpp
    worker/pkg/ruvo/api_test.cpp
    worker/pkg/transfer/innervabo/settings_test.cpp
    worker/pkg/transfer/s3/member_test.cpp
    worker/pkg/transfer/s3/s3_test.cpp
    worker/pkg/transfer/s3protocol/s3protocol_test.cpp)

# cx_package(<dir> [NAME <target>] [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_PROGRAM <name>])
#
# With TEST_PROGRAM the package's tests join the test program <name>_test (the test <name>), which
# the first package naming it makes, instead of a program of their own: small packages of one area
# share one program, and with it one link and fuller unity batches. Such a program has no testdata
# directory of its own (a package whose tests read one keeps its own program).
function(cx_package dir)
  cmake_parse_arguments(P "" "NAME;TEST_PROGRAM" "DEPS;TEST_DEPS" ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    cx_target_name(${dir} name)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${name} ${vis} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${vis} ${P_DEPS})
  if(srcs)
    target_compile_options(${name} PRIVATE ${CX_WARNINGS})
    cx_lib_pch_use(${name})
    cx_sanitized_optimise(${srcs})
  endif()
  if(CX_BUILD_TESTS AND tests)
    if(P_TEST_PROGRAM)
      set(prog ${P_TEST_PROGRAM}_test)
      if(NOT TARGET ${prog})
        add_executable(${prog})
        cx_test_program(${prog})
        add_test(NAME ${P_TEST_PROGRAM} COMMAND ${prog})
      endif()
      target_sources(${prog} PRIVATE ${tests})
    else()
      set(prog ${name}_test)
      add_executable(${prog} ${tests})
      cx_test_program(${prog})
      cx_test_paths(${prog} CX_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/${dir}/testdata")
      add_test(NAME ${name} COMMAND ${prog})
    endif()
    cx_sanitized_optimise(${tests})
    foreach(t ${tests})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
      if(rel IN_LIST CX_UNITY_SOLO)
        set_source_files_properties(${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    target_link_libraries(${prog} PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
  endif()
endfunction()

# cx_package_part(<package> <name> FILES <stems...> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Takes part of a package's directory out into a library and a test program of their own (the
# test <name>): for each stem, <stem>.cpp leaves the package's library for <name> and
# <stem>_test.cpp leaves its test program for <name>_test. The part links the package and DEPS,
# and reads the package's precompiled headers. For a directory that serves two kinds of callers:
# what the others link stays small, and a build that needs only the package (the thread-checked
# one) does not compile the part.
function(cx_package_part pkg name)
  cmake_parse_arguments(P "" "" "FILES;DEPS;TEST_DEPS" ${ARGN})
  get_target_property(srcs ${pkg} SOURCES)
  list(GET srcs 0 first)
  get_filename_component(dir "${first}" DIRECTORY)
  set(own "")
  set(tests "")
  foreach(stem ${P_FILES})
    set(found OFF)
    if("${dir}/${stem}.cpp" IN_LIST srcs)
      list(APPEND own "${dir}/${stem}.cpp")
      set(found ON)
    endif()
    if(EXISTS "${dir}/${stem}_test.cpp")
      list(APPEND tests "${dir}/${stem}_test.cpp")
      set(found ON)
    endif()
    if(NOT found)
      message(FATAL_ERROR "cx_package_part(${pkg} ${name}): ${dir} has neither ${stem}.cpp nor ${stem}_test.cpp")
    endif()
  endforeach()
  list(REMOVE_ITEM srcs ${own})
  set_property(TARGET ${pkg} PROPERTY SOURCES ${srcs})
  add_library(${name} STATIC ${own})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${pkg} ${P_DEPS})
  target_compile_options(${name} PRIVATE ${CX_WARNINGS})
  if(TARGET cx_lib_pch AND pkg IN_LIST CX_OWN_PCH_TARGETS)
    target_precompile_headers(${name} REUSE_FROM ${pkg})
  else()
    cx_lib_pch_use(${name})
  endif()
  if(CX_BUILD_TESTS AND tests)
    get_target_property(pkg_tests ${pkg}_test SOURCES)
    list(REMOVE_ITEM pkg_tests ${tests})
    set_property(TARGET ${pkg}_test PROPERTY SOURCES ${pkg_tests})
    add_executable(${name}_test ${tests})
    if(TARGET cx_test_pch AND ${pkg}_test IN_LIST CX_OWN_PCH_TARGETS)
      target_compile_options(${name}_test PRIVATE ${CX_WARNINGS})
      target_precompile_headers(${name}_test REUSE_FROM ${pkg}_test)
    else()
      cx_test_program(${name}_test)
    endif()
    cx_test_paths(${name}_test CX_TESTDATA_DIR "${dir}/testdata")
    add_test(NAME ${name} COMMAND ${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
  endif()
endfunction()

# cx_test_paths(<target> <NAME> <path> [<NAME> <path> ...]): paths a test program reads at run time
# (its testdata directory, the programs it starts, the source tree). They are written to a file
# beside the program (<program>.paths) instead of being compiled into it, so that its sources
# compile alike in every checkout and build directory and the compiler cache serves every unit of
# it to a fresh clone. The sources read them through testing/support/build_paths_testing.h. A
# path may be a generator expression ($<TARGET_FILE:kevrane>).
function(cx_test_paths target)
  get_target_property(pending ${target} CX_TEST_PATHS_PENDING)
  if(NOT pending)
    set_target_properties(${target} PROPERTIES CX_TEST_PATHS_PENDING ON)
    # A deferred call reads its arguments when it runs: the name is put in now.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _cx_write_test_paths [[${target}]])")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY CX_TEST_PATHS ${ARGN})
endfunction()

function(_cx_write_test_paths target)
  get_target_property(pairs ${target} CX_TEST_PATHS)
  list(LENGTH pairs n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "cx_test_paths(${target}): a name without a path in ${pairs}")
  endif()
  set(rows "")
  math(EXPR last "${n} - 2")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} k)
    list(GET pairs ${j} v)
    string(APPEND rows "${k}\t${v}\n")
  endforeach()
  file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.paths" CONTENT "${rows}")
endfunction()

# cx_unity_batches(): with CX_UNITY, replaces the C++ sources of every target of the tree by
# unity units of CX_UNITY_BATCH_SIZE sources each, in the targets' own order, after the whole tree
# is configured (a deferred call at the end of CMakeLists.txt). A unit includes its members by
# their paths relative to the source tree, found through the tree's include root. Left as they
# are: targets with UNITY_BUILD OFF (the generated protobuf libraries), sources marked
# SKIP_UNITY_BUILD_INCLUSION, generated sources and sources outside the tree.
function(cx_unity_batches)
  if(NOT CX_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^cx_(vestrel_)?(lib|test)_pch$")
      continue()
    endif()
    get_target_property(unity ${t} UNITY_BUILD)
    if(unity STREQUAL "OFF")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    set(kept "")
    set(batch "")
    set(batches "")
    set(n 0)
    foreach(s ${srcs})
      get_source_file_property(skip "${s}" SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated "${s}" GENERATED)
      set(abs "${s}")
      if(NOT IS_ABSOLUTE "${abs}")
        set(abs "${CMAKE_SOURCE_DIR}/${s}")
      endif()
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
      if(NOT s MATCHES "\\.cpp$" OR skip OR generated OR rel MATCHES "^\\.\\./" OR IS_ABSOLUTE "${rel}")
        list(APPEND kept "${s}")
        continue()
      endif()
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR n "${n} + 1")
      if(n EQUAL CX_UNITY_BATCH_SIZE)
        list(APPEND batches "${batch}")
        set(batch "")
        set(n 0)
      endif()
    endforeach()
    if(n GREATER 0)
      list(APPEND batches "${batch}")
    endif()
    list(LENGTH batches count)
    if(count EQUAL 0)
      continue()
    endif()
    set(i 0)
    foreach(b IN LISTS batches)
      set(file "${CMAKE_BINARY_DIR}/cx_unity/${t}/unity_${i}.cpp")
      file(GENERATE OUTPUT "${file}" CONTENT "// Generated by cx_unity_batches (cmake/cx.cmake).\n${b}")
      set_source_files_properties("${file}" PROPERTIES GENERATED ON)
      list(APPEND kept "${file}")
      math(EXPR i "${i} + 1")
    endforeach()
    set_property(TARGET ${t} PROPERTY SOURCES ${kept})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  endforeach()
endfunction()

# cx_program(<binary> <dir> [DEPS <targets...>])
function(cx_program bin dir)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  add_executable(${bin} ${srcs})
  target_compile_options(${bin} PRIVATE ${CX_WARNINGS})
  cx_lib_pch_use(${bin})
  target_link_libraries(${bin} PRIVATE ${P_DEPS})
endfunction()

# cx_bench(<name> SOURCES <files...> DEPS <targets...> [SMOKE <args...>]): a Google Benchmark
# program under bench/, built only with -DCX_BUILD_BENCH=ON (use a plain optimised build for
# figures). With SMOKE it is built with the tests too and runs as the test <name>_smoke with
# those arguments (a small run that must complete and check its results, never timed).
function(cx_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;SMOKE" ${ARGN})
  if(NOT CX_BUILD_BENCH AND NOT (P_SMOKE AND CX_BUILD_TESTS))
    return()
  endif()
  if(P_SMOKE AND CX_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} ${P_SMOKE})
  endif()
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${CX_WARNINGS})
  cx_lib_pch_use(${name})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark)
endfunction()

# cx_fuzz_target(<name> DEPS <targets...> [MUTATIONS <n>]): the fuzz target fuzz/<name>.cpp, one
# LLVMFuzzerTestOneInput over a decoder of outside bytes, built as the program fuzz_<name>. In the
# test build it links fuzz/driver's runner and runs as the test fuzz_<name>: its corpus
# (fuzz/corpus/<name>/) and then <n> seeded mutations of it (default 2000). In the libFuzzer
# build (CX_FUZZ, clang, scripts/fuzz) it links libFuzzer's own main instead, and no test runs.
function(cx_fuzz_target name)
  cmake_parse_arguments(P "" "MUTATIONS" "DEPS" ${ARGN})
  if(NOT CX_FUZZ AND NOT CX_BUILD_TESTS)
    return()
  endif()
  if(NOT P_MUTATIONS)
    set(P_MUTATIONS 2000)
  endif()
  set(prog fuzz_${name})
  add_executable(${prog} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  target_compile_options(${prog} PRIVATE ${CX_WARNINGS})
  cx_lib_pch_use(${prog})
  target_include_directories(${prog} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${prog} PRIVATE ${P_DEPS})
  if(CX_FUZZ)
    target_link_options(${prog} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${prog} PRIVATE cx_fuzz_replay)
    add_test(NAME ${prog} COMMAND ${prog} --corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name} --mutations ${P_MUTATIONS} --seed 1)
    set_tests_properties(${prog} PROPERTIES LABELS fuzz WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
