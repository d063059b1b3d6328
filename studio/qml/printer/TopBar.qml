// The window's tool bar: files, the printer and its resin, the plate's name, undo, and sending.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ToolBar {
    id: bar
    property var window
    readonly property var plate: window.plate
    readonly property var job: window.job
    signal openModels()
    signal openPlateFile()
    signal savePlate()
    signal savePlateAs()
    signal openLayerFolder()
    signal openLayerArchive()
    signal sliceHere()
    signal exportForPrinter()
    signal send()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        ToolButton {
            text: qsTr("File")
            onClicked: fileMenu.open()
            Menu {
                id: fileMenu
                y: parent.height
                MenuItem { text: qsTr("Open models…  (Ctrl+O)"); onTriggered: bar.openModels() }
                MenuItem { text: qsTr("Open plate…"); onTriggered: bar.openPlateFile() }
                MenuItem { text: qsTr("Save plate  (Ctrl+S)"); enabled: plate.count > 0; onTriggered: bar.savePlate() }
                MenuItem { text: qsTr("Save plate as…"); enabled: plate.count > 0; onTriggered: bar.savePlateAs() }
                MenuSeparator {}
                MenuItem { text: qsTr("Open layers of a plate folder…"); onTriggered: bar.openLayerFolder() }
                MenuItem { text: qsTr("Open layers of a .quorvex archive…"); onTriggered: bar.openLayerArchive() }
                MenuItem { text: qsTr("Slice here into a .quorvex archive…"); enabled: !job.busy && job.canSliceOffline; onTriggered: bar.sliceHere() }
                MenuItem { text: qsTr("Export for printer… (GOO, SL1, SL1S)"); enabled: !job.busy && job.canSliceOffline; onTriggered: bar.exportForPrinter() }
                MenuSeparator {}
                MenuItem { text: qsTr("Quit  (Ctrl+Q)"); onTriggered: bar.window.close() }
            }
        }
        ToolButton {
            objectName: "undoButton"
            text: qsTr("Undo")
            enabled: plate.canUndo && !job.busy
            onClicked: plate.undo()
            ToolTip.text: qsTr("Undo: %1 (Ctrl+Z)").arg(plate.undoText)
            ToolTip.visible: hovered && enabled
        }
        ToolButton {
            text: qsTr("Redo")
            enabled: plate.canRedo && !job.busy
            onClicked: plate.redo()
            ToolTip.text: qsTr("Redo: %1 (Ctrl+Shift+Z)").arg(plate.redoText)
            ToolTip.visible: hovered && enabled
        }
        ToolSeparator {}
        PrinterPicker { choice: bar.window.choice; netlib: bar.window.netlib }
        Item { Layout.fillWidth: true }
        Label { text: qsTr("Plate name") }
        TextField {
            id: plateName
            objectName: "plateName"
            Layout.preferredWidth: 140
            selectByMouse: true
            text: plate.name
            onEditingFinished: { plate.setName(text); text = Qt.binding(function () { return plate.name }) }
            Keys.onEscapePressed: { text = plate.name; focus = false; bar.window.contentItem.forceActiveFocus() }
        }
        Button {
            objectName: "sendButton"
            text: qsTr("Slice and send")
            highlighted: true
            enabled: !job.busy
            onClicked: bar.send()
            ToolTip.text: plate.sendProblems.length > 0 ? plate.sendProblems[0]
                        : bar.window.choice.printer.name === undefined ? qsTr("No printer to send to") : "Ctrl+Return"
            ToolTip.visible: hovered
        }
        Button {
            objectName: "sliceHereButton"
            text: qsTr("Slice here…")
            enabled: !job.busy && job.canSliceOffline
            onClicked: bar.sliceHere()
            ToolTip.text: job.canSliceOffline ? qsTr("Slice into a .quorvex archive on this computer and look at its layers")
                                              : qsTr("quorvex-slice is not beside the application")
            ToolTip.visible: hovered
        }
    }
}
