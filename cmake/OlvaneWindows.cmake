# The Windows program: no console window, the icon made from the project's PNGs, a version resource and a
# manifest, all compiled with the resource compiler of the toolchain.
find_program(OLVANE_ICOTOOL icotool)
if(NOT OLVANE_ICOTOOL)
    message(FATAL_ERROR "icotool (package icoutils) is needed to make the program icon")
endif()

function(olvane_windows_program target)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)

    set(icons ${PROJECT_SOURCE_DIR}/packaging/icons)
    set(ico ${CMAKE_CURRENT_BINARY_DIR}/olvane.ico)
    # The 256-pixel image stays PNG inside the .ico, as Windows expects for that size.
    add_custom_command(OUTPUT ${ico}
        COMMAND ${OLVANE_ICOTOOL} -c -o ${ico} ${icons}/olvane-16.png ${icons}/olvane-24.png
            ${icons}/olvane-32.png ${icons}/olvane-48.png ${icons}/olvane-64.png ${icons}/olvane-128.png
            --raw=${icons}/olvane-256.png
        DEPENDS ${icons}/olvane-16.png ${icons}/olvane-24.png ${icons}/olvane-32.png ${icons}/olvane-48.png
            ${icons}/olvane-64.png ${icons}/olvane-128.png ${icons}/olvane-256.png
        COMMENT "Making olvane.ico" VERBATIM)

    # Each numeric part of a Windows version stops at 65535, so the six-digit version is split in two.
    math(EXPR OLVANE_VERSION_HIGH "${PROJECT_VERSION_MAJOR} / 10000")
    math(EXPR OLVANE_VERSION_LOW "${PROJECT_VERSION_MAJOR} % 10000")
    set(OLVANE_ICO ${ico})
    set(OLVANE_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/olvane.manifest)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/olvane.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/olvane.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ico};${OLVANE_MANIFEST}")
    target_sources(${target} PRIVATE ${rc} ${ico})
endfunction()
