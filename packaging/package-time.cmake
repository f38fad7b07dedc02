# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). CPack's DEB generator
# dates every archive member by SOURCE_DATE_EPOCH when it is set, and by the file's own time
# otherwise; this sets it to the last commit's time, as Debian takes it from the changelog, so
# that two builds of one commit give the same bytes. Outside a git checkout, the changelog's
# own date is used. A SOURCE_DATE_EPOCH already set wins.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(
    COMMAND git -C "${CPACK_TABBITO_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -l "${CPACK_TABBITO_SOURCE_DIR}/packaging/changelog"
              -S Timestamp
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
