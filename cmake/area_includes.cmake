# The include lines of the handler areas against the allowed arrows.
#
# zorvik_check_area_includes(<handlers dir> <areas> <arrows> <result var>)
#   areas:  the area folders below <handlers dir>, e.g. "sites;domains"
#   arrows: "from>to" pairs, e.g. "domains>sites"
# Sets <result var> to the refused includes, one "file: from -> to
# (#include ...)" each; empty when every include keeps to the arrows. common is below the
# areas: it includes none of them, and every area may include it.
#
# Run as a script (cmake -DHANDLERS_DIR=... -DAREAS=... -DARROWS=...
# [-DSTAMP=file] -P area_includes.cmake) it fails on a refused include and
# otherwise touches STAMP, so the build repeats the check after an edit.

cmake_policy(SET CMP0057 NEW)

function(zorvik_check_area_includes dir areas arrows out)
  set(refused "")
  foreach(from common ${areas})
    file(GLOB_RECURSE files LIST_DIRECTORIES false
      "${dir}/${from}/*.h" "${dir}/${from}/*.hpp" "${dir}/${from}/*.cpp" "${dir}/${from}/*.inc")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
      foreach(line IN LISTS lines)
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
          continue()
        endif()
        set(target "${CMAKE_MATCH_1}")
        set(to "")
        if(target MATCHES "^handlers/([^/]+)/")
          set(to "${CMAKE_MATCH_1}")
        elseif(target MATCHES "\\.\\./")
          # A relative include that climbs out of the area's folder.
          get_filename_component(here "${file}" DIRECTORY)
          get_filename_component(resolved "${here}/${target}" ABSOLUTE)
          file(RELATIVE_PATH rel "${dir}" "${resolved}")
          if(rel MATCHES "^([^/.][^/]*)/")
            set(to "${CMAKE_MATCH_1}")
          endif()
        endif()
        if(to STREQUAL "" OR to STREQUAL from OR to STREQUAL "common")
          continue()
        endif()
        if(NOT from STREQUAL "common" AND "${from}>${to}" IN_LIST arrows)
          continue()
        endif()
        file(RELATIVE_PATH shown "${dir}" "${file}")
        string(STRIP "${line}" line)
        list(APPEND refused "${shown}: ${from} -> ${to} (${line})")
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${refused}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zorvik_check_area_includes("${HANDLERS_DIR}" "${AREAS}" "${ARROWS}" refused)
  if(refused)
    list(JOIN refused "\n  " text)
    message(FATAL_ERROR "includes across handler areas that the arrows do not allow:\n  ${text}")
  endif()
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
endif()
