# The fuzz regression replay covers the daemon's readers (schema, policy,
# etcd's answers) as well, when the daemon is built.
if(TARGET fuzz_regressions_test AND TARGET zeb_settingsd_data)
  target_link_libraries(fuzz_regressions_test PRIVATE zeb_settingsd_data zeb_settingsd_etcd)
  target_compile_definitions(fuzz_regressions_test PRIVATE ZEB_FUZZ_WITH_SCHEMA=1)
endif()
