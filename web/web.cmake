# The web gateway (vellitor-web, C++ on Boost.Beast) and the web client
# (TypeScript, built with npm into ${VELLITOR_WEB_ROOT}), and their tests
# (label web, in headless Chromium driven by puppeteer-core).
#
# VELLITOR_BUILD_WEB defaults to ON where Boost.Beast's headers and npm are
# found; scripts/install-deps.sh installs both.
include(CheckIncludeFileCXX)
check_include_file_cxx(boost/beast/websocket.hpp VELLITOR_HAVE_BEAST)
find_program(VELLITOR_NPM npm)
find_program(VELLITOR_NODE node)
set(VELLITOR_WEB_DEFAULT OFF)
if(VELLITOR_HAVE_BEAST AND VELLITOR_NPM AND VELLITOR_NODE)
  set(VELLITOR_WEB_DEFAULT ON)
endif()
option(VELLITOR_BUILD_WEB "Build the web gateway and client (web/; needs Boost.Beast and npm)" ${VELLITOR_WEB_DEFAULT})
if(NOT VELLITOR_BUILD_WEB)
  return()
endif()
if(NOT VELLITOR_HAVE_BEAST OR NOT VELLITOR_NPM OR NOT VELLITOR_NODE)
  message(FATAL_ERROR "VELLITOR_BUILD_WEB needs Boost.Beast (libboost-dev) and npm: run scripts/install-deps.sh")
endif()

find_package(Threads REQUIRED)
set(VELLITOR_WEB_SRC ${PROJECT_SOURCE_DIR}/web)
set(VELLITOR_WEB_ROOT ${CMAKE_BINARY_DIR}/web/root CACHE PATH "Where the web client is built; vellitor-web serves it by default")
set(VELLITOR_WEB_NPM ${CMAKE_BINARY_DIR}/web/npm)
file(MAKE_DIRECTORY ${VELLITOR_WEB_NPM})

# https and wss: Asio's TLS on OpenSSL.
pkg_check_modules(VELLITOR_WEB_SSL REQUIRED IMPORTED_TARGET openssl)
add_library(vellitor_gateway STATIC web/gateway/gateway.cpp)
target_include_directories(vellitor_gateway PUBLIC ${VELLITOR_WEB_SRC}/gateway)
target_link_libraries(vellitor_gateway PUBLIC Threads::Threads PRIVATE vellitor_proxy_v2 PkgConfig::VELLITOR_WEB_SSL)
add_executable(vellitor-web web/gateway/main.cpp)
target_compile_definitions(vellitor-web PRIVATE VELLITOR_WEB_ROOT="${VELLITOR_WEB_ROOT}")
target_link_libraries(vellitor-web PRIVATE vellitor_gateway)

# The page: npm ci of the locked tools in the build tree, a type check, one
# bundle. Nothing is written into the source tree.
file(GLOB VELLITOR_WEB_TS ${VELLITOR_WEB_SRC}/client/src/*.ts)
add_custom_command(
  OUTPUT ${VELLITOR_WEB_NPM}/node_modules/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLITOR_WEB_NPM}
  COMMAND ${CMAKE_COMMAND} -E copy ${VELLITOR_WEB_SRC}/client/package.json ${VELLITOR_WEB_SRC}/client/package-lock.json
          ${VELLITOR_WEB_NPM}
  COMMAND ${VELLITOR_NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${VELLITOR_WEB_NPM}
  DEPENDS ${VELLITOR_WEB_SRC}/client/package.json ${VELLITOR_WEB_SRC}/client/package-lock.json
  COMMENT "npm ci for the web client"
  VERBATIM)
add_custom_command(
  OUTPUT ${VELLITOR_WEB_ROOT}/vellitor.js ${VELLITOR_WEB_ROOT}/index.html
  COMMAND ${VELLITOR_WEB_NPM}/node_modules/.bin/tsc -p ${VELLITOR_WEB_SRC}/client/tsconfig.json
  COMMAND ${VELLITOR_WEB_NPM}/node_modules/.bin/esbuild ${VELLITOR_WEB_SRC}/client/src/main.ts --bundle
          --format=iife --target=es2020 --log-level=warning --outfile=${VELLITOR_WEB_ROOT}/vellitor.js
  COMMAND ${CMAKE_COMMAND} -E copy ${VELLITOR_WEB_SRC}/client/index.html ${VELLITOR_WEB_SRC}/client/favicon.svg
          ${VELLITOR_WEB_ROOT}
  DEPENDS ${VELLITOR_WEB_TS} ${VELLITOR_WEB_SRC}/client/index.html ${VELLITOR_WEB_SRC}/client/favicon.svg
          ${VELLITOR_WEB_SRC}/client/tsconfig.json
          ${VELLITOR_WEB_NPM}/node_modules/.package-lock.json
  COMMENT "Building the web client"
  VERBATIM)
add_custom_target(vellitor-web-client ALL DEPENDS ${VELLITOR_WEB_ROOT}/vellitor.js ${VELLITOR_WEB_ROOT}/index.html)
add_dependencies(vellitor-web vellitor-web-client)

if(VELLITOR_BUILD_TESTS AND TARGET vellitor)
  include(${VELLITOR_WEB_SRC}/tests/tests.cmake)
elseif(VELLITOR_BUILD_TESTS)
  vellitor_skip("the web tests (they run the client)")
endif()
