# The bash completion of zeb-settings.
if(TARGET zeb-settings)
  add_test(NAME bash_completion
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/completion/check.sh
            ${PROJECT_SOURCE_DIR}/apps/settings-cli/completion/zeb-settings $<TARGET_FILE:zeb-settings>)
  set_tests_properties(bash_completion PROPERTIES LABELS "apps" TIMEOUT 60)
endif()
