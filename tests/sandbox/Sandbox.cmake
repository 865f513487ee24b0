include(GoogleTest)

# tova_sandbox_gtest(TARGET [FIXTURE dir...])
#
# Makes the GoogleTest binary TARGET run inside the machine sandbox: it gets
# the guarded main() and the gmock library, and both the discovery of its tests
# and every test case run in a fresh sandbox with the FIXTURE trees (relative
# to the calling CMakeLists.txt) copied into its root, in order. The build tree
# is shown read-only at its own path inside, so paths of built programs
# compiled into a test (such as $<TARGET_FILE:updater>) hold there too, even
# for a build under /tmp, which the sandbox replaces.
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
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
