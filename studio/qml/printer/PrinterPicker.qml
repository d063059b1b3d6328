// The printer the plate is for and its resin profile, as the agent found them.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

RowLayout {
    property var choice
    property var netlib
    Label { text: qsTr("Printer") }
    ComboBox {
        objectName: "printerBox"
        Layout.preferredWidth: 200
        visible: choice.printers.length > 0
        model: choice.printers.map(function (p) { return p.name + "  (" + p.ip + ":" + p.port + ")" })
        currentIndex: choice.index
        onActivated: choice.index = index
    }
    Label {
        objectName: "noPrinter"
        visible: choice.printers.length === 0
        text: netlib.discoveryInProgress ? qsTr("looking for printers…") : choice.searched ? qsTr("no printer found") : ""
        color: netlib.discoveryInProgress ? palette.windowText : "#ffb74d"
    }
    ToolButton {
        objectName: "retryDiscovery"
        text: choice.printers.length === 0 ? qsTr("Retry") : qsTr("Search again")
        enabled: !netlib.discoveryInProgress
        onClicked: netlib.agentDiscover()
    }
    Label { text: qsTr("Resin"); visible: choice.profiles.length > 0 }
    ComboBox {
        objectName: "profileBox"
        Layout.preferredWidth: 160
        visible: choice.profiles.length > 0
        model: choice.profiles.map(function (p) { return p.Title + " (" + p.Depth + " µm)" })
        currentIndex: choice.profileIndex
        onActivated: choice.profileIndex = index
    }
}
