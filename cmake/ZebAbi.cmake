# The exported interface of each shared library: only what its version script
# names leaves the library, under a version node; and the library's calls of
# its own functions bind inside it, so that an application's function of the
# same name (a plain C name such as trace_enabled) cannot take them over.
function(zeb_library_abi target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}"
                                        "LINKER:-Bsymbolic-functions")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# A library we ship: versioned by the project (SONAME from its major version),
# exported as zeb::<export_name> under the version script `map`, installed with
# the shared object in the runtime package and its link and archive in dev.
function(zeb_shipped_library target export_name map)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ${export_name})
  zeb_library_abi(${target} ${map})
  install(TARGETS ${target} EXPORT zebTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT dev COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()
