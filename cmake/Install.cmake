# What `cmake --install` puts where. Destinations are relative to CMAKE_INSTALL_PREFIX; the Debian
# packages (debian/, built by scripts/package.sh) use the prefix /usr, where GNUInstallDirs gives
# Debian's multiarch library folder (lib/x86_64-linux-gnu), and say by path which package takes which
# file (debian/*.install).
#
#   bin/                        quorvex-agent, quorvex-slice, quorvex-printer-sim, quorvex-meshgen
#                               (and quorvex-studio once the desktop application is built)
#   <libdir>/qt5/qml/Quorvex/   SliceBridge/ and MeshExport/: each module's library, the plug-in that
#                               registers its type (it finds the library beside itself), qmldir and
#                               plugins.qmltypes; no library of ours lies in the library folder
#   lib/systemd/user/           quorvex-agent.service (installed, not enabled)
#   share/quorvex/              sample-printer/ (machine.json, profiles.json, mask.png); data that
#                               other folders install below share/quorvex/ goes with the agent too
#   share/man/man1/             one manual page per command (Debian's tools compress them)
#   share/applications/, share/icons/hicolor/scalable/apps/   the desktop application's entry and icon
include(GNUInstallDirs)

set(QV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QV_INSTALL_QMLDIR "${CMAKE_INSTALL_LIBDIR}/qt5/qml"
    CACHE STRING "QML import folder below the install prefix (Qt 5's on Debian with the prefix /usr)")

install(TARGETS quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/machine.json
              ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/profiles.json
              ${PROJECT_SOURCE_DIR}/tools/printer-sim/sample-printer/mask.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvex/sample-printer)

install(FILES ${QV_PACKAGING_DIR}/quorvex-agent.service DESTINATION lib/systemd/user)

install(FILES ${QV_PACKAGING_DIR}/man/quorvex-agent.1 ${QV_PACKAGING_DIR}/man/quorvex-slice.1
              ${QV_PACKAGING_DIR}/man/quorvex-printer-sim.1 ${QV_PACKAGING_DIR}/man/quorvex-meshgen.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The QML modules, each a folder in Qt's import folder that holds everything it needs: the shared
# library with the type, the plug-in that registers it, qmldir and the type information. The plug-in
# finds the library beside itself ($ORIGIN), in the build tree as installed, so it is linked with
# that run path from the start and the install step rewrites nothing. The development link
# (libslicebridge.so) is left out: nothing installed builds against the libraries.
if(TARGET slicebridge)
  find_program(QV_QMLPLUGINDUMP qmlplugindump PATHS /usr/lib/qt5/bin
               /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/bin)
  foreach(m SliceBridge:slicebridge MeshExport:meshexport)
    string(REPLACE ":" ";" m ${m})
    list(GET m 0 module)
    list(GET m 1 lib)
    set(dir ${PROJECT_BINARY_DIR}/qml/Quorvex/${module})
    set(dest ${QV_INSTALL_QMLDIR}/Quorvex/${module})
    set_target_properties(${lib}plugin PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${lib} LIBRARY DESTINATION ${dest} NAMELINK_SKIP)
    install(TARGETS ${lib}plugin LIBRARY DESTINATION ${dest})
    install(FILES ${PROJECT_SOURCE_DIR}/plugins/${lib}/qmldir DESTINATION ${dest})
    # The type information (for editors and qmllint) is dumped from the built plug-in, so it always
    # matches the types; with the static information only (no object is made: Netlib's would start
    # an agent and talk to port 18383). A sanitized plug-in cannot be loaded into the tool, and the
    # packages are made from an unsanitized tree anyway.
    if(NOT QV_SANITIZE AND QV_QMLPLUGINDUMP)
      # Relative paths: the file quotes its command line, and must not name the build tree.
      add_custom_command(OUTPUT ${dir}/plugins.qmltypes
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${QV_QMLPLUGINDUMP} -noinstantiate
                -nonrelocatable -output Quorvex/${module}/plugins.qmltypes Quorvex.${module} 1.0 .
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/qml
        DEPENDS ${lib} ${lib}plugin ${PROJECT_SOURCE_DIR}/plugins/${lib}/qmldir VERBATIM)
      add_custom_target(${lib}_qmltypes ALL DEPENDS ${dir}/plugins.qmltypes)
      install(FILES ${dir}/plugins.qmltypes DESTINATION ${dest})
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
  install(FILES ${QV_PACKAGING_DIR}/quorvex-studio.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QV_PACKAGING_DIR}/quorvex-studio.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${QV_PACKAGING_DIR}/man/quorvex-studio.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_install_studio)
