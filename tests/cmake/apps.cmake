# Tests of what a user runs: the daemon, the command-line client, the examples
# and the demo. The daemon's parts are compiled into a library its tests link, so
# that they build with or without the programs; the tests that start the
# programs need them built.
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)

include(${PROJECT_SOURCE_DIR}/apps/settingsd/sources.cmake)
# Compiled once for every test that needs them (each sanitizer build on a
# 2-core CI machine compiles them again); the module they call comes with
# each test's own link of the internal archive.
add_library(zeb_settingsd_parts STATIC ${ZEB_SETTINGSD_DATA_SOURCES} ${ZEB_SETTINGSD_SERVICE_SOURCES})
target_include_directories(zeb_settingsd_parts PUBLIC ${PROJECT_SOURCE_DIR}/apps/settingsd)
target_include_directories(zeb_settingsd_parts PRIVATE
  $<TARGET_PROPERTY:zeb_internal,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(zeb_settingsd_parts PUBLIC SQLite::SQLite3 nlohmann_json::nlohmann_json
  Threads::Threads zeb_settingsd_etcd)
foreach(test_target IN ITEMS daemon_test daemon_start_test typed_schema_test watch_index_test
                             settings_store_test settings_service_test settings_schema_test
                             fleet_copy_test typed_service_test access_test bulk_service_test)
  if(TARGET ${test_target})
    target_link_libraries(${test_target} PRIVATE zeb_settingsd_parts)
  endif()
endforeach()
if(TARGET cli_test)
  target_link_libraries(cli_test PRIVATE SQLite::SQLite3 nlohmann_json::nlohmann_json)
endif()
foreach(test_target IN ITEMS durability_test access_daemon_test)
  if(TARGET ${test_target})
    target_link_libraries(${test_target} PRIVATE SQLite::SQLite3)
  endif()
endforeach()
if(TARGET access_daemon_test AND TARGET access_probe)
  add_dependencies(access_daemon_test access_probe)
endif()

if(TARGET zeb-settingsd AND TARGET zeb-settings)
  foreach(test_target IN ITEMS daemon_test daemon_start_test cli_test capacity_test extended_daemon_test
                              zebx_versions_test fleet_daemon_test fleet_scale_test
                              hostile_test access_daemon_test)
    if(TARGET ${test_target})
      target_compile_definitions(${test_target} PRIVATE
        ZEB_SETTINGSD_PROGRAM="$<TARGET_FILE:zeb-settingsd>"
        ZEB_SETTINGS_PROGRAM="$<TARGET_FILE:zeb-settings>")
      add_dependencies(${test_target} zeb-settingsd zeb-settings)
    endif()
  endforeach()

  # The demo after the build: daemon, client commands, clean stop.
  add_test(NAME demo
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo --no-build --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(demo PROPERTIES LABELS "apps" TIMEOUT 60)
endif()

if(TARGET zeb-example-server AND TARGET zeb-example-client AND TARGET cli_test)
  target_compile_definitions(cli_test PRIVATE
    ZEB_EXAMPLE_SERVER_PROGRAM="$<TARGET_FILE:zeb-example-server>"
    ZEB_EXAMPLE_CLIENT_PROGRAM="$<TARGET_FILE:zeb-example-client>")
  add_dependencies(cli_test zeb-example-server zeb-example-client)
endif()
