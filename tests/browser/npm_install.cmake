# Installs the browser tests' node packages from the lock file into NODE_DIR
# (cmake -DSOURCE_DIR=... -DNODE_DIR=... -DNPM=... -P npm_install.cmake), only
# when the lock file differs from the one installed last.
file(SHA256 ${SOURCE_DIR}/package-lock.json wanted)
set(stamp ${NODE_DIR}/installed-lock.sha256)
if(EXISTS ${stamp} AND EXISTS ${NODE_DIR}/node_modules)
  file(READ ${stamp} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()
file(MAKE_DIRECTORY ${NODE_DIR})
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json DESTINATION ${NODE_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env PUPPETEER_SKIP_DOWNLOAD=1
                        ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${NODE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(WRITE ${stamp} ${wanted})
