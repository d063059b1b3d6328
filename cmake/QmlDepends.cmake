# The Debian packages that hold the QML modules a folder of QML files imports: a QML application
# loads its modules at run time, so dpkg-shlibdeps cannot see them. qmlimportscanner lists the
# imports with the folder of each installed module, and dpkg-query names the package that owns the
# module's qmldir. Modules that are not installed here, and ours, are left out.
#
#   qv_qml_depends(<out-var> <folder>...)    the package names, sorted, as a CMake list
#   cmake -DQML_DIRS=<folder>[;...] [-DOUTPUT=<file>] -P cmake/QmlDepends.cmake
#       prints them, one a line, or writes them to <file> as a dependency field's value ("a, b");
#       finding none (a tool is missing, or the modules are not installed) is then an error

function(qv_qml_depends out)
  find_program(QV_QMLIMPORTSCANNER qmlimportscanner
               PATHS /usr/lib/qt5/bin /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/bin)
  find_program(QV_QMAKE qmake PATHS /usr/lib/qt5/bin /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/bin)
  find_program(QV_DPKG_QUERY dpkg-query)
  if(NOT QV_QMLIMPORTSCANNER OR NOT QV_QMAKE OR NOT QV_DPKG_QUERY)
    message(WARNING "QML modules not added to the package's dependencies: "
                    "qmlimportscanner, qmake or dpkg-query is missing")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${QV_QMAKE} -query QT_INSTALL_QML OUTPUT_VARIABLE qml_root
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(packages)
  foreach(dir ${ARGN})
    execute_process(COMMAND ${QV_QMLIMPORTSCANNER} -rootPath ${dir} -importPath ${qml_root}
                    OUTPUT_VARIABLE json RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(WARNING "qmlimportscanner failed on ${dir}")
      continue()
    endif()
    string(JSON count ERROR_VARIABLE err LENGTH "${json}")
    if(err OR count EQUAL 0)
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      # Our own modules are named by the packages built with them, also when an older build of
      # them is installed on the building machine.
      string(JSON name ERROR_VARIABLE err GET "${json}" ${i} name)
      if(NOT err AND name MATCHES "^Quorvex\\.")
        continue()
      endif()
      string(JSON path ERROR_VARIABLE err GET "${json}" ${i} path)
      if(err OR NOT EXISTS "${path}/qmldir")
        continue()
      endif()
      # "qml-module-qtquick2:amd64: /usr/lib/…/QtQuick.2/qmldir"
      execute_process(COMMAND ${QV_DPKG_QUERY} -S "${path}/qmldir" OUTPUT_VARIABLE owner
                      RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9-]+)?: ")
        list(APPEND packages ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(${out} "${packages}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED QML_DIRS)
  qv_qml_depends(found ${QML_DIRS})
  if(DEFINED OUTPUT)
    if(NOT found)
      message(FATAL_ERROR "no package holds a QML module that ${QML_DIRS} imports")
    endif()
    list(JOIN found ", " value)
    file(WRITE "${OUTPUT}" "${value}\n")
  else()
    foreach(p ${found})
      message(NOTICE "${p}")
    endforeach()
  endif()
endif()
