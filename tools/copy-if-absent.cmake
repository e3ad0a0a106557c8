# Copies FROM to TO only when TO does not exist yet: a settings file that the
# user may have edited is never written over by a build.
#   cmake -DFROM=src/Quorvel.ini -DTO=build/release/src/Quorvel.ini -P tools/copy-if-absent.cmake
if(NOT DEFINED FROM OR NOT DEFINED TO)
  message(FATAL_ERROR "usage: cmake -DFROM=FILE -DTO=FILE -P copy-if-absent.cmake")
endif()
if(NOT EXISTS "${TO}")
  file(COPY_FILE "${FROM}" "${TO}")
  message(STATUS "Wrote ${TO}")
endif()
