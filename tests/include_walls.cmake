# Tries the walls between the libraries of src/ with the compiler itself.
#
#   cmake -DCOMPILER=c++ -DFLAGS="..." -DINCLUDES="dir|dir" -DREACHES="h|h" -DWALLED="h|h"
#         -DWORK=dir -P include_walls.cmake
#       A file that sees the include directories INCLUDES (those of one library) must
#       compile with each header of REACHES and fail to find each header of WALLED.
#   cmake -DSCAN=src -P include_walls.cmake
#       No file under SCAN includes a header by a path that climbs out of its folder
#       ("../"), which would pass every wall.
#   cmake -DSCAN=src -DDECLARED="folder:used,used|folder:..." -P include_walls.cmake
#       Every file of each folder of DECLARED includes headers only of its own folder
#       and of the folders that it declares it uses: a header that is reached only
#       through another library's dependencies breaks when that library's change.
cmake_minimum_required(VERSION 3.20)

if(DEFINED SCAN AND DEFINED DECLARED)
  string(REPLACE "|" ";" entries "${DECLARED}")
  set(folders "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ":.*" "" folder "${entry}")
    list(APPEND folders ${folder})
  endforeach()
  set(undeclared "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ":.*" "" folder "${entry}")
    string(REGEX REPLACE "^[^:]*:" "" used "${entry}")
    string(REPLACE "," ";" used "${used}")
    file(GLOB sources ${SCAN}/${folder}/*.h ${SCAN}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/.*" "\\1" included "${line}")
        list(FIND folders ${included} known)
        list(FIND used ${included} declared)
        if(NOT included STREQUAL folder AND known GREATER -1 AND declared EQUAL -1)
          file(RELATIVE_PATH shown ${SCAN} ${source})
          list(APPEND undeclared "${shown}: ${line}: ${folder} does not declare vorrel_${included}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(undeclared)
    list(JOIN undeclared "\n" shown)
    message(FATAL_ERROR "includes of folders that are not declared:\n${shown}")
  endif()
  return()
endif()

if(DEFINED SCAN)
  file(GLOB_RECURSE sources ${SCAN}/*.h ${SCAN}/*.cpp)
  set(climbing "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    if(lines)
      list(APPEND climbing "${source}: ${lines}")
    endif()
  endforeach()
  if(climbing)
    list(JOIN climbing "\n" shown)
    message(FATAL_ERROR "includes that climb out of their folder:\n${shown}")
  endif()
  return()
endif()

string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" reaches "${REACHES}")
string(REPLACE "|" ";" walled "${WALLED}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
list(TRANSFORM includes PREPEND -I)
file(MAKE_DIRECTORY ${WORK})

# Compiles a file that includes `header`; sets `compiled` and `errors` in the caller.
function(probe header)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(file ${WORK}/${name}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} -std=c++20 -fsyntax-only ${includes} ${file}
                  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  if(result EQUAL 0)
    set(compiled TRUE PARENT_SCOPE)
  else()
    set(compiled FALSE PARENT_SCOPE)
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(header IN LISTS reaches)
  probe(${header})
  if(NOT compiled)
    list(APPEND faults "${header} should be reached and is not:\n${errors}")
  endif()
endforeach()
foreach(header IN LISTS walled)
  probe(${header})
  # Not found, rather than failing for some other reason.
  string(FIND "${errors}" "${header}" named)
  if(compiled OR named EQUAL -1 OR NOT errors MATCHES "No such file|file not found")
    list(APPEND faults "${header} should be walled off and is not:\n${errors}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" shown)
  message(FATAL_ERROR "${shown}")
endif()
