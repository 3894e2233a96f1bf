# Builds small freestanding x86-64 Windows DLLs with the mingw-w64 cross compiler: no C
# runtime, an explicit DllMain entry, host functions imported from an import library that
# dlltool makes from a .def file.
find_program(SONAVO_MINGW_GCC x86_64-w64-mingw32-gcc REQUIRED)
find_program(SONAVO_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)

set(SONAVO_PE_CFLAGS
    -O2 -std=c11 -Wall -Wextra
    -ffreestanding -nostdlib -fno-builtin -fno-stack-protector
    -fno-asynchronous-unwind-tables -mno-stack-arg-probe
    # keep the compiler from turning our own memset/memcpy loops back into calls to them
    -fno-tree-loop-distribute-patterns)

# sonavo_add_pe_dll(<output> SOURCES <c files> [HOST_DEF <def>] [EXPORT_DEF <def>]
#                   [IMAGE_BASE <address>] [DEFINES <names>] [LINK_OPTIONS <options>])
function(sonavo_add_pe_dll output)
    cmake_parse_arguments(PE "" "HOST_DEF;EXPORT_DEF;IMAGE_BASE" "SOURCES;DEFINES;LINK_OPTIONS" ${ARGN})
    get_filename_component(name ${output} NAME_WE)
    get_filename_component(directory ${output} DIRECTORY)
    set(inputs ${PE_SOURCES})
    set(depends ${PE_SOURCES})
    if(PE_HOST_DEF)
        set(implib ${CMAKE_CURRENT_BINARY_DIR}/lib${name}_host.a)
        add_custom_command(OUTPUT ${implib}
            COMMAND ${SONAVO_MINGW_DLLTOOL} -d ${PE_HOST_DEF} -l ${implib}
            DEPENDS ${PE_HOST_DEF}
            COMMENT "Making the host import library for ${name}.dll" VERBATIM)
        list(APPEND inputs ${implib})
        list(APPEND depends ${implib})
    endif()
    if(PE_EXPORT_DEF)
        list(APPEND inputs ${PE_EXPORT_DEF})
        list(APPEND depends ${PE_EXPORT_DEF})
    endif()
    set(link -shared -s -Wl,--entry=DllMain ${PE_LINK_OPTIONS})
    if(PE_IMAGE_BASE)
        list(APPEND link -Wl,--image-base=${PE_IMAGE_BASE})
    endif()
    list(TRANSFORM PE_DEFINES PREPEND -D)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${SONAVO_MINGW_GCC} ${SONAVO_PE_CFLAGS} ${PE_DEFINES} ${link} -o ${output} ${inputs} -lgcc
        DEPENDS ${depends}
        COMMENT "Building ${name}.dll with mingw-w64" VERBATIM)
endfunction()
