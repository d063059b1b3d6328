// Shown when the slicing agent has ended: says why and offers to start it again.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Pane {
    property var netlib
    visible: netlib.agentIsTerminated
    background: Rectangle { color: "#5d2a2a" }
    RowLayout {
        anchors.fill: parent
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("The slicing agent is not running. %1").arg(netlib.lastError())
        }
        Button { text: qsTr("Start it again"); onClicked: if (netlib.startAgent()) netlib.agentDiscover() }
    }
}
