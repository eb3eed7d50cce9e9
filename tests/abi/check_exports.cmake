#Compares the dynamic symbols that LIB defines with the sorted list in EXPECTED.
execute_process(COMMAND nm - D-- defined - only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc) if (
    NOT rc EQUAL 0) message(FATAL_ERROR "nm failed on ${LIB}") endif()
    string(REGEX MATCHALL "[^\n]+" lines "${out}") set(names "") foreach (line ${lines})
#"<address> <type> <name>"; absolute symbols(type A) are version nodes, not exports.
        if (line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)") if (NOT CMAKE_MATCH_1 STREQUAL "A")
            list(APPEND names ${CMAKE_MATCH_2}) endif() endif() endforeach() list(SORT names)
                list(REMOVE_DUPLICATES names) file(STRINGS ${EXPECTED} expected)
                    list(SORT expected) if (NOT names STREQUAL expected) set(extra ${
                        names}) list(REMOVE_ITEM extra ${expected}) set(missing ${expected})
                        list(REMOVE_ITEM missing ${names}) message(
                            FATAL_ERROR
                            "export list differs\n  unexpected: ${extra}\n  missing: ${missing}")
                            endif() message(STATUS "exports match (${LIB})")
