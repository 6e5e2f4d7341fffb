# Refuses what breaks the layer map (core/layers.cmake, core/LAYERS.md):
#   - an include of a project header from a unit that may not use the header's unit;
#   - a source-only header (the JSON codec machinery) included from a header other than a
#     record-table header (*_json.hpp);
#   - an operating-system call outside the platform layer (open, read, stat, lstat, unlink,
#     rename, mkdir, readdir, directory iteration, C and C++ file streams, the file
#     operations of std::filesystem, getenv, getpid): those go through core/src/platform;
#   - ASCII case folded by hand outside the base (c - 'a' + 'A', std::toupper, tolower):
#     base/ascii.hpp has the one definition.
#
#   cmake -P scripts/check-layers.cmake                 # the tree this script belongs to
#   cmake -DKELVANOR_SRC=<dir> -P scripts/check-layers.cmake
#
# Prints one line per finding and fails when there is any.
cmake_minimum_required(VERSION 3.25)

get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
include(${root}/core/layers.cmake)
if(NOT KELVANOR_SRC)
  set(KELVANOR_SRC ${root}/core/src)
endif()

# Calls that reach files by name or read them outside the platform layer.
set(platform_calls
    "(^|[^A-Za-z0-9_>])::(open|openat|openat2|read|pread|lseek|unlink|unlinkat|rename|renameat|renameat2|mkdir|rmdir)\\("
    "[^A-Za-z0-9_]readdir\\(" "[^A-Za-z0-9_]f?opendir\\(" "directory_iterator" "[^A-Za-z0-9_]fopen\\("
    "[io]?fstream[^A-Za-z0-9_]"
    "(std::filesystem|[^A-Za-z0-9_]fs)::(remove|remove_all|rename|create_director[a-z]*|copy[a-z_]*|resize_file|permissions|exists|is_[a-z_]+|status|symlink_status|canonical|weakly_canonical|read_symlink|current_path|temp_directory_path|file_size|last_write_time|space|equivalent)\\("
    "(^|[^A-Za-z0-9_.>:])(std::|::)?(l?stat|fstatat|getenv|secure_getenv|getpid)\\("
    "(^|[^A-Za-z0-9_.>:])open\\(")
set(platform_units base platform)
# A function of our own named open (a static member that opens a store, say) is declared
# with its type in front; only a call of the system's open is refused.
set(open_declaration "^[ \t]*(static[ \t]+)?[A-Za-z_][A-Za-z0-9_:<>, ]*[ >&*]open\\(")
# Case folded by hand: arithmetic between the letters' codes, or the C library's functions.
set(case_folds "'[aA]'[ \t]*[-+][ \t]*'[aA]'" "(^|[^A-Za-z0-9_])tow?(upper|lower)\\(")

file(GLOB_RECURSE files RELATIVE ${KELVANOR_SRC} ${KELVANOR_SRC}/*.cpp ${KELVANOR_SRC}/*.hpp)
set(findings)
foreach(file IN LISTS files)
  kelvanor_unit_of(${file} unit)
  if(NOT unit)
    list(APPEND findings "core/src/${file}: belongs to no unit; add its folder to core/layers.cmake")
    continue()
  endif()
  # One list element per line: the characters a CMake list treats specially are replaced
  # first (nothing below looks for them).
  file(READ ${KELVANOR_SRC}/${file} content)
  string(REGEX REPLACE "[][;\\]" "_" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      if(NOT EXISTS ${KELVANOR_SRC}/${header})
        continue()  # a header beside the file or from a library, not a unit's
      endif()
      kelvanor_unit_of(${header} used)
      if(used AND NOT used STREQUAL unit AND NOT used IN_LIST KELVANOR_UNIT_${unit}_USES)
        list(APPEND findings
             "core/src/${file}:${number}: includes ${header}: the ${unit} unit may not use the ${used} unit")
      endif()
      if(header IN_LIST KELVANOR_SOURCE_ONLY_HEADERS AND file MATCHES "\\.hpp$" AND NOT file MATCHES "_json\\.hpp$")
        list(APPEND findings
             "core/src/${file}:${number}: includes ${header}, which only sources and *_json.hpp headers may include")
      endif()
    elseif(NOT line MATCHES "^[ \t]*//")
      if(NOT unit IN_LIST platform_units)
        foreach(call IN LISTS platform_calls)
          if(line MATCHES "${call}")
            string(REGEX REPLACE "^[^A-Za-z_:]+" "" call_text "${CMAKE_MATCH_0}")
            if(call_text STREQUAL "open(" AND line MATCHES "${open_declaration}" AND NOT line MATCHES "^[ \t]*return[ \t]")
              continue()
            endif()
            list(APPEND findings "core/src/${file}:${number}: calls ${call_text} outside the platform layer")
          endif()
        endforeach()
      endif()
      if(NOT unit STREQUAL "base")
        foreach(fold IN LISTS case_folds)
          if(line MATCHES "${fold}")
            string(REGEX REPLACE "^[^A-Za-z_']+" "" fold_text "${CMAKE_MATCH_0}")
            list(APPEND findings
                 "core/src/${file}:${number}: folds ASCII case by hand (${fold_text}) outside the base, which has it in base/ascii.hpp")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
endforeach()

if(findings)
  list(LENGTH findings count)
  foreach(finding IN LISTS findings)
    message("${finding}")
  endforeach()
  message(FATAL_ERROR "layer check: ${count} finding(s); see core/LAYERS.md")
endif()
message(STATUS "layer check: the includes of ${KELVANOR_SRC} follow the layer map")
