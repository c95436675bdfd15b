if(NOT ZEB_SANITIZE)
  add_test(NAME install_tree_consumer
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer/check.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_tree_consumer PROPERTIES LABELS "packaging" TIMEOUT 300)
endif()
