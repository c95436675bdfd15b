# The daemon's systemd units, as the build configures them.
if(TARGET zeb-settingsd)
  add_test(NAME systemd_units
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/systemd/verify_units.sh ${PROJECT_BINARY_DIR}
            $<TARGET_FILE:zeb-settingsd>)
  set_tests_properties(systemd_units PROPERTIES LABELS "packaging" SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
