include(GoogleTest)

# Where the sandbox shows host paths: host path P appears read-only as
# ${TOVA_SANDBOX_HOST_VIEW}P, so that nothing of the host stands in the
# machine's own /tmp.
set(TOVA_SANDBOX_HOST_VIEW /run/sandbox/host CACHE INTERNAL "where the sandbox shows host paths")

# tova_sandbox_programs(TARGET NAME PROGRAM [NAME PROGRAM]...)
#
# Compiles into TARGET, which runs inside the sandbox, the path there of each
# built PROGRAM as the string macro NAME, and builds PROGRAM before TARGET.
function(tova_sandbox_programs target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name program)
    target_compile_definitions(${target} PRIVATE
      ${name}="${TOVA_SANDBOX_HOST_VIEW}$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endwhile()
endfunction()

# tova_sandbox_gtest(TARGET [FIXTURE dir...])
#
# Makes the GoogleTest binary TARGET run inside the machine sandbox: it gets
# the guarded main() and the gmock library, and both the discovery of its tests
# and every test case run in a fresh sandbox with the FIXTURE trees (relative
# to the calling CMakeLists.txt) copied into its root, in order. The build tree
# is shown read-only, so the paths that tova_sandbox_programs compiles in
# hold there.
#
# The launcher and its options ride as the target's CROSSCOMPILING_EMULATOR,
# which GoogleTest's PRE_TEST discovery puts in front of the binary for the
# listing and for every test it adds; the generator expression in it is
# expanded there, as that mode writes its script with file(GENERATE).
function(tova_sandbox_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FIXTURE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tova_sandbox_gtest: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  target_link_libraries(${target} PRIVATE sandbox_gtest_main GTest::gmock)
  set(launcher "$<TARGET_FILE:sandbox>" --expose "${CMAKE_BINARY_DIR}")
  foreach(dir IN LISTS arg_FIXTURE)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND launcher --fixture "${dir}")
  endforeach()
  list(APPEND launcher --)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${launcher}")
  add_dependencies(${target} sandbox)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
endfunction()
