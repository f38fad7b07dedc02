# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST in the build's CTestCustom.cmake), in
# the build folder: a test preset that leaves tests out by label names them, and says why, so
# that nothing is left out silently. The preset sets TABBITO_LEFT_OUT to the labels (a ctest
# label expression) and TABBITO_LEFT_OUT_WHY to the reason.
set(labels "$ENV{TABBITO_LEFT_OUT}")
if(labels STREQUAL "")
  return()
endif()
# The listing is a ctest run of its own, which writes a log in place of the run's: that log is
# kept aside meanwhile. Unset, the variable ends this script in the listing's own run.
set(log Testing/Temporary/LastTest.log)
if(EXISTS ${log})
  file(RENAME ${log} ${log}.kept)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=TABBITO_LEFT_OUT ${CTEST} --show-only -L ${labels}
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(EXISTS ${log}.kept)
  file(RENAME ${log}.kept ${log})
endif()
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
