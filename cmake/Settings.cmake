# Operator settings: built-in addresses and lists that name the operator's own servers.
set(TAVORIN_PROD_API_BASE_URL "https://api.tavorin.ch" CACHE STRING "Production service base address (https origin, no path)")
set(TAVORIN_STAGING_API_BASE_URL "https://tavorinstagingx.tavorin.ch/api" CACHE STRING "Staging service base address (path /api)")
set(TAVORIN_PROD_WEB_APP_URL "https://app.tavorin.ch/app" CACHE STRING "Production web-application address (path /app)")
set(TAVORIN_STAGING_WEB_APP_URL "https://tavorinstagingx.tavorin.ch/app" CACHE STRING "Staging web-application address (path /app)")
set(TAVORIN_STAGING_MARKER "tavorinstagingx" CACHE STRING "15-character word in both staging host names")
set(TAVORIN_EXTENSION_ORIGINS "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/" CACHE STRING "Allowed browser-extension origins (CMake list)")

string(LENGTH "${TAVORIN_STAGING_MARKER}" _marker_length)
if(NOT _marker_length EQUAL 15)
  message(FATAL_ERROR "TAVORIN_STAGING_MARKER must have 15 characters")
endif()
