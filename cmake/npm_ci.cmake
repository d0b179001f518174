# Installs the web app's packages exactly as package-lock.json pins them, unless node_modules
# already holds an install of that very lock (several build trees share one web/ folder, and
# "npm ci" starts by deleting node_modules).
#
#   cmake -DWEB_DIR=<web folder> -DNPM=<npm> -DSTAMP=<file to touch> -P npm_ci.cmake

foreach(var WEB_DIR NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_ci.cmake: ${var} is not set")
  endif()
endforeach()

set(lock "${WEB_DIR}/package-lock.json")
set(marker "${WEB_DIR}/node_modules/.lumadora-lock-sha256")

# Two builds of the same tree at once take turns instead of deleting each other's install.
file(LOCK "${WEB_DIR}/.npm-ci.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "npm_ci.cmake: could not lock ${WEB_DIR}/.npm-ci.lock: ${lock_result}")
endif()

file(SHA256 "${lock}" want)
set(have "")
if(EXISTS "${marker}")
  file(READ "${marker}" have)
endif()
if(NOT have STREQUAL want)
  message(STATUS "Installing the web app's packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc}) in ${WEB_DIR}")
  endif()
  file(WRITE "${marker}" "${want}")
endif()
file(TOUCH "${STAMP}")
