# The include lines of the libraries of src/ against their DEPS.
#
# An include that names a file of src/ (quoted or in angle brackets, rooted
# at src/ or relative to the including file) must land in the including
# library itself or in one of its DEPS, directly or through theirs; an
# include of a src/ path that no library owns is refused as well. A file
# belongs to the library whose folder is the deepest one above it. The
# handler areas' arrows are the areas among an area's DEPS.
#
# The layout: ZORVIK_LIBS, the library names without "zorvik_"; for each,
# ZORVIK_LIB_DIR_<name> (its folder below src/; empty for a group such as
# zorvik_handlers, which owns no files) and ZORVIK_LIB_DEPS_<name> (the
# zorvik_ libraries it links, without the prefix).
#
# zorvik_check_library_includes(<src dir> <result var>)
#   with the layout set; sets <result var> to the refused includes, one
#   "file: from -> to (#include ...)" each, and the libraries whose DEPS
#   lead back to them ("name: DEPS reach name again").
#
# Run as a script (cmake -DSRC_DIR=... -DLAYOUT=<file setting the layout>
# [-DSTAMP=file] -P library_includes.cmake) it fails on a refused include
# and otherwise touches STAMP, so the build repeats the check after an edit.

cmake_policy(SET CMP0057 NEW)

# The library owning <path below src>, or "".
macro(_zorvik_owner_of path out)
  set(${out} "")
  get_filename_component(_zo_dir "${path}" DIRECTORY)
  while(NOT _zo_dir STREQUAL "")
    if(DEFINED "_zorvik_owner_${_zo_dir}")
      set(${out} "${_zorvik_owner_${_zo_dir}}")
      break()
    endif()
    get_filename_component(_zo_dir "${_zo_dir}" DIRECTORY)
  endwhile()
endmacro()

function(zorvik_check_library_includes src out)
  foreach(lib IN LISTS ZORVIK_LIBS)
    if(NOT ZORVIK_LIB_DIR_${lib} STREQUAL "")
      set("_zorvik_owner_${ZORVIK_LIB_DIR_${lib}}" "${lib}")
    endif()
    # The closure of the DEPS, walked breadth first.
    set(reach "")
    set(todo ${ZORVIK_LIB_DEPS_${lib}})
    while(todo)
      list(POP_FRONT todo dep)
      if(dep IN_LIST reach)
        continue()
      endif()
      list(APPEND reach "${dep}")
      list(APPEND todo ${ZORVIK_LIB_DEPS_${dep}})
    endwhile()
    set(_zorvik_reach_${lib} "${reach}")
  endforeach()

  set(refused "")
  # DEPS in a cycle would let each library of it include the others.
  foreach(lib IN LISTS ZORVIK_LIBS)
    if(lib IN_LIST _zorvik_reach_${lib})
      list(APPEND refused "${lib}: DEPS reach ${lib} again")
    endif()
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false
    "${src}/*.h" "${src}/*.hpp" "${src}/*.cpp" "${src}/*.inc")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${src}" "${file}")
    _zorvik_owner_of("${shown}" from)
    if(from STREQUAL "")
      continue()  # the programs' main files
    endif()
    get_filename_component(here "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(quoted "${CMAKE_MATCH_1}")
      set(target "${CMAKE_MATCH_2}")
      set(rel "${target}")
      if(quoted STREQUAL "\"" AND (target MATCHES "(^|/)\\.\\.?/" OR EXISTS "${here}/${target}"))
        get_filename_component(resolved "${here}/${target}" ABSOLUTE)
        file(RELATIVE_PATH rel "${src}" "${resolved}")
      endif()
      # Only includes of src/ itself: a system or package header is none.
      if(NOT rel MATCHES "^([^/.][^/]*)/")
        continue()
      endif()
      if(NOT IS_DIRECTORY "${src}/${CMAKE_MATCH_1}")
        continue()
      endif()
      _zorvik_owner_of("${rel}" to)
      if(to STREQUAL from OR (NOT to STREQUAL "" AND to IN_LIST _zorvik_reach_${from}))
        continue()
      endif()
      if(to STREQUAL "")
        set(to "no library")
      endif()
      string(STRIP "${line}" line)
      list(APPEND refused "${shown}: ${from} -> ${to} (${line})")
    endforeach()
  endforeach()
  set(${out} "${refused}" PARENT_SCOPE)
endfunction()

# zorvik_library_layout(<file>): the layout of the libraries made so far
# (zorvik_library records them), with the groups they link, into <file>,
# and into the caller's scope.
function(zorvik_library_layout file)
  get_property(libs GLOBAL PROPERTY ZORVIK_LIBRARIES)
  set(text "")
  set(todo ${libs})
  set(seen "")
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${lib}")
    get_property(dir GLOBAL PROPERTY ZORVIK_LIB_DIR_${lib})
    get_target_property(type zorvik_${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links zorvik_${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links zorvik_${lib} LINK_LIBRARIES)
    endif()
    set(deps "")
    foreach(link IN LISTS links)
      if(link MATCHES "^(\\$<LINK_ONLY:)?zorvik_([A-Za-z0-9_]+)>?$")
        list(APPEND deps "${CMAKE_MATCH_2}")
        list(APPEND todo "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(APPEND text "set(ZORVIK_LIB_DIR_${lib} \"${dir}\")\n"
      "set(ZORVIK_LIB_DEPS_${lib} \"${deps}\")\n")
    set(ZORVIK_LIB_DIR_${lib} "${dir}" PARENT_SCOPE)
    set(ZORVIK_LIB_DEPS_${lib} "${deps}" PARENT_SCOPE)
  endwhile()
  string(APPEND text "set(ZORVIK_LIBS \"${seen}\")\n")
  set(ZORVIK_LIBS "${seen}" PARENT_SCOPE)
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include("${LAYOUT}")
  zorvik_check_library_includes("${SRC_DIR}" refused)
  if(refused)
    list(JOIN refused "\n  " text)
    message(FATAL_ERROR "includes outside the library and its DEPS:\n  ${text}")
  endif()
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
endif()
