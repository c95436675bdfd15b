# The cross-process suites again with the shared-memory path switched off at
# both ends (clients and the servers they start inherit VORN_SHM), so that the
# socket alone keeps carrying every call, failure and hostile peer.
foreach(suite IN ITEMS socket_transport_test socket_concurrency_test socket_zeb_test
                       hostile_test peer_death_test load_test socket_shm_test)
  if(TARGET ${suite})
    add_test(NAME ${suite}_socket_only COMMAND ${suite})
    set_tests_properties(${suite}_socket_only PROPERTIES
      ENVIRONMENT "VORN_SHM=0" LABELS unit TIMEOUT 600)
  endif()
endforeach()
