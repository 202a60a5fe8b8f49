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

# The shared libraries carry their version: libzul.so.0.1 (the soname,
# changed by every release that breaks the ABI while the version is below
# 1), libzul.so.0.1.0 the file, and libzul.so for the linker, which belongs
# to the development files. The service library is a module the host opens
# by name, so it has no soname.
foreach(lib zulutil zul durolith corvane_client)
    if(TARGET ${lib})
        set_target_properties(${lib} PROPERTIES
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    endif()
endforeach()
foreach(lib zulutil zul durolith corvane_client corvane)
    if(TARGET ${lib})
        # The libraries find each other beside themselves, also in a
        # multiarch folder (lib/x86_64-linux-gnu) and when the service
        # library is opened by the host with dlopen.
        set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
endforeach()
foreach(program tessary corvane-admin)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    endif()
endforeach()
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/platform/tessary/include/Tessary)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/tessary/include/Tessary
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endif()

# The SDK: find_package(Corvane CONFIG) gives the imported targets
# Corvane::corvane_client, Corvane::zul, Corvane::zulutil, Corvane::durolith
# and Corvane::zdlc, the function zdl_generate() and Corvane_ZDL_DIR (the
# installed public .zdl files); pkg-config's corvane.pc gives the client's
# compile and link flags.
include(CMakePackageConfigHelpers)
set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
set(CORVANE_INSTALL_ZDLDIR ${CMAKE_INSTALL_DATAROOTDIR}/corvane/zdl)
install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/CorvaneConfig.cmake
    INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
    PATH_VARS CORVANE_INSTALL_ZDLDIR)
# 0.x releases are compatible within one minor version only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/CorvaneConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/CorvaneConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/CorvaneConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/ZdlGenerate.cmake
        DESTINATION ${CORVANE_INSTALL_CMAKEDIR} COMPONENT dev)
# The prefix as a path from the .pc file's own folder, so that the installed
# tree can move (cmake --install --prefix, or a copy elsewhere).
file(RELATIVE_PATH CORVANE_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CORVANE_PC_PREFIX "${CORVANE_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/corvane.pc.in ${CMAKE_BINARY_DIR}/packaging/corvane.pc
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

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
# Debian's copyright file and changelog, in each package's documentation
# folder, and the manual pages; compressed as Debian keeps them (gzip -9n:
# no name or time stamp inside, so a rebuild makes the same bytes).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CORVANE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-dev COMPONENT dev)
find_program(CORVANE_GZIP gzip REQUIRED)
function(corvane_gzipped source output)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    get_filename_component(_dir ${output} DIRECTORY)
    file(MAKE_DIRECTORY ${_dir})
    execute_process(COMMAND ${CORVANE_GZIP} -9nc ${source} OUTPUT_FILE ${output}
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot compress ${source} with gzip")
    endif()
endfunction()
corvane_gzipped(${CMAKE_SOURCE_DIR}/packaging/debian/changelog
                ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CORVANE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-dev COMPONENT dev)
foreach(page tessary corvane-admin zdlc)
    corvane_gzipped(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1
                    ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz)
    if(page STREQUAL "zdlc")
        set(_component dev)
    else()
        set(_component runtime)
    endif()
    install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_component})
endforeach()
# The examples, buildable against the installed SDK (examples/README.md).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CORVANE_INSTALL_DOCDIR}/examples
        COMPONENT dev)

# The Debian packages, split as Debian splits a library: "corvane" (the
# component "runtime": the host, the service, corvane-admin, the shared
# libraries, the configuration, the unit, the documentation) and
# "corvane-dev" (the component "dev": headers, the CMake and pkg-config
# files, the public .zdl files, zdlc and the libraries' linker names).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvane")
set(CPACK_PACKAGE_VENDOR "Corvane developers")
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane developers <dev@corvane.example>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# dpkg-shlibdeps finds what the programs and libraries need (libc, libstdc++,
# SQLite, OpenSSL, ...), and the package declares its libraries' sonames in a
# shlibs file with an ldconfig trigger, so that other packages can depend on
# them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "corvane")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "net")
# adduser makes the service user; init-system-helpers brings
# deb-systemd-helper and deb-systemd-invoke for the maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54)")
# Each description's first line is the synopsis; the others are at most 80
# characters long, as dpkg shows them.
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "publish/subscribe event service with federated topics\n"
    "Corvane forwards the invocations that publishers make on a topic to every\n"
    "subscriber of the topic, and along links to topics of other instances.\n"
    "This package holds the service host tessary with the service library, the\n"
    "client and middleware libraries, the corvane-admin tool, the default\n"
    "configuration and a systemd unit.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
# The configuration is a conffile: an upgrade keeps the administrator's
# changes.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/corvane/corvane.conf\n")
    list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "corvane-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# What building against the SDK takes: the compiler's C++ library headers,
# and CLI11, with which the installed examples
# (/usr/share/doc/corvane/examples) parse their command lines.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "corvane (= ${PROJECT_VERSION}), libstdc++-12-dev, libcli11-dev")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "development files and interface compiler for the Corvane event service\n"
    "What a program needs to build against the Corvane client and middleware\n"
    "libraries: the headers, find_package(Corvane) with zdl_generate(),\n"
    "corvane.pc, the public interface definitions, the examples, and zdlc,\n"
    "which turns interface definitions into typed C++ proxies and servants.")
include(CPack)
