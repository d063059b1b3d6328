# What `cmake --install` puts where, and so what the Debian package holds (cmake/Package.cmake).
# Destinations are relative to CMAKE_INSTALL_PREFIX; the package is made with the prefix /usr, where
# GNUInstallDirs gives Debian's multiarch library folder (lib/x86_64-linux-gnu).
#
#   bin/                      quorvex-agent, quorvex-slice, quorvex-printer-sim, quorvex-meshgen
#                             (and quorvex-studio once the desktop application is built)
#   <libdir>/                 libslicebridge.so.1, libmeshexport.so.1 (SONAME links to .so.1.0.0)
#   <libdir>/qt5/qml/Quorvex/ SliceBridge/ and MeshExport/: plug-in, qmldir, plugins.qmltypes
#   lib/systemd/user/         quorvex-agent.service (installed, not enabled)
#   share/quorvex/            sample-printer/ (machine.json, profiles.json, mask.png)
#   share/man/man1/           one manual page per command
#   share/doc/quorvex/        copyright, changelog.Debian.gz
#   share/applications/, share/icons/hicolor/scalable/apps/   the desktop application's entry and icon
include(GNUInstallDirs)

set(QV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QV_INSTALL_QMLDIR "${CMAKE_INSTALL_LIBDIR}/qt5/qml"
    CACHE STRING "QML import folder below the install prefix (Qt 5's on Debian with the prefix /usr)")
set(QV_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/quorvex")

# qv_package_contents builds everything installed here (scripts/package.sh builds it); the install
# step (and so CPack) installs what is built instead of building the whole tree, benchmarks included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(qv_package_contents)

install(TARGETS quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_dependencies(qv_package_contents quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen)

install(FILES ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/machine.json
              ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/profiles.json
              ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/mask.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvex/sample-printer)

install(FILES ${QV_PACKAGING_DIR}/quorvex-agent.service DESTINATION lib/systemd/user)

install(FILES ${QV_PACKAGING_DIR}/copyright DESTINATION ${QV_INSTALL_DOCDIR})

# Debian reads manual pages and changelogs compressed with gzip -9n (no name, no time stamp, so the
# same page gives the same bytes); they are compressed at build time into <build>/packaging.
set(QV_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
function(qv_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(QV_MANPAGES quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen)
set(QV_PACKAGING_FILES)
foreach(page ${QV_MANPAGES} quorvex-studio)
  qv_gzip(${QV_PACKAGING_DIR}/man/${page}.1 ${QV_PACKAGING_OUT}/man/${page}.1.gz)
  list(APPEND QV_PACKAGING_FILES ${QV_PACKAGING_OUT}/man/${page}.1.gz)
endforeach()
list(TRANSFORM QV_MANPAGES PREPEND ${QV_PACKAGING_OUT}/man/)
list(TRANSFORM QV_MANPAGES APPEND .1.gz)
install(FILES ${QV_MANPAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's changelog carries the package's version, which comes from project().
set(QV_DEB_RELEASE 1 CACHE STRING "Debian revision of the package (the part after the version)")
configure_file(${QV_PACKAGING_DIR}/changelog.in ${QV_PACKAGING_OUT}/changelog.Debian @ONLY)
qv_gzip(${QV_PACKAGING_OUT}/changelog.Debian ${QV_PACKAGING_OUT}/changelog.Debian.gz)
list(APPEND QV_PACKAGING_FILES ${QV_PACKAGING_OUT}/changelog.Debian.gz)
install(FILES ${QV_PACKAGING_OUT}/changelog.Debian.gz DESTINATION ${QV_INSTALL_DOCDIR})
add_custom_target(qv_packaging_files ALL DEPENDS ${QV_PACKAGING_FILES})
add_dependencies(qv_package_contents qv_packaging_files)

# The QML modules: the shared libraries in the library folder (the plug-ins and any application
# that registers the types itself load them from there, with no RUNPATH), and each module's folder
# with its plug-in, qmldir and type information in Qt's import folder. The development link
# (libslicebridge.so) is left out: the package carries no headers to build against.
if(TARGET slicebridge)
  find_program(QV_QMLPLUGINDUMP qmlplugindump PATHS /usr/lib/qt5/bin
               /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/bin)
  foreach(m SliceBridge:slicebridge MeshExport:meshexport)
    string(REPLACE ":" ";" m ${m})
    list(GET m 0 module)
    list(GET m 1 lib)
    set(dir ${PROJECT_BINARY_DIR}/qml/Quorvex/${module})
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
    install(TARGETS ${lib}plugin LIBRARY DESTINATION ${QV_INSTALL_QMLDIR}/Quorvex/${module})
    add_dependencies(qv_package_contents ${lib}plugin)
    install(FILES ${PROJECT_SOURCE_DIR}/plugins/${lib}/qmldir DESTINATION ${QV_INSTALL_QMLDIR}/Quorvex/${module})
    # The type information (for editors and qmllint) is dumped from the built plug-in, so it always
    # matches the types; with the static information only (no object is made: Netlib's would start
    # an agent and talk to port 18383). A sanitized plug-in cannot be loaded into the tool, and the
    # package is made from a release tree anyway.
    if(NOT QV_SANITIZE AND QV_QMLPLUGINDUMP)
      # Relative paths: the file quotes its command line, and must not name the build tree.
      add_custom_command(OUTPUT ${dir}/plugins.qmltypes
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${QV_QMLPLUGINDUMP} -noinstantiate
                -nonrelocatable -output Quorvex/${module}/plugins.qmltypes Quorvex.${module} 1.0 .
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/qml
        DEPENDS ${lib} ${lib}plugin ${PROJECT_SOURCE_DIR}/plugins/${lib}/qmldir VERBATIM)
      add_custom_target(${lib}_qmltypes ALL DEPENDS ${dir}/plugins.qmltypes)
      add_dependencies(qv_package_contents ${lib}_qmltypes)
      install(FILES ${dir}/plugins.qmltypes DESTINATION ${QV_INSTALL_QMLDIR}/Quorvex/${module})
    endif()
  endforeach()
endif()

# The desktop application is built from studio/ when that folder is part of the tree; its rules are
# taken once every folder has been read (the call is deferred to the end of the top CMakeLists.txt),
# so the order of add_subdirectory() calls does not matter.
function(qv_install_studio)
  if(NOT TARGET quorvex-studio)
    return()
  endif()
  install(TARGETS quorvex-studio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(qv_package_contents quorvex-studio)
  install(FILES ${QV_PACKAGING_DIR}/quorvex-studio.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QV_PACKAGING_DIR}/quorvex-studio.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${QV_PACKAGING_OUT}/man/quorvex-studio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The QML modules its files import become dependencies of the package (read again when a QML file
  # changes).
  file(GLOB_RECURSE qml CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/studio/*.qml)
  if(qml)
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QmlDepends.cmake)
    qv_qml_depends(depends ${PROJECT_SOURCE_DIR}/studio)
    set(QV_STUDIO_QML_DEPENDS "${depends}" PARENT_SCOPE)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_install_studio)
