#The shared library's file is libkvda.so.3.3 and so is its soname.
get_filename_component(real ${LIB} REALPATH)
    get_filename_component(file ${real} NAME) if (NOT file STREQUAL "libkvda.so.3.3")
        message(FATAL_ERROR "library file is ${file}, expected libkvda.so.3.3") endif()
            execute_process(COMMAND objdump -
                            p ${real} OUTPUT_VARIABLE out) if (NOT out MATCHES
                                                               "SONAME +libkvda\\.so\\.3\\.3\n")
                message(FATAL_ERROR "soname is not libkvda.so.3.3:\n${out}") endif()
                    execute_process(COMMAND objdump - p ${real} OUTPUT_VARIABLE out)
                        string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${out}") foreach (n ${
                            needed}) if (NOT n MATCHES
                                         "NEEDED "
                                         "+(libc\\.so|libm\\.so|libstdc\\+\\+\\.so|libgcc_s\\.so|"
                                         "ld-linux|libpthread\\.so|libasan|libubsan|libtsan)")
                            message(FATAL_ERROR "unexpected dependency: ${n}") endif() endforeach()
