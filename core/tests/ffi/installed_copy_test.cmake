# Installs the build tree into a new prefix, builds a C program against the installed copy
# with the flags `pkg-config --cflags --libs kelvanor` gives (as C, warnings as errors), and
# runs it on a generated test file.
#
#   cmake -DBUILD=<build tree> -DWORK=<scratch folder> -DCC=<C compiler> -DLIBDIR=<lib dir>
#         -DSANITIZE=<ON|OFF> -DSOURCE=<consumer .c> -P installed_copy_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/samples)
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

foreach(installed ${LIBDIR}/libkelvanor.so include/kelvanor.h ${LIBDIR}/pkgconfig/kelvanor.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig pkg-config)
run(${pkg} --cflags --libs kelvanor)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${pkg} --variable=libdir kelvanor)
string(STRIP "${out}" libdir)
# The library of a sanitizer tree needs its runtime loaded first, by the program itself.
set(sanitizer)
if(SANITIZE)
  set(sanitizer -fsanitize=address,undefined)
endif()
run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${sanitizer} ${SOURCE} -o ${WORK}/consumer ${flags}
    -Wl,-rpath,${libdir})

run(${CMAKE_COMMAND} -E env --unset=KELVANOR_SIGNATURES_DIR ${WORK}/consumer ${WORK}/data ${WORK}/samples)
message(STATUS "${out}")
if(NOT out MATCHES "\"is_infected\":true")
  message(FATAL_ERROR "the installed copy did not find the test file: ${out}")
endif()
file(REMOVE_RECURSE ${WORK})
