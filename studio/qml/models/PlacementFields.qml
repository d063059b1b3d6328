// The selected model's placement in numbers, and what can be done to it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: fields
    property var plate
    property var scene
    property bool busy: false
    property var current: null
    signal said(string text)

    // The record is read again whenever the plate changes.
    function refresh() { current = plate.selected >= 0 ? plate.entry(plate.selected) : null }
    Connections {
        target: fields.plate
        function onSelectedChanged() { fields.refresh() }
        function onDataChanged() { fields.refresh() }
        function onModelsChanged() { fields.refresh() }
    }
    Component.onCompleted: refresh()

    Label {
        text: fields.current ? qsTr("Placement of “%1”").arg(fields.current.name) : qsTr("Select a model to place it")
        font.bold: true
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    GridLayout {
        columns: 4
        Layout.fillWidth: true
        enabled: fields.current !== null && !fields.busy
        Label { text: "X mm" }
        NumberField { objectName: "fieldX"; key: "x"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: "Y mm" }
        NumberField { objectName: "fieldY"; key: "y"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: qsTr("Lift mm") }
        NumberField { objectName: "fieldLift"; key: "lift"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: qsTr("Scale %") }
        NumberField { objectName: "fieldScale"; key: "scale"; factor: 100; decimals: 0; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: qsTr("Turn X°") }
        NumberField { key: "rotationX"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: qsTr("Turn Y°") }
        NumberField { key: "rotationY"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
        Label { text: qsTr("Turn Z°") }
        NumberField { objectName: "fieldRotation"; key: "rotationZ"; plate: fields.plate; current: fields.current; onSaid: fields.said(text) }
    }
    GridLayout {
        columns: 2
        Layout.fillWidth: true
        enabled: fields.current !== null && !fields.busy
        Button { Layout.fillWidth: true; text: qsTr("Drop to plate"); onClicked: fields.plate.dropToPlate(fields.plate.selected) }
        Button { Layout.fillWidth: true; text: qsTr("Centre"); onClicked: fields.plate.centre(fields.plate.selected) }
        Button { Layout.fillWidth: true; text: qsTr("Lay flat…"); onClicked: fields.scene.layingFlat = true }
        Button { Layout.fillWidth: true; text: qsTr("Duplicate"); onClicked: if (!fields.plate.duplicate(fields.plate.selected)) fields.said(fields.plate.lastMessage()) }
        Button { Layout.fillWidth: true; text: qsTr("Delete"); onClicked: fields.plate.remove(fields.plate.selected) }
        Button {
            Layout.fillWidth: true
            text: qsTr("Undo")
            enabled: fields.plate.canUndo
            onClicked: fields.plate.undo()
        }
    }
}
