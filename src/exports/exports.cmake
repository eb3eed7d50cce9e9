# Makes this build's export files from the one table of exported names (exports.txt), into
# ${CMAKE_BINARY_DIR}/exports, at configure time; a file is rewritten only when it changes.
#   Linux:          libkvda.map (version script) and exported_names.txt
#   64-bit Windows: libkvda64.def and exported_names.txt
#   32-bit Windows: libkvda32.def (decorated names _name@bytes), libkvda32-implib.def (for the
#                   import library applications link) and exported_names.txt
# exported_names.txt is what the export tests compare the built library with, one name a line.
set(KVDA_EXPORT_TABLE ${CMAKE_CURRENT_LIST_DIR}/exports.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KVDA_EXPORT_TABLE})
set(KVDA_EXPORTS_DIR ${CMAKE_BINARY_DIR}/exports)

# Writes `content` to `file` unless it already holds exactly that.
function(kvda_write_if_changed file content)
  file(WRITE ${file}.new "${content}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
endfunction()

set(windows32 OFF)
if(KVDA_WINDOWS AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(windows32 ON)
endif()

set(note "made from src/exports/exports.txt")
set(names "")
set(map "/* The Linux library's exported names (${note}); everything else stays local. */\n{\n  global:\n")
set(def "")
set(implib "")
file(STRINGS ${KVDA_EXPORT_TABLE} rows REGEX "^[^#]")
foreach(row ${rows})
  string(REGEX MATCHALL "[^ \t]+" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 kind)
  list(GET fields 2 bytes)
  list(GET fields 3 builds)
  if(KVDA_WINDOWS AND NOT builds STREQUAL "all")
    continue()
  endif()
  if(NOT KVDA_WINDOWS)
    string(APPEND map "    ${name};\n")
    list(APPEND names ${name})
  elseif(kind STREQUAL "data")
    string(APPEND def "  ${name} DATA\n")
    string(APPEND implib "  ${name} DATA\n")
    list(APPEND names ${name})
  elseif(windows32)
    string(APPEND def "  _${name}@${bytes} = ${name}@${bytes}\n")
    string(APPEND implib "  ${name}@${bytes} == _${name}@${bytes}\n")
    list(APPEND names _${name}@${bytes})
  else()
    string(APPEND def "  ${name}\n")
    list(APPEND names ${name})
  endif()
endforeach()
list(SORT names)
list(JOIN names "\n" names_text)
kvda_write_if_changed(${KVDA_EXPORTS_DIR}/exported_names.txt "${names_text}\n")
set(KVDA_EXPORTED_NAMES ${KVDA_EXPORTS_DIR}/exported_names.txt CACHE INTERNAL "")

if(NOT KVDA_WINDOWS)
  string(APPEND map "  local:\n    *;\n};\n")
  kvda_write_if_changed(${KVDA_EXPORTS_DIR}/libkvda.map "${map}")
  set(KVDA_VERSION_SCRIPT ${KVDA_EXPORTS_DIR}/libkvda.map)
elseif(windows32)
  kvda_write_if_changed(${KVDA_EXPORTS_DIR}/libkvda32.def
    "; Exports of the 32-bit Windows DLL (${note}): stdcall functions under their decorated\n; names (_name@bytes), data under plain names.\nLIBRARY libkvda32.dll\nEXPORTS\n${def}")
  kvda_write_if_changed(${KVDA_EXPORTS_DIR}/libkvda32-implib.def
    "; Import library of the 32-bit DLL (${note}): callers' symbols (name@bytes) import the\n; decorated export names.\nLIBRARY libkvda32.dll\nEXPORTS\n${implib}")
  set(KVDA_DEF_FILE ${KVDA_EXPORTS_DIR}/libkvda32.def)
  set(KVDA_IMPLIB_DEF ${KVDA_EXPORTS_DIR}/libkvda32-implib.def)
else()
  kvda_write_if_changed(${KVDA_EXPORTS_DIR}/libkvda64.def
    "; Exports of the 64-bit Windows DLL (${note}): the functions of every build and the data.\nLIBRARY libkvda.dll\nEXPORTS\n${def}")
  set(KVDA_DEF_FILE ${KVDA_EXPORTS_DIR}/libkvda64.def)
endif()
