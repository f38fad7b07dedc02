# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST in the build's CTestCustom.cmake), in
# the build folder: a test preset that leaves tests out by label names them, and says why, so
# that nothing is left out silently. The preset sets TABBITO_LEFT_OUT to the labels (a ctest
# label expression) and TABBITO_LEFT_OUT_WHY to the reason.
set(labels "$ENV{TABBITO_LEFT_OUT}")
if(labels STREQUAL "")
  return()
endif()
# The listing is a ctest run of its own: in this build folder it would write over the log of
# the run it follows, so it runs in a copy of the test files, where it does not come here again.
file(REAL_PATH . build)
set(copy ${build}/Testing/Temporary/left-out)
file(REMOVE_RECURSE ${copy})
file(GLOB_RECURSE testfiles RELATIVE ${build} ${build}/CTestTestfile.cmake
     ${build}/*/CTestTestfile.cmake)
list(FILTER testfiles EXCLUDE REGEX "^Testing/")
foreach(file IN LISTS testfiles)
  get_filename_component(folder ${copy}/${file} DIRECTORY)
  file(COPY ${build}/${file} DESTINATION ${folder})
endforeach()
execute_process(COMMAND ${CTEST} --test-dir ${copy} --show-only -L ${labels}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${copy})
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${listing}")
list(TRANSFORM tests REPLACE "^Test +#[0-9]+: " "  ")
list(LENGTH tests count)
if(failed OR count EQUAL 0)
  message(FATAL_ERROR "This test preset leaves out the tests labelled ${labels}, yet no test "
                      "carries such a label:\n${listing}")
endif()
list(JOIN tests "\n" tests)
message("Left out of this run, the ${count} tests labelled ${labels}: "
        "$ENV{TABBITO_LEFT_OUT_WHY}.\n${tests}")
