# The man pages as man renders them (groff warnings, open fonts, examples).
find_program(ZEB_TEST_SCDOC scdoc)
find_program(ZEB_TEST_GROFF groff)
find_program(ZEB_TEST_MAN man)
if(ZEB_TEST_SCDOC AND ZEB_TEST_GROFF AND ZEB_TEST_MAN)
  add_test(NAME man_pages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/man/check.sh
            ${PROJECT_SOURCE_DIR}/docs/man/zeb-settings.1.scd
            ${PROJECT_SOURCE_DIR}/docs/man/zeb-settingsd.8.scd)
  set_tests_properties(man_pages PROPERTIES LABELS "apps" TIMEOUT 60)
else()
  message(STATUS "scdoc, groff or man not found (Debian: scdoc, groff-base, man-db): "
                 "the man pages' rendering is not tested")
endif()
