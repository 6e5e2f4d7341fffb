# The layer check on small trees of its own: a tree that keeps to the map passes, and each
# kind of breach fails with a line that names the file, the line and the units.
#   cmake -DCHECK=<scripts/check-layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

function(write_tree name)
  file(REMOVE_RECURSE ${WORK}/${name})
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path content)
    file(WRITE ${WORK}/${name}/${path} "${content}\n")
  endwhile()
endfunction()

# Runs the check on a tree; `expected` is empty for a pass, else a text the output must hold.
function(expect_check name expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DKELVANOR_SRC=${WORK}/${name} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${name}: the check refused a tree that keeps to the map:\n${err}")
    endif()
  else()
    if(status EQUAL 0)
      message(FATAL_ERROR "${name}: the check passed a tree that breaks the map")
    endif()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: expected \"${expected}\" in:\n${err}")
    endif()
  endif()
endfunction()

set(base_files
    base/error.hpp "#pragma once"
    base/utf8.hpp "#pragma once\n#include \"base/error.hpp\""
    platform/files.hpp "#pragma once\n#include \"base/error.hpp\"\n#include \"base/utf8.hpp\""
    common/json.hpp "#pragma once\n#include \"platform/files.hpp\""
    common/json_codec.hpp "#pragma once\n#include \"common/json.hpp\""
    quarantine/store.cpp "#include \"common/json_codec.hpp\"\n#include <vector>\n// ignored: \"scanner/none.hpp\""
    rules/yara.hpp "#pragma once\n#include \"common/json.hpp\""
    signatures/database.hpp "#pragma once\n#include \"rules/yara.hpp\"")

write_tree(good ${base_files})
expect_check(good "")

write_tree(upward ${base_files} platform/walk.cpp "#include <cstdio>\n\n#include \"common/json.hpp\"")
expect_check(upward "core/src/platform/walk.cpp:3: includes common/json.hpp: the platform unit may not use the common unit")

write_tree(sideways ${base_files} quarantine/scan.cpp "#include \"signatures/database.hpp\"")
expect_check(sideways "includes signatures/database.hpp: the quarantine unit may not use the signatures unit")

write_tree(codec_in_header ${base_files} quarantine/store.hpp "#pragma once\n#include \"common/json_codec.hpp\"")
expect_check(codec_in_header
             "core/src/quarantine/store.hpp:2: includes common/json_codec.hpp, which only sources and *_json.hpp headers may include")
write_tree(codec_in_record_header ${base_files} quarantine/store_json.hpp "#pragma once\n#include \"common/json_codec.hpp\"")
expect_check(codec_in_record_header "")

write_tree(unmapped ${base_files} gadgets/x.cpp "int x;")
expect_check(unmapped "core/src/gadgets/x.cpp: belongs to no unit")

write_tree(raw_call ${base_files} quarantine/list.cpp
           "#include <dirent.h>\n// a comment may name ::read( freely\nint f(int fd) { return ::read(fd, 0, 0) + Codec<int>::read(fd); }")
expect_check(raw_call "core/src/quarantine/list.cpp:3: calls ::read( outside the platform layer")
write_tree(filesystem_call ${base_files} quarantine/make.cpp "bool made = fs::create_directories(folder, ec)")
expect_check(filesystem_call "core/src/quarantine/make.cpp:1: calls fs::create_directories( outside the platform layer")
write_tree(raw_call_in_platform ${base_files} platform/posix/list.cpp "int f(int fd) { return ::read(fd, 0, 0); }")
expect_check(raw_call_in_platform "")

# The small regrowths, one line of a domain file each, and what the check says of it.
set(regrowths
    "if (::stat(name, &st) != 0) return" "core/src/quarantine/grow.cpp:1: calls ::stat( outside the platform layer"
    "const int r = lstat(name, &st)" "calls lstat( outside the platform layer"
    "const char* home = std::getenv(\"HOME\")" "calls std::getenv( outside the platform layer"
    "const auto me = getpid()" "calls getpid( outside the platform layer"
    "const int fd = open(name, O_RDONLY)" "calls open( outside the platform layer"
    "for (char& c : s) c = c - 'a' + 'A'" "core/src/quarantine/grow.cpp:1: folds ASCII case by hand ('a' + 'A') outside the base"
    "if (c >= 'A' && c <= 'Z') c += 'a' - 'A'" "folds ASCII case by hand ('a' - 'A') outside the base"
    "c = static_cast<char>(std::toupper(c))" "folds ASCII case by hand (toupper() outside the base"
    "c = static_cast<char>(tolower(c))" "folds ASCII case by hand (tolower() outside the base")
set(index 0)
while(regrowths)
  list(POP_FRONT regrowths code expected)
  math(EXPR index "${index} + 1")
  write_tree(regrowth_${index} ${base_files} quarantine/grow.cpp "${code}")
  expect_check(regrowth_${index} "${expected}")
endwhile()

# What only looks like them: members and functions of our own named open or stat, the
# platform's own calls, and the base's case folding.
write_tree(lookalikes ${base_files}
           quarantine/store.hpp "static Result<Store> open(std::string path)\nResult<Folder> open(const Path& p) const"
           quarantine/use.cpp "auto f = files::Folder::open(p)\nauto g = reader.open(p)\nauto h = info->stat(p)\nauto id = platform::paths::process_id()\nauto u = ascii::to_upper(s)"
           platform/posix/env.cpp "const char* v = ::getenv(name)\nif (::stat(p, &st) == 0) return open(p, O_RDONLY)"
           base/ascii.hpp "constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c }")
expect_check(lookalikes "")
