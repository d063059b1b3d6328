# The Debian package, made by CPack from the install() rules (cmake/Install.cmake): scripts/package.sh
# runs `cpack -G DEB` in a release tree configured with the prefix /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VENDOR "Quorvex slicing")
set(QV_PACKAGE_MAINTAINER "Quorvex slicing <packages@quorvex.example>"
    CACHE STRING "The Maintainer field of the Debian package: name <e-mail address>")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "slicer for resin (masked-light) 3D printers")
# CPack indents the lines of the long description and marks its empty lines as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvex slicing turns 3D models (STL, OBJ) into the stacks of layer images
that resin (masked-light) printers expose, packs them as a plate and hands the
plate to the printer's web host.

This package contains quorvex-agent, the local HTTP service that finds
printers, slices models for them and uploads the plates (with a systemd user
unit to run it); quorvex-slice, which slices a model offline into a plate
folder or archive; quorvex-printer-sim, a simulated printer host for trying the
agent without a printer; quorvex-meshgen, which writes sample models; and the
Qt 5 QML modules Quorvex.SliceBridge and Quorvex.MeshExport for desktop
applications.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvex_<version>-<release>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the libraries the programs and plug-ins load (dpkg-shlibdeps); ours are
# found in the package itself, and the package declares them (shlibs) for others that link them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/qml/Quorvex/SliceBridge
                                                ${PROJECT_BINARY_DIR}/qml/Quorvex/MeshExport)
# The desktop application's QML modules are loaded at run time: named here (cmake/QmlDepends.cmake).
if(QV_STUDIO_QML_DEPENDS)
  list(JOIN QV_STUDIO_QML_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The shared libraries in the library folder: dpkg runs ldconfig once after the packages of a run
# (CPack's own maintainer scripts also call it).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Folders made for the package are 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
