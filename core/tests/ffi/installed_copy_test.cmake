# Installs the build tree twice, as a user and as a package build do it, builds a C program
# against each installed copy exactly as a user does, with the flags
# `pkg-config --cflags --libs kelvanor` gives and nothing else (as C, warnings as errors), and
# runs it from working folders elsewhere: the library must find the signature set installed
# with it before anything near its host, whatever library folder the build was configured with.
#
#   cmake -DBUILD=<build tree> -DWORK=<scratch folder> -DCC=<C compiler> -DPREFIX=<configured prefix>
#         -DLIBDIR=<lib dir> -DINCLUDEDIR=<include dir> -DDATADIR=<data dir> -DSANITIZE=<ON|OFF>
#         -DSOURCE=<consumer .c> -P installed_copy_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
# The library of a sanitizer tree needs its runtime loaded first, by the program itself.
set(sanitizer)
if(SANITIZE)
  set(sanitizer -fsanitize=address,undefined)
endif()

# A broken signature set where a host program is run from must not hide the installed one.
set(broken "{ \"schema_version\": ")
file(WRITE ${WORK}/beside-broken/signatures/known_malware.json "${broken}")
file(MAKE_DIRECTORY ${WORK}/clean ${WORK}/samples)

# Each install: its name, and how the copy is put in place.
#  prefix:  `cmake --install --prefix DIR` into a folder of one's own, as the README shows;
#           the program must then find the library without help (a run-time path).
#  staging: the configured prefix under DESTDIR, as a package build stages its files (the
#           sanitizer tree is configured for /usr, so the library lies in a multiarch folder);
#           the program finds the library as an installed package's host would, through the
#           loader's path, here LD_LIBRARY_PATH.
set(installs "prefix" "staging")
# Each case: its name, the working folder, whether the installed set is broken, the exit
# status and what the output must hold.
set(cases
    "installed set, run from a clean folder|clean|intact|0|\"is_infected\":true"
    "installed set before a broken one in the working folder|beside-broken|intact|0|\"is_infected\":true"
    "a broken installed set is the one read|clean|broken|1|kelvanor_init failed")

foreach(install IN LISTS installs)
  if(install STREQUAL "prefix")
    set(root ${WORK}/prefix)
    run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${root})
    set(loader_path --unset=LD_LIBRARY_PATH)
  else()
    set(root ${WORK}/stage${PREFIX})
    run(${CMAKE_COMMAND} -E env DESTDIR=${WORK}/stage ${CMAKE_COMMAND} --install ${BUILD})
    set(loader_path LD_LIBRARY_PATH=${root}/${LIBDIR})
  endif()

  set(manifest ${root}/${DATADIR}/kelvanor/signatures/known_malware.json)
  foreach(installed ${root}/${LIBDIR}/libkelvanor.so ${root}/${INCLUDEDIR}/kelvanor.h
          ${root}/${LIBDIR}/pkgconfig/kelvanor.pc ${manifest})
    if(NOT EXISTS ${installed})
      message(FATAL_ERROR "${install}: not installed: ${installed}")
    endif()
  endforeach()

  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${root}/${LIBDIR}/pkgconfig pkg-config --cflags --libs kelvanor)
  string(STRIP "${out}" flags)
  # A program of a copy for /usr is never tied to where the copy was staged: the library's
  # folder there is one the system's loader searches by itself.
  if(install STREQUAL "staging" AND PREFIX STREQUAL "/usr" AND flags MATCHES "rpath")
    message(FATAL_ERROR "${install}: the flags of a copy for /usr carry a run-time path: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(consumer ${WORK}/consumer-${install})
  run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${sanitizer} ${SOURCE} -o ${consumer} ${flags})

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
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=KELVANOR_SIGNATURES_DIR ${loader_path}
                            ${consumer} ${WORK}/data ${WORK}/samples
                    WORKING_DIRECTORY ${WORK}/${folder} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${install}: ${name}: status ${status}: ${out}${err}")
    string(FIND "${out}${err}" "${expected_text}" at)
    if(NOT status STREQUAL expected_status OR at EQUAL -1)
      message(FATAL_ERROR "${install}: ${name}: expected status ${expected_status} and \"${expected_text}\", "
                          "got status ${status}:\n${out}\n${err}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK})
