// The plate's supports and drain holes: on or off, their sizes, and the support points (found by
// the slicer, or the user's: while "Edit points" is on, a click in the 3D view under a model adds
// one, a click on one takes it away).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Pane {
    id: panel
    property var plate
    property var plan
    property var scene
    property bool busy: false
    readonly property var values: plate.settings
    readonly property bool on: values.supports === true
    signal said(string text)

    ColumnLayout {
        width: panel.availableWidth
        spacing: 6
        MenuSeparator { Layout.fillWidth: true }
        Label { text: qsTr("Supports and drain holes"); font.bold: true }
        CheckBox {
            objectName: "supportsBox"
            text: qsTr("Supports (the models stand on them)")
            checked: panel.on
            enabled: !panel.busy
            onToggled: {
                panel.plate.setSetting("supports", checked)
                if (!checked) panel.scene.editingPoints = false
            }
        }
        GridLayout {
            columns: 2
            Layout.fillWidth: true
            enabled: panel.on && !panel.busy
            Label { text: qsTr("Density") }
            SettingField { objectName: "supportDensity"; plate: panel.plate; key: "supportDensity"; decimals: 2; onSaid: panel.said(text) }
            Label { text: qsTr("Elevation (mm)") }
            SettingField { objectName: "elevationMm"; plate: panel.plate; key: "elevationMm"; decimals: 1; onSaid: panel.said(text) }
            Label { text: qsTr("Tip (mm)") }
            SettingField { objectName: "supportTipMm"; plate: panel.plate; key: "supportTipMm"; decimals: 2; onSaid: panel.said(text) }
        }
        RowLayout {
            Layout.fillWidth: true
            enabled: panel.on && !panel.busy
            Button {
                objectName: "editPointsButton"
                text: qsTr("Edit points")
                checkable: true
                checked: panel.scene.editingPoints
                onToggled: panel.scene.editingPoints = checked
                ToolTip.text: qsTr("Click under a model to add a support point, on a point to take it away.")
                ToolTip.visible: hovered
            }
            Button {
                objectName: "findPointsButton"
                text: qsTr("Find points")
                enabled: panel.plate.pointsByHand
                onClicked: panel.plate.findSupportPoints()
                ToolTip.text: qsTr("Drop your points: the slicer finds them from the models' layers.")
                ToolTip.visible: hovered
            }
        }
        CheckBox {
            objectName: "drainHolesBox"
            text: qsTr("Drain holes")
            checked: panel.values.drainHoles === true
            enabled: !panel.busy
            onToggled: panel.plate.setSetting("drainHoles", checked)
            ToolTip.text: qsTr("A drain hole and a vent into every pocket that would keep liquid resin, a vent into every suction cup.")
            ToolTip.visible: hovered
        }
        Label {
            objectName: "supportSummary"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: "#9aa4ae"
            visible: text !== ""
            text: panel.plan.busy && panel.on ? qsTr("Working out the supports…") : panel.plan.summary
        }
    }
}
