# Install rules and the Debian package. The program, its menu entry, its icon in the hicolor theme and its
# AppStream metainfo go to the standard places; "cpack -G DEB" in the build folder makes olvane_*.deb.
include(GNUInstallDirs)

set(OLVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(OLVANE_APP_ID com.morrowell.Olvane)

if(OLVANE_BUILD_UI)
    install(TARGETS olvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${OLVANE_PACKAGING_DIR}/${OLVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${OLVANE_PACKAGING_DIR}/${OLVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${OLVANE_PACKAGING_DIR}/icons/olvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Rendered from olvane.svg with rsvg-convert; committed so that the build needs no renderer.
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${OLVANE_PACKAGING_DIR}/icons/olvane-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME olvane.png)
endforeach()

# Optional restart after a crash, for users who enable it; log-in autostart stays the default.
if(NOT WIN32)
    install(FILES ${OLVANE_PACKAGING_DIR}/olvane.service DESTINATION lib/systemd/user)
    # The service, installed off: olvane-service-setup turns it on, with its user and groups.
    install(TARGETS olvaned RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${OLVANE_PACKAGING_DIR}/olvaned.service DESTINATION lib/systemd/system)
    install(FILES ${OLVANE_PACKAGING_DIR}/olvaned.sysusers DESTINATION lib/sysusers.d RENAME olvaned.conf)
    install(PROGRAMS ${OLVANE_PACKAGING_DIR}/olvane-service-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# Debian wants its own copyright file and a changelog compressed without a time stamp.
set(OLVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/olvane)
configure_file(${OLVANE_PACKAGING_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip failed on the package changelog")
endif()
install(FILES ${OLVANE_PACKAGING_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${OLVANE_DOC_DIR})
execute_process(COMMAND gzip -9n -c ${OLVANE_PACKAGING_DIR}/olvane.1
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/olvane.1.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip failed on the manual page")
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/olvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(NOT WIN32)
    foreach(page olvaned olvane-service-setup)
        execute_process(COMMAND gzip -9n -c ${OLVANE_PACKAGING_DIR}/${page}.8
                        OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.8.gz RESULT_VARIABLE gzip_status)
        if(NOT gzip_status EQUAL 0)
            message(FATAL_ERROR "gzip failed on the manual page ${page}.8")
        endif()
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    endforeach()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/USER_GUIDE.md ${PROJECT_SOURCE_DIR}/docs/DEPLOYMENT.md
        DESTINATION ${OLVANE_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/olvane-relay.conf ${PROJECT_SOURCE_DIR}/deploy/olvane-relay.nft
              ${PROJECT_SOURCE_DIR}/deploy/olvane-relay.service ${PROJECT_SOURCE_DIR}/deploy/olvane-desk.nft
        DESTINATION ${OLVANE_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME olvane)
set(CPACK_PACKAGE_VENDOR Morrowell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morrowell <olvane@morrowell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch a telephone system for 911 emergency calls")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this and indents every line by one blank.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Olvane receives the syslog records that a telephone system sends on UDP and
TCP port 514, recognises every emergency call, stores it in a local history,
shows it in a live monitor and raises an always-on-top alert window until it
is acknowledged. Where enabled, each call is also sent by email.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.morrowell.example/olvane")
# The libraries from dpkg-shlibdeps; setcap for the maintainer script; the Qt platform plugins; a font, the
# keyring, the authorities that TLS mail is verified against and the alarm sound's way to the sound server.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: usermod for olvane-service-setup; the service also wants systemd (the unit, systemd-sysusers), which
# the desktop program alone does not, so it is recommended.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, qt6-qpa-plugins, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, gnome-keyring, ca-certificates, libcanberra-pulse, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${OLVANE_PACKAGING_DIR}/debian/postinst ${OLVANE_PACKAGING_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Windows: a window program without a console, and a stage folder (the program, its Qt DLLs and plugins from
# windeployqt, SQLite's DLL) from which packaging/windows/olvane.nsi builds the per-user installer.
option(OLVANE_WINDEPLOYQT "Windows: stage the program with its DLLs in build/stage for the installer" OFF)
if(WIN32 AND OLVANE_BUILD_UI)
    set_target_properties(olvane PROPERTIES WIN32_EXECUTABLE ON)
    if(OLVANE_WINDEPLOYQT)
        find_program(OLVANE_WINDEPLOYQT_EXE windeployqt HINTS "${Qt6_DIR}/../../../bin" REQUIRED)
        set(OLVANE_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
        add_custom_target(olvane_stage ALL
            COMMAND ${CMAKE_COMMAND} -E make_directory ${OLVANE_STAGE_DIR}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:olvane> ${OLVANE_STAGE_DIR}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:olvane> ${OLVANE_STAGE_DIR}
            COMMAND ${OLVANE_WINDEPLOYQT_EXE} --release --no-translations --no-opengl-sw
                    --no-system-d3d-compiler ${OLVANE_STAGE_DIR}/olvane.exe
            DEPENDS olvane
            COMMAND_EXPAND_LISTS VERBATIM)
    endif()
endif()
