# Multi-threaded and cross-process tests also run in the ThreadSanitizer build,
# which selects tests by the label "concurrency". Test names are known only
# after gtest discovery has run at build time, so the label is added by a
# ctest script that runs after the discovered lists have been read.
set(ZEB_CONCURRENCY_TEST_BINARIES diagnostics_test runtime_concurrency_test frame_test connector_test
  service_test daemon_test cli_test socket_concurrency_test socket_transport_test socket_zeb_test
  hostile_test peer_death_test load_test durability_test)
set(_zeb_label_script ${CMAKE_CURRENT_BINARY_DIR}/concurrency_labels.cmake)
set(_zeb_label_body "")
foreach(binary IN LISTS ZEB_CONCURRENCY_TEST_BINARIES)
  if(TARGET ${binary})
    string(APPEND _zeb_label_body
      "if(DEFINED ${binary}_TESTS)\n"
      "  set_tests_properties(\${${binary}_TESTS} PROPERTIES LABELS \"unit;concurrency\")\n"
      "endif()\n")
  endif()
endforeach()
file(WRITE ${_zeb_label_script} "${_zeb_label_body}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_zeb_label_script})
