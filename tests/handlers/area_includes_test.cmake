# The check of includes across handler areas on planted trees: each case
# writes a few files, runs the check as the build does and expects it to
# pass or to name the refused file.
# cmake -DCHECK=<cmake/area_includes.cmake> -DWORK=<scratch dir> -P this

set(failures 0)

# case(<name> <arrows> <expected refused file or "">  <file> <text> ...)
function(case name arrows expected)
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  foreach(area common a b c)
    file(MAKE_DIRECTORY "${root}/${area}")
    file(WRITE "${root}/${area}/own.h" "#pragma once\n#include \"handlers/${area}/other.h\"\n")
  endforeach()
  file(WRITE "${root}/a/uses_common.cpp" "#include \"handlers/common/answer.h\"\n#include <string>\n")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files file text)
    get_filename_component(parent "${root}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(WRITE "${root}/${file}" "// planted\n${text}\nint x;\n")
  endwhile()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DHANDLERS_DIR=${root} "-DAREAS=a;b;c" "-DARROWS=${arrows}"
      -DSTAMP=${root}/stamp -P ${CHECK}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${root}/stamp")
      message(SEND_ERROR "${name}: refused, expected to pass:\n${err}")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "${expected}:" OR EXISTS "${root}/stamp")
    message(SEND_ERROR "${name}: expected ${expected} refused, got rc=${rc}:\n${err}")
  endif()
endfunction()

case(own_and_common "" "")
case(allowed_arrow "b>a" "" b/x.cpp "#include \"handlers/a/y.h\"")
case(arrow_is_one_way "b>a" "a/y.cpp" a/y.cpp "#include \"handlers/b/x.h\"")
case(no_arrow "" "b/x.cpp" b/x.cpp "  #  include \"handlers/a/y.h\"")
case(angle_brackets "b>a" "b/x.h" b/x.h "#include <handlers/c/z.h>")
case(relative_climb "b>a" "b/x.cpp" b/x.cpp "#include \"../c/z.h\"")
case(relative_to_allowed "b>a" "" b/x.cpp "#include \"../a/y.h\"")
case(nested_folder "b>a" "b/sub/deep.cpp" b/sub/deep.cpp "#include \"handlers/c/z.h\"")
case(common_includes_no_area "b>a" "common/k.h" common/k.h "#include \"handlers/a/y.h\"")
case(unknown_area "" "a/y.cpp" a/y.cpp "#include \"handlers/newarea/z.h\"")
case(commented_out "" "" b/x.cpp "// #include \"handlers/a/y.h\"\n/* #include \"handlers/c/z.h\" */")
case(other_layers "" "" b/x.cpp "#include \"services/handlers/a.h\"\n#include \"db/pool.h\"")
