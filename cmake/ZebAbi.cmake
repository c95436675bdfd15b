# The exported interface of each shared library: only what its version script
# names leaves the library, under a version node; and the library's calls of
# its own functions bind inside it, so that an application's function of the
# same name (a plain C name such as trace_enabled) cannot take them over.
function(zeb_library_abi target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}"
                                        "LINKER:-Bsymbolic-functions")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
