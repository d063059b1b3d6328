// Buttons over the 3D view: the view itself, and the plate's layout.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: buttons
    property var scene
    property var plate
    property bool busy: false
    spacing: 4
    Button { Layout.fillWidth: true; text: qsTr("Reset view"); onClicked: buttons.scene.resetView() }
    Button { Layout.fillWidth: true; text: qsTr("Top view"); onClicked: buttons.scene.topView() }
    Button {
        objectName: "arrangeButton"
        Layout.fillWidth: true
        text: qsTr("Arrange")
        enabled: buttons.plate.readyCount > 0 && !buttons.busy
        onClicked: buttons.plate.arrange()
        ToolTip.text: qsTr("Lay out every model so that none overlaps another")
        ToolTip.visible: hovered
    }
    Button {
        Layout.fillWidth: true
        text: buttons.scene.layingFlat ? qsTr("Click a face…") : qsTr("Lay flat")
        checkable: true
        checked: buttons.scene.layingFlat
        enabled: buttons.plate.readyCount > 0 && !buttons.busy
        onToggled: buttons.scene.layingFlat = checked
        ToolTip.text: qsTr("Then click the face of a model that is to lie on the plate (Escape: cancel)")
        ToolTip.visible: hovered
    }
}
