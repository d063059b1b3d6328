// The models on the plate and the placement of the selected one.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Pane {
    id: panel
    property var window
    readonly property var plate: window.plate

    ColumnLayout {
        width: panel.availableWidth
        spacing: 6
        Label { text: qsTr("Models"); font.bold: true }
        ModelList {
            Layout.fillWidth: true
            plate: panel.plate
            profiles: panel.window.choice.profiles
            perModel: panel.plate.settings.perModel === true
        }
        MenuSeparator { Layout.fillWidth: true }
        PlacementFields {
            Layout.fillWidth: true
            plate: panel.plate
            scene: panel.window.scene
            busy: panel.window.job.busy
            onSaid: panel.window.notice = text
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: "#9aa4ae"
            text: qsTr("Left drag: turn the view, move the model you grab, or work a handle (ring: turn; arrows: "
                       + "move along X or Y). Right drag: pan. Wheel: zoom. Arrow keys move the selected model "
                       + "by 1 mm; Delete removes it; Ctrl+Z undoes, Ctrl+Shift+Z redoes.")
        }
    }
}
