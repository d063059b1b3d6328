// "Export for printer…": a printer of the library, then where its own file (GOO, SL1, SL1S) goes.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform

Dialog {
    id: dialog
    objectName: "exportDialog"
    property var job
    property var printers: []
    signal exportChosen(string printerId, url file)

    title: qsTr("Export for printer")
    modal: true
    anchors.centerIn: Overlay.overlay
    width: 480
    standardButtons: Dialog.Cancel
    onAboutToShow: printers = job.printerLibrary()

    ColumnLayout {
        width: dialog.availableWidth
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.printers.length > 0 ? qsTr("The plate is sliced here for the printer's display, with its default exposure, into the file it prints.")
                                             : qsTr("The printer library cannot be read (quorvex-slice --printers).")
        }
        ComboBox {
            id: printerBox
            objectName: "libraryPrinterBox"
            Layout.fillWidth: true
            model: dialog.printers.map(function (p) { return p.name + "  (" + p.format.toUpperCase() + ", " + p.display + ")" })
        }
        Button {
            text: qsTr("Choose the file…")
            enabled: dialog.printers.length > 0
            onClicked: fileDialog.open()
        }
    }
    Platform.FileDialog {
        id: fileDialog
        title: qsTr("Export for the printer")
        fileMode: Platform.FileDialog.SaveFile
        readonly property var printer: dialog.printers[printerBox.currentIndex]
        defaultSuffix: printer ? printer.format : ""
        nameFilters: printer ? [qsTr("%1 files (*.%2)").arg(printer.format.toUpperCase()).arg(printer.format)] : []
        onAccepted: { dialog.close(); dialog.exportChosen(printer.id, file) }
    }
}
