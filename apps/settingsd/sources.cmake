# The daemon's parts that its tests compile in as well, in one list for both.
# The data parts (store, checks, lock, backup, schema, policy) know nothing of the
# module; the service parts implement it.
set(ZEB_SETTINGSD_DATA_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_reads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_turns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_backup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_rule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/printable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_directory.cpp)
set(ZEB_SETTINGSD_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fleet_home.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fleet_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_homes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/typed_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_feed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hold_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/staged_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_audit.cpp)
# Readiness: libsystemd, in the daemon only (the client
# libraries never depend on it). Without it the daemon still runs, unnotified.
set(ZEB_SETTINGSD_MAIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_manager.cpp)
