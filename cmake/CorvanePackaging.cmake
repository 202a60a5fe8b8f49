# Installation and the Debian package.
#
#     cmake --install build/release --prefix /opt/corvane
#     cmake -S . -B build/deb -G Ninja -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build/deb
#     (cd build/deb && cpack -G DEB)
#
# The layout under the prefix: bin/tessary, bin/corvane-admin,
# lib/libcorvane.so (where the host looks for it: ../lib from its own
# folder), the client and platform libraries with their headers under
# include/, the default configuration in etc/corvane/corvane.conf (in
# /etc/corvane when the prefix is /usr), the systemd unit and the
# documentation.

# Targets whose own folder has no install rule yet get one here. Installing
# a file twice to the same place is harmless, so a rule added later in the
# target's own folder does not conflict with these.
foreach(lib zulutil zul durolith corvane_client corvane)
    if(TARGET ${lib})
        install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
        # The libraries find each other beside themselves, also in a
        # multiarch folder (lib/x86_64-linux-gnu) and when the service
        # library is opened by the host with dlopen.
        set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endforeach()
foreach(program tessary corvane-admin)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
foreach(headers interfaces/include/Corvane platform/tessary/include/Tessary
                platform/zul/include/Zul platform/zulutil/include/ZulUtil
                platform/durolith/include/Durolith)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${headers})
        install(DIRECTORY ${CMAKE_SOURCE_DIR}/${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
endforeach()

# GNUInstallDirs makes the configuration folder /etc for the prefix /usr
# and <prefix>/etc for any other prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(CORVANE_INSTALL_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane")
else()
    set(CORVANE_INSTALL_CONFDIR "${CMAKE_INSTALL_SYSCONFDIR}/corvane")
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/config/corvane.conf)
    install(FILES ${CMAKE_SOURCE_DIR}/config/corvane.conf DESTINATION ${CORVANE_INSTALL_CONFDIR})
endif()

# The unit names the installed host and configuration of this prefix.
file(READ ${CMAKE_SOURCE_DIR}/packaging/corvane.service _corvane_unit)
string(REPLACE "/usr/bin/tessary" "${CMAKE_INSTALL_FULL_BINDIR}/tessary" _corvane_unit
       "${_corvane_unit}")
if(IS_ABSOLUTE "${CORVANE_INSTALL_CONFDIR}")
    set(_corvane_confdir "${CORVANE_INSTALL_CONFDIR}")
else()
    set(_corvane_confdir "${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_CONFDIR}")
endif()
string(REPLACE "/etc/corvane/" "${_corvane_confdir}/" _corvane_unit "${_corvane_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/corvane.service "${_corvane_unit}")
# Units live in lib/systemd/system, also where libraries go to a multiarch
# folder.
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.service DESTINATION lib/systemd/system)

# Debian's place for a package's documentation is share/doc/<package>.
set(CORVANE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CORVANE_INSTALL_DOCDIR} OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CORVANE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md")
# Debian's copyright file, and the changelog compressed as Debian keeps it.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CORVANE_INSTALL_DOCDIR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog
               ${CMAKE_BINARY_DIR}/packaging/changelog COPYONLY)
file(ARCHIVE_CREATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
     PATHS ${CMAKE_BINARY_DIR}/packaging/changelog FORMAT raw COMPRESSION GZip)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CORVANE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvane")
set(CPACK_PACKAGE_VENDOR "Corvane developers")
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.local>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane publish/subscribe event service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Corvane forwards the invocations that publishers make on a topic to every subscriber of "
    "the topic. The package holds the service host tessary with the service library, the "
    "client library with its headers, the corvane-admin tool, the default configuration and "
    "a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane developers <dev@corvane.local>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libsqlite3-0 (>= 3.40), libedit2, adduser")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The configuration is a conffile: an upgrade keeps the administrator's
# changes.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/corvane/corvane.conf\n")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
endif()
include(CPack)
