# Tests against a real etcd cluster that they start themselves
# (tests/support/etcd): the daemon's etcd client and, with it, fleet domains.
# scripts/install-deps installs Debian's etcd-server; without it the tests
# still build and fail, saying what to install.
if(TARGET zeb_settingsd_etcd)
  find_program(ZEB_ETCD_PROGRAM etcd)
  add_library(zeb_etcd_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/etcd/etcd_cluster.cpp)
  target_link_libraries(zeb_etcd_test_support PUBLIC zeb_test_support zeb_settingsd_etcd)
  if(ZEB_ETCD_PROGRAM)
    target_compile_definitions(zeb_etcd_test_support PRIVATE ZEB_ETCD_PROGRAM="${ZEB_ETCD_PROGRAM}")
  else()
    message(STATUS "etcd not found (Debian: etcd-server): the etcd tests will fail")
  endif()
  foreach(test_target IN ITEMS etcd_client_test fleet_daemon_test fleet_scale_test
                               access_daemon_test)
    if(TARGET ${test_target})
      target_link_libraries(${test_target} PRIVATE zeb_etcd_test_support)
    endif()
  endforeach()
endif()
