# The shipped libraries' interface: exports as committed (scripts/symbols), the
# binary interface of every recorded release (scripts/abi), and an
# application's namesake of a C name of librix takes over nothing inside it.
add_executable(own_trace_enabled ${CMAKE_CURRENT_SOURCE_DIR}/abi/own_trace_enabled.cpp)
target_link_libraries(own_trace_enabled PRIVATE rix ${CMAKE_DL_LIBS})
add_test(NAME own_trace_enabled COMMAND own_trace_enabled)
set_tests_properties(own_trace_enabled PROPERTIES LABELS "abi" ENVIRONMENT "RIX_TRACE_LEVEL=")
# A program that loads libzeb late (a plugin host) still gets its libraries'
# thread-locals, which live in the static TLS block.
add_executable(late_load ${CMAKE_CURRENT_SOURCE_DIR}/abi/late_load.cpp)
target_include_directories(late_load PRIVATE $<TARGET_PROPERTY:vorn,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(late_load PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(late_load zeb vorn)
add_test(NAME late_load COMMAND late_load $<TARGET_FILE:zeb> $<TARGET_FILE:vorn>)
set_tests_properties(late_load PROPERTIES LABELS "abi")
# Sanitizers and other build types add or inline differently; the committed
# lists are those of the default (RelWithDebInfo) build, as CI builds it.
if(NOT ZEB_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_test(NAME exported_symbols
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/symbols ${PROJECT_BINARY_DIR})
  set_tests_properties(exported_symbols PROPERTIES LABELS "abi" TIMEOUT 60)
  # The binary interface of every release recorded in abi/ (abidiff).
  add_test(NAME abi_compatible
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/abi ${PROJECT_BINARY_DIR})
  set_tests_properties(abi_compatible PROPERTIES LABELS "abi" TIMEOUT 120)
endif()
