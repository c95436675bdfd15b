include(CheckCXXCompilerFlag)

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
# the shared object in install component `component` (runtime, or testing for
# the test seams) and its link and archive in dev.
#
# Its headers need C++17, so the target asks for it of whoever links it: a
# consumer that sets no standard, with a compiler whose default is older
# (clang 14: C++14), still builds, and one that asks for a newer standard
# keeps it. C_API marks a library whose headers a C program may include.
function(zeb_shipped_library target export_name map component)
  cmake_parse_arguments(PARSE_ARGV 4 arg "C_API" "" "")
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ${export_name})
  if(NOT arg_C_API)
    target_compile_features(${target} PUBLIC cxx_std_17)
  endif()
  zeb_library_abi(${target} ${map})
  install(TARGETS ${target} EXPORT zebTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT dev COMPONENT ${component}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()

# Code compiled into a shared library whose thread-locals every call reaches
# (stream pool, deferred work, call outcome, served-call scope, kept lists).
# The default model reaches each one through a call of __tls_get_addr (27 of
# them per in-process call); TLS descriptors resolve a library loaded with the
# program to a fixed offset once, and still give a library that a plugin host
# dlopens late room of its own. initial-exec would be a few instructions
# cheaper but takes its thread-locals out of glibc's small static reserve,
# which a late dlopen can find exhausted ("cannot allocate memory in static
# TLS block"). Where the compiler has no such flag (clang before 19, or a
# target whose default already is descriptors), the default stays.
#
# Also: the library's calls of its own functions bind inside it
# (-Bsymbolic-functions above); telling the compiler so lets it inline them
# and call them directly, which position-independent code otherwise forbids.
check_cxx_compiler_flag(-mtls-dialect=gnu2 ZEB_HAVE_TLS_DESCRIPTORS)
function(zeb_library_objects target)
  if(ZEB_HAVE_TLS_DESCRIPTORS)
    target_compile_options(${target} PRIVATE -mtls-dialect=gnu2)
  endif()
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()
