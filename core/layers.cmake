# The layer map of the engine: which unit each source file under core/src belongs to, and
# which units it may include. core/LAYERS.md explains it; core/CMakeLists.txt builds one
# library per unit from it, linked to the units it may use; scripts/check-layers.cmake (run
# by scripts/test.sh) refuses an include that reaches up or sideways against it.
#
# Files: globs relative to core/src, one folder per unit, so that the path of an include
# names its layer. A file belongs to the first unit, in the order of KELVANOR_UNITS, with a
# matching glob; a new file in a listed folder needs no edit here, a new folder does.

set(KELVANOR_UNITS
    base platform common rules telemetry
    heuristics signatures quarantine scanner disk_analyzer updater firewall audit edr macos
    main ffi)

set(KELVANOR_UNIT_base_FILES base/**)
set(KELVANOR_UNIT_platform_FILES platform/**)
set(KELVANOR_UNIT_common_FILES common/**)
set(KELVANOR_UNIT_rules_FILES rules/**)
set(KELVANOR_UNIT_telemetry_FILES telemetry/**)
set(KELVANOR_UNIT_heuristics_FILES heuristics/**)
set(KELVANOR_UNIT_signatures_FILES signatures/**)
set(KELVANOR_UNIT_quarantine_FILES quarantine/**)
set(KELVANOR_UNIT_scanner_FILES scanner/**)
set(KELVANOR_UNIT_disk_analyzer_FILES disk_analyzer/**)
set(KELVANOR_UNIT_updater_FILES updater/**)
set(KELVANOR_UNIT_firewall_FILES firewall/**)
set(KELVANOR_UNIT_audit_FILES audit/**)
set(KELVANOR_UNIT_edr_FILES edr/**)
# The simulated macOS event source drives the file scanner, so it stands with the domains.
set(KELVANOR_UNIT_macos_FILES macos/**)
set(KELVANOR_UNIT_main_FILES main/**)
set(KELVANOR_UNIT_ffi_FILES ffi/**)

# The units each unit may include besides itself. Everything below a unit is listed, so
# the list is also what its library links.
set(KELVANOR_FOUNDATION base platform common)
set(KELVANOR_UNIT_base_USES)
set(KELVANOR_UNIT_platform_USES base)
set(KELVANOR_UNIT_common_USES base platform)
set(KELVANOR_UNIT_rules_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_telemetry_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_heuristics_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_signatures_USES ${KELVANOR_FOUNDATION} rules telemetry)
set(KELVANOR_UNIT_quarantine_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_scanner_USES ${KELVANOR_FOUNDATION} rules telemetry heuristics signatures)
set(KELVANOR_UNIT_disk_analyzer_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_updater_USES ${KELVANOR_FOUNDATION} rules telemetry signatures)
set(KELVANOR_UNIT_firewall_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_audit_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_edr_USES ${KELVANOR_FOUNDATION})
set(KELVANOR_UNIT_macos_USES ${KELVANOR_FOUNDATION} rules telemetry heuristics signatures scanner)
set(KELVANOR_ENGINE_UNITS
    rules telemetry heuristics signatures quarantine scanner disk_analyzer updater firewall audit edr macos)
set(KELVANOR_UNIT_main_USES ${KELVANOR_FOUNDATION} ${KELVANOR_ENGINE_UNITS})
set(KELVANOR_UNIT_ffi_USES ${KELVANOR_FOUNDATION} ${KELVANOR_ENGINE_UNITS} main)

# Headers that only source files, and the record-table headers named *_json.hpp that define
# codecs of their own, may include: the JSON codec machinery brings in the whole tree
# library and must stay out of the headers that many files include.
set(KELVANOR_SOURCE_ONLY_HEADERS common/json_codec.hpp)

# The unit of a path relative to core/src, in OUT; empty when no unit claims it.
function(kelvanor_unit_of relative out)
  foreach(unit IN LISTS KELVANOR_UNITS)
    foreach(glob IN LISTS KELVANOR_UNIT_${unit}_FILES)
      string(REPLACE "." "\\." regex "${glob}")
      string(REPLACE "**" "@ANY@" regex "${regex}")
      string(REPLACE "*" "[^/]*" regex "${regex}")
      string(REPLACE "@ANY@" ".*" regex "${regex}")
      if(relative MATCHES "^${regex}$")
        set(${out} ${unit} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
