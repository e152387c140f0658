# The include check of the libraries on planted trees: each case writes a
# few files and a layout, runs the check as the build does and expects it to
# pass or to name the refused file. The last cases plant into a copy of
# src/ with the layout this build's configuration wrote.
# cmake -DCHECK=<cmake/library_includes.cmake> -DWORK=<scratch dir>
#   -DSRC=<src/> -DLAYOUT=<build's library_layout.cmake> -P this

set(failures 0)

# run(<name> <src root> <layout file> <expected refused text or "">)
function(run name root layout expected)
  file(REMOVE "${WORK}/${name}.stamp")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${root} -DLAYOUT=${layout}
      -DSTAMP=${WORK}/${name}.stamp -P ${CHECK}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/${name}.stamp")
      message(SEND_ERROR "${name}: refused, expected to pass:\n${err}")
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1 OR EXISTS "${WORK}/${name}.stamp")
      message(SEND_ERROR "${name}: expected \"${expected}\" refused, got rc=${rc}:\n${err}")
    endif()
  endif()
endfunction()

# case(<name> <libraries> <expected> <file> <text> ...)
#   libraries: "name=folder:dep,dep" each; a group has no folder
#   ("all=:a,b"). Every folder gets a header including its own other file.
function(case name libraries expected)
  set(root "${WORK}/${name}/src")
  file(REMOVE_RECURSE "${WORK}/${name}")
  set(layout "")
  set(names "")
  foreach(entry IN LISTS libraries)
    string(REGEX MATCH "^([^=]+)=([^:]*):(.*)$" _ "${entry}")
    set(lib "${CMAKE_MATCH_1}")
    set(dir "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" deps "${CMAKE_MATCH_3}")
    list(APPEND names "${lib}")
    string(APPEND layout "set(ZORVIK_LIB_DIR_${lib} \"${dir}\")\nset(ZORVIK_LIB_DEPS_${lib} \"${deps}\")\n")
    if(NOT dir STREQUAL "")
      file(WRITE "${root}/${dir}/own.h" "#pragma once\n#include \"${dir}/other.h\"\n#include <string>\n")
    endif()
  endforeach()
  string(APPEND layout "set(ZORVIK_LIBS \"${names}\")\n")
  file(WRITE "${WORK}/${name}/layout.cmake" "${layout}")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files file text)
    get_filename_component(parent "${root}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(WRITE "${root}/${file}" "// planted\n${text}\nint x;\n")
  endwhile()
  run(${name} "${root}" "${WORK}/${name}/layout.cmake" "${expected}")
endfunction()

# Two layers and a library above them, with two handler areas and their
# common part in nested folders.
set(layers "base=base:" "db=db:base" "svc=svc:db" "svc_a=svc/a:svc" "svc_b=svc/b:svc,svc_a"
  "common=handlers/common:svc" "area_x=handlers/x:common" "area_y=handlers/y:common,area_x"
  "handlers=:area_x,area_y" "app=app:handlers")

case(own_and_deps "${layers}" "")
case(dep_of_a_dep "${layers}" "" handlers/y/k.cpp "#include \"base/own.h\"\n#include \"svc/own.h\"")
case(through_a_group "${layers}" "" app/k.cpp "#include \"handlers/y/own.h\"\n#include \"handlers/common/own.h\"")
case(upwards "${layers}" "db/k.cpp: db -> svc" db/k.cpp "#include \"svc/own.h\"")
case(outer_into_nested "${layers}" "svc/k.h: svc -> svc_a" svc/k.h "#include \"svc/a/own.h\"")
case(dep_is_one_way "${layers}" "svc/a/k.cpp: svc_a -> svc_b" svc/a/k.cpp "  #  include \"svc/b/own.h\"")
case(area_arrow "${layers}" "" handlers/y/k.cpp "#include \"handlers/x/own.h\"")
case(area_arrow_is_one_way "${layers}" "handlers/x/k.cpp: area_x -> area_y"
  handlers/x/k.cpp "#include \"handlers/y/own.h\"")
case(common_includes_no_area "${layers}" "handlers/common/k.h: common -> area_x"
  handlers/common/k.h "#include \"handlers/x/own.h\"")
case(angle_brackets "${layers}" "base/k.h: base -> db" base/k.h "#include <db/own.h>")
case(relative_climb "${layers}" "svc/a/k.cpp: svc_a -> svc_b" svc/a/k.cpp "#include \"../b/own.h\"")
case(relative_to_allowed "${layers}" "" svc/b/k.cpp "#include \"../a/own.h\"\n#include \"own.h\"")
case(deeper_folder "${layers}" "db/sub/deep.cpp: db -> common" db/sub/deep.cpp
  "#include \"handlers/common/own.h\"")
case(no_library "${layers}" "handlers/x/k.cpp: area_x -> no library"
  handlers/x/k.cpp "#include \"handlers/newarea/z.h\"")
case(commented_out "${layers}" "" db/k.cpp "// #include \"svc/own.h\"\n/* #include \"app/own.h\" */")
case(deps_in_a_cycle "base=base:;db=db:base,svc;svc=svc:db" "db: DEPS reach db again"
  db/k.cpp "#include \"svc/own.h\"")
case(outside_src "${layers}" "" db/k.cpp "#include <gtest/gtest.h>\n#include \"svc_config.h\"\n#include <string>")

# The tree as it is passes; a planted include of the services from the
# database layer is refused by the DEPS the configuration found.
file(REMOVE_RECURSE "${WORK}/tree")
file(COPY "${SRC}/" DESTINATION "${WORK}/tree/src")
run(tree_as_it_is "${WORK}/tree/src" "${LAYOUT}" "")
file(WRITE "${WORK}/tree/src/db/planted.cpp" "#include \"services/services.h\"\n")
run(tree_db_includes_services "${WORK}/tree/src" "${LAYOUT}"
  "db/planted.cpp: db -> services_core (#include \"services/services.h\")")
file(REMOVE "${WORK}/tree/src/db/planted.cpp")
file(WRITE "${WORK}/tree/src/services/net/planted.h" "#include \"services/notify/notifier.h\"\n")
run(tree_net_includes_notify "${WORK}/tree/src" "${LAYOUT}"
  "services/net/planted.h: services_net -> services_notify")
