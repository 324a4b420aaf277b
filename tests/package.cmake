# The installed tree and the Debian package (label package).
# package_install: the programs and nothing else, documents whose links find
# their files installed, man pages that render cleanly, and the server library
# built outside the repository, with find_package(Vellitor) and with
# pkg-config, each played against the installed client
# (tests/package/install_test.sh). package_deb: the .deb CPack makes,
# and lintian on it (tests/package/deb_test.sh).
if(NOT TARGET vellitor_server OR NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()
if(VELLITOR_SANITIZE)
  # Sanitized static libraries cannot be linked by a project that does not ask
  # for the sanitizer runtimes itself, and nobody packages a sanitized build;
  # the install rules are the same in both builds.
  foreach(test package_install package_deb)
    add_test(NAME ${test} COMMAND sh -c "echo 'skipped in the sanitizer build: an outside project cannot link \
its libraries without -fsanitize; the plain build runs this test'; exit 77")
    set_tests_properties(${test} PROPERTIES LABELS package SKIP_RETURN_CODE 77)
  endforeach()
  return()
endif()

# Where each program must land, as cmake/install.cmake puts them.
set(programs ${CMAKE_INSTALL_BINDIR}/vellitor $<$<TARGET_EXISTS:vellitor-demo>::${VELLITOR_INSTALL_GAMESDIR}/vellitor-demo>)
foreach(program vellitor-shot vellitor-record vellitor-replay)
  list(APPEND programs $<$<TARGET_EXISTS:${program}>::${CMAKE_INSTALL_BINDIR}/${program}>)
endforeach()
string(REPLACE ";" "" programs "${programs}")
add_test(NAME package_install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${programs})
add_test(NAME package_deb COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/deb_test.sh ${PROJECT_BINARY_DIR})
# Both install the build tree, and its install manifest is one file.
set_tests_properties(package_install package_deb PROPERTIES LABELS package TIMEOUT 300 RESOURCE_LOCK vellitor_install)
