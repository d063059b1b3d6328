// The package test's fixture for the QML modules a desktop application's files import.
import QtQuick 2.15
import Quorvex.SliceBridge 1.0
Item {}
