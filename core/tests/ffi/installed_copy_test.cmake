# Installs the build tree into a new prefix, builds a C program against the installed copy
# exactly as a user does, with the flags `pkg-config --cflags --libs kelvanor` gives and
# nothing else (as C, warnings as errors), and runs it from working folders elsewhere: the
# program must find the library without help, and the library the signature set installed
# with it before anything near its host.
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
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

set(manifest ${prefix}/share/kelvanor/signatures/known_malware.json)
foreach(installed ${prefix}/${LIBDIR}/libkelvanor.so ${prefix}/include/kelvanor.h
        ${prefix}/${LIBDIR}/pkgconfig/kelvanor.pc ${manifest})
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs kelvanor)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# The library of a sanitizer tree needs its runtime loaded first, by the program itself.
set(sanitizer)
if(SANITIZE)
  set(sanitizer -fsanitize=address,undefined)
endif()
run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${sanitizer} ${SOURCE} -o ${WORK}/consumer ${flags})

# A broken signature set where a host program is run from must not hide the installed one.
set(broken "{ \"schema_version\": ")
file(WRITE ${WORK}/beside-broken/signatures/known_malware.json "${broken}")
file(MAKE_DIRECTORY ${WORK}/clean ${WORK}/samples)

# Each case: its name, the working folder, whether the installed set is broken, the exit
# status and what the output must hold.
set(cases
    "installed set, run from a clean folder|clean|intact|0|\"is_infected\":true"
    "installed set before a broken one in the working folder|beside-broken|intact|0|\"is_infected\":true"
    "a broken installed set is the one read|clean|broken|1|kelvanor_init failed")
file(READ ${manifest} intact)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 folder)
  list(GET fields 2 state)
  list(GET fields 3 expected_status)
  list(GET fields 4 expected_text)
  if(state STREQUAL "broken")
    file(WRITE ${manifest} "${broken}")
  else()
    file(WRITE ${manifest} "${intact}")
  endif()
  file(REMOVE_RECURSE ${WORK}/data)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=KELVANOR_SIGNATURES_DIR --unset=LD_LIBRARY_PATH
                          ${WORK}/consumer ${WORK}/data ${WORK}/samples
                  WORKING_DIRECTORY ${WORK}/${folder} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${name}: status ${status}: ${out}${err}")
  string(FIND "${out}${err}" "${expected_text}" at)
  if(NOT status STREQUAL expected_status OR at EQUAL -1)
    message(FATAL_ERROR "${name}: expected status ${expected_status} and \"${expected_text}\", got status ${status}:\n"
                        "${out}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
