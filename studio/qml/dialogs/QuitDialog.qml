// Asked before the window closes while a job runs or with changes to the plate not saved.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Dialog {
    id: dialog
    objectName: "quitDialog"
    property bool busy: false
    signal quit()
    signal saveAndQuit()

    title: busy ? qsTr("A slice is running") : qsTr("The plate has changes")
    modal: true
    anchors.centerIn: Overlay.overlay
    standardButtons: Dialog.NoButton
    width: 460

    Label {
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        text: busy ? qsTr("Stop the slice and quit? Nothing is sent to the printer if it stops in time.")
                   : qsTr("Quit without saving the plate?")
    }
    footer: DialogButtonBox {
        Button { objectName: "quitAnyway"; text: busy ? qsTr("Stop and quit") : qsTr("Quit without saving"); DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole; onClicked: { dialog.close(); dialog.quit() } }
        Button { visible: !busy; text: qsTr("Save and quit"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; onClicked: { dialog.close(); dialog.saveAndQuit() } }
        Button { text: busy ? qsTr("Keep slicing") : qsTr("Cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: dialog.close() }
    }
}
