# Windows DLLs: libkvda.dll (64-bit) and libkvda32.dll (32-bit, stdcall with decorated names).
# The export tables come from .def files made from the one table of exports; the C++ runtime is
# linked statically so the DLLs import only KERNEL32, msvcrt and WS2_32.
if(NOT KVDA_WINDOWS)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set_target_properties(kvda PROPERTIES OUTPUT_NAME kvda32 PREFIX lib)
else()
  set_target_properties(kvda PROPERTIES OUTPUT_NAME kvda PREFIX lib)
endif()
# The .def file is made from src/exports/exports.txt (exports.cmake).
target_link_options(kvda PRIVATE -static -Wl,--enable-stdcall-fixup ${KVDA_DEF_FILE})
set_property(TARGET kvda APPEND PROPERTY LINK_DEPENDS ${KVDA_DEF_FILE})
target_link_libraries(kvda PRIVATE ws2_32)
target_link_libraries(kvda_internal PUBLIC ws2_32)

# What applications link. On 32-bit the import library that ld writes names the exports as
# the compiler spells the symbols, so a dlltool-made one maps name@N to the decorated _name@N.
add_library(kvda_import INTERFACE)
target_include_directories(kvda_import INTERFACE ${PROJECT_SOURCE_DIR}/include)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(implib ${CMAKE_CURRENT_BINARY_DIR}/libkvda32-import.a)
  add_custom_command(TARGET kvda POST_BUILD
    COMMAND ${KVDA_DLLTOOL} -d ${KVDA_IMPLIB_DEF}
            -D libkvda32.dll -l ${implib}
    BYPRODUCTS ${implib}
    COMMENT "import library for libkvda32.dll")
  target_link_libraries(kvda_import INTERFACE ${implib})
  add_dependencies(kvda_import kvda)
else()
  target_link_libraries(kvda_import INTERFACE kvda)
endif()
