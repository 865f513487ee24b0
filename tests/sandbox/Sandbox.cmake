include(GoogleTest)

# Where the sandbox shows host paths: host path P appears read-only as
# ${TOVA_SANDBOX_HOST_VIEW}P, so that nothing of the host stands in the
# machine's own /tmp.
set(TOVA_SANDBOX_HOST_VIEW /run/sandbox/host CACHE INTERNAL "where the sandbox shows host paths")

# A cross build whose tests run under an emulator (scripts/armhf-test.sh)
# takes from a build tree of this source for the host the programs that stand
# for the machine itself and so run natively: the sandbox launcher with its
# stand-ins, the programs marked with tova_sandbox_native (the flash
# simulator, as the kernel's driver is the machine's own code) and the
# virtual clock for the host's programs.
set(TOVA_SANDBOX_HOST_TREE "" CACHE PATH "host build tree of this source whose launcher and native programs a cross build's tests use")
set(TOVA_SANDBOX_HOST_LIBRARY_ARCHITECTURE "" CACHE STRING "the host's multiarch name, as its dynamic loader's $LIB ends")
if(TOVA_SANDBOX_HOST_TREE)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT TOVA_SANDBOX_HOST_LIBRARY_ARCHITECTURE)
    message(FATAL_ERROR "TOVA_SANDBOX_HOST_TREE needs CMAKE_CROSSCOMPILING_EMULATOR and TOVA_SANDBOX_HOST_LIBRARY_ARCHITECTURE")
  endif()
  if(NOT IS_ABSOLUTE "${TOVA_SANDBOX_HOST_TREE}")
    message(FATAL_ERROR "TOVA_SANDBOX_HOST_TREE must be an absolute path")
  endif()
endif()
# How long a test program may take to list its tests: as long as a test may
# run, for a starved or emulated machine lists as slowly as it tests, and a
# listing that runs out stops ctest before any test. A cache entry, as
# tova_sandbox_gtest runs in the scope of each test folder that calls it,
# which a plain variable of this file does not reach; the suite's
# TestListingLimits checks what every program's listing got.
set(TOVA_TEST_LISTING_LIMIT 300 CACHE INTERNAL "seconds a test program may take to list its tests")

# Where tests/sandbox links the library that gives emulated programs the
# machine's kernel, one directory per architecture.
set(TOVA_SANDBOX_EMULATED_KERNEL "${CMAKE_BINARY_DIR}/tests/sandbox/emulated-kernel"
    CACHE INTERNAL "links to the library that gives emulated programs the machine's kernel")

# tova_sandbox_native(TARGET...)
#
# Marks programs that run natively in the machine: a cross build's tests take
# them from TOVA_SANDBOX_HOST_TREE.
function(tova_sandbox_native)
  set_property(TARGET ${ARGN} PROPERTY TOVA_SANDBOX_NATIVE ON)
endfunction()

# tova_sandbox_host_file(VAR TARGET)
#
# Sets VAR to the path of TARGET's file, as a generator expression: in
# TOVA_SANDBOX_HOST_TREE when it is given, else in this tree.
function(tova_sandbox_host_file var target)
  if(TOVA_SANDBOX_HOST_TREE)
    set(dir "$<PATH:RELATIVE_PATH,$<TARGET_PROPERTY:${target},BINARY_DIR>,${CMAKE_BINARY_DIR}>")
    set(${var} "${TOVA_SANDBOX_HOST_TREE}/${dir}/$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()

# tova_sandbox_programs(TARGET NAME PROGRAM [NAME PROGRAM]...)
#
# Compiles into TARGET, which runs inside the sandbox, the path there of each
# built PROGRAM as the string macro NAME, and builds PROGRAM before TARGET.
function(tova_sandbox_programs target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name program)
    tova_sandbox_host_file(host ${program})
    set(native "$<BOOL:$<TARGET_PROPERTY:${program},TOVA_SANDBOX_NATIVE>>")
    set(file "$<IF:${native},${host},$<TARGET_FILE:${program}>>")
    target_compile_definitions(${target} PRIVATE ${name}="${TOVA_SANDBOX_HOST_VIEW}${file}")
    add_dependencies(${target} ${program})
  endwhile()
endfunction()

# tova_sandbox_gtest(TARGET [FIXTURE dir...])
#
# Makes the GoogleTest binary TARGET run inside the machine sandbox: it gets
# the guarded main() and the gmock library, and both the discovery of its tests
# and every test case run in a fresh sandbox with the FIXTURE trees (relative
# to the calling CMakeLists.txt) copied into its root, in order. The build tree
# (and a cross build's host tree and sysroot) is shown read-only, so the
# paths that tova_sandbox_programs compiles in hold there.
#
# The launcher and its options ride as the target's CROSSCOMPILING_EMULATOR,
# which GoogleTest's PRE_TEST discovery puts in front of the binary for the
# listing and for every test it adds; the generator expression in it is
# expanded there, as that mode writes its script with file(GENERATE). In a
# cross build the launcher is the host tree's, which shows that tree too, and
# the emulator follows it, in front of the binary's view.
function(tova_sandbox_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FIXTURE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tova_sandbox_gtest: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  target_link_libraries(${target} PRIVATE sandbox_gtest_main GTest::gmock)
  tova_sandbox_host_file(launcher sandbox)
  list(APPEND launcher --expose "${CMAKE_BINARY_DIR}")
  if(TOVA_SANDBOX_HOST_TREE)
    list(APPEND launcher --expose "${TOVA_SANDBOX_HOST_TREE}")
    # The emulated programs' loader and libraries, which they look for in
    # the sandbox's view of the sysroot.
    if(CMAKE_SYSROOT)
      list(APPEND launcher --expose "${CMAKE_SYSROOT}")
    endif()
  endif()
  foreach(dir IN LISTS arg_FIXTURE)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND launcher --fixture "${dir}")
  endforeach()
  list(APPEND launcher --)
  if(TOVA_SANDBOX_HOST_TREE)
    # LD_PRELOAD splits at blanks and colons: the build tree's path holds none.
    # The emulator is handed the test program by its host path, which the
    # machine need not show (its /tmp is its own): the shell gives it the
    # program's view instead.
    list(APPEND launcher /usr/bin/env
      "LD_PRELOAD=${TOVA_SANDBOX_HOST_VIEW}${TOVA_SANDBOX_EMULATED_KERNEL}/$LIB/libemulatedkernel.so"
      /bin/sh -c "program=$1 && shift && exec \"$0\" \"${TOVA_SANDBOX_HOST_VIEW}$program\" \"$@\""
      ${CMAKE_CROSSCOMPILING_EMULATOR})
    add_dependencies(${target} sandbox_emulated_kernel)
  endif()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${launcher}")
  add_dependencies(${target} sandbox)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${TOVA_TEST_LISTING_LIMIT})
endfunction()
