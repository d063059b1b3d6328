// The plate's slicing settings: hollowing and a resin per model (supports and drain holes have a
// panel of their own).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Pane {
    id: settings
    property var plate
    property bool busy: false
    readonly property var values: plate.settings

    ColumnLayout {
        width: settings.availableWidth
        spacing: 6
        MenuSeparator { Layout.fillWidth: true }
        Label { text: qsTr("Slicing"); font.bold: true }
        GridLayout {
            columns: 2
            Layout.fillWidth: true
            enabled: !settings.busy
            Label { text: qsTr("Hollowing") }
            ComboBox {
                id: hollow
                objectName: "hollowBox"
                Layout.fillWidth: true
                readonly property var keys: ["profile", "none", "lattice", "shell"]
                model: [qsTr("As the resin profile says"), qsTr("None: solid"), qsTr("Lattice inside"), qsTr("Empty shell")]
                currentIndex: Math.max(0, keys.indexOf(settings.values.hollow))
                onActivated: settings.plate.setSetting("hollow", keys[index])
            }
            Label { text: qsTr("Wall (pixels)") }
            SpinBox {
                objectName: "hollowWall"
                Layout.fillWidth: true
                from: 1
                to: 4096
                editable: true
                enabled: settings.values.hollow === "lattice" || settings.values.hollow === "shell"
                value: settings.values.hollowWall
                onValueModified: settings.plate.setSetting("hollowWall", value)
            }
        }
        CheckBox {
            text: qsTr("A resin profile per model")
            checked: settings.values.perModel === true
            enabled: settings.plate.count > 1 && !settings.busy
            onToggled: settings.plate.setSetting("perModel", checked)
            ToolTip.text: qsTr("Each model is cured with its own profile on one advanced plate.")
            ToolTip.visible: hovered
        }
    }
}
