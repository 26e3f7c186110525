# Factory credentials and build identity, passed to the code as compile definitions.
# The credentials are MD5-crypt hashes ("$1$", 8-character salt, "$", 22 characters) of the
# default user name and password; a board build sets its own with -D.
set(TV_FACTORY_USER_HASH "$1$tvfactry$nSGZTImKBrhfwqygfrlcb/" CACHE STRING
    "MD5-crypt hash of the factory user name")
set(TV_FACTORY_PASS_HASH "$1$tvfactry$y/PPvesuG1YVHus3vE9uc/" CACHE STRING
    "MD5-crypt hash of the factory password")
set(TV_BUILD_REVISION "1" CACHE STRING "build revision number shown in os_version and the banner")

foreach(v TV_FACTORY_USER_HASH TV_FACTORY_PASS_HASH)
  if(NOT "${${v}}" MATCHES "^\\$1\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
    message(FATAL_ERROR "${v} must be an MD5-crypt hash (\$1\$salt\$hash)")
  endif()
  string(LENGTH "${${v}}" len)
  if(NOT len EQUAL 34)
    message(FATAL_ERROR "${v} must be 34 characters long")
  endif()
endforeach()
if(NOT TV_BUILD_REVISION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "TV_BUILD_REVISION must be a decimal number")
endif()

add_compile_definitions(
  TV_FACTORY_USER_HASH="${TV_FACTORY_USER_HASH}"
  TV_FACTORY_PASS_HASH="${TV_FACTORY_PASS_HASH}"
  TV_BUILD_REVISION="${TV_BUILD_REVISION}")
