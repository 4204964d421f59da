# What `cmake --install` puts where: the program, its manual page, its shell completions and its
# licence; ostrel-sandbox as a component of its own. scripts/package builds the Debian packages
# from these rules, and the package tests below check what comes out.
include(GNUInstallDirs)

# The completion scripts are the built program's own output, so they always match its commands
# and options.
set(OSTREL_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(completion_files ${OSTREL_COMPLETION_DIR}/ostrel ${OSTREL_COMPLETION_DIR}/_ostrel
                     ${OSTREL_COMPLETION_DIR}/ostrel.fish)
add_custom_command(
  OUTPUT ${completion_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTREL_COMPLETION_DIR}
  COMMAND ${CMAKE_COMMAND} -DOSTREL=$<TARGET_FILE:ostrel> -DOUT=${OSTREL_COMPLETION_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/completions.cmake
  DEPENDS ostrel ${CMAKE_SOURCE_DIR}/cmake/completions.cmake
  COMMENT "Writing the shell completion scripts"
  VERBATIM)
add_custom_target(completions ALL DEPENDS ${completion_files})

# zsh has no per-distribution default: site-functions is in the search path of a zsh built from
# source and of Debian's for /usr/local; the Debian package moves the file to vendor-completions.
set(OSTREL_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions CACHE STRING
    "Where the zsh completion (_ostrel) is installed, relative to the prefix")

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostrel)
install(FILES ${CMAKE_SOURCE_DIR}/docs/ostrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ostrel)
install(FILES ${OSTREL_COMPLETION_DIR}/ostrel
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT ostrel)
install(FILES ${OSTREL_COMPLETION_DIR}/_ostrel DESTINATION ${OSTREL_ZSH_COMPLETION_DIR}
        COMPONENT ostrel)
install(FILES ${OSTREL_COMPLETION_DIR}/ostrel.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d COMPONENT ostrel)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ostrel)
if(TARGET ostrel-sandbox)
  install(TARGETS ostrel-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/ostrel-sandbox.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT sandbox)
endif()

# The packages, built from this tree as CI's first stage left it: scripts/package installs the
# components into a staging directory and wraps them; lintian must report no error; the
# installed program must run from a scratch root. A sanitizer build is no package.
find_program(DPKG_DEB dpkg-deb)
if(NOT OSTREL_SANITIZE AND DPKG_DEB AND TARGET ostrel-sandbox)
  set(package_out ${CMAKE_BINARY_DIR}/package)
  add_test(NAME package.build
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/package --build-dir ${CMAKE_BINARY_DIR}
                   --out ${package_out} --no-lintian)
  add_test(NAME package.lintian
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/lintian.sh ${package_out})
  add_test(NAME package.install
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/install.sh ${package_out})
  set_tests_properties(package.build PROPERTIES FIXTURES_SETUP package LABELS package
                       TIMEOUT 600)
  set_tests_properties(package.lintian package.install PROPERTIES FIXTURES_REQUIRED package
                       LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
