// What may go wrong with the plate as it is, in words.
import QtQuick 2.15
import QtQuick.Controls 2.15

Pane {
    id: band
    objectName: "warnings"
    property var warnings: []
    visible: warnings.length > 0
    padding: 8
    background: Rectangle { color: "#d05a4413"; radius: 4; border.color: "#8a6a1f" }
    Label {
        width: band.availableWidth
        wrapMode: Text.Wrap
        text: band.warnings.join("\n")
    }
}
