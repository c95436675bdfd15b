# The runtime's multi-threaded tests also run in the ThreadSanitizer build,
# which selects tests by the label "concurrency". Test names are known only
# after gtest discovery has run at build time, so the label is added by a
# ctest script that runs after the discovered lists have been read.
set(VORN_CONCURRENCY_TEST_BINARIES runtime_concurrency_test)
set(_vorn_label_script ${CMAKE_CURRENT_BINARY_DIR}/runtime_concurrency_labels.cmake)
set(_vorn_label_body "")
foreach(binary IN LISTS VORN_CONCURRENCY_TEST_BINARIES)
  if(TARGET ${binary})
    string(APPEND _vorn_label_body
      "if(DEFINED ${binary}_TESTS)\n"
      "  set_tests_properties(\${${binary}_TESTS} PROPERTIES LABELS \"unit;concurrency\")\n"
      "endif()\n")
  endif()
endforeach()
file(WRITE ${_vorn_label_script} "${_vorn_label_body}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_vorn_label_script})
