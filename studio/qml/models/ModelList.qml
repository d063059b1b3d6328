// The models on the plate: name, size or why it cannot be read, and its resin on an advanced plate.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Quorvex.Studio 1.0

ListView {
    id: list
    objectName: "modelList"
    property var plate
    property var profiles: []
    property bool perModel: false
    clip: true
    model: plate
    implicitHeight: Math.min(contentHeight, 220)
    ScrollBar.vertical: ScrollBar {}
    delegate: ItemDelegate {
        id: entry
        readonly property int row: index
        readonly property int profileChoice: model.profileIndex
        width: ListView.view.width
        highlighted: index === list.plate.selected
        onClicked: list.plate.selected = index
        contentItem: ColumnLayout {
            spacing: 2
            Label { Layout.fillWidth: true; elide: Text.ElideRight; text: model.name; font.bold: entry.highlighted }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                maximumLineCount: 3
                font.pixelSize: 11
                color: model.status === PlateModel.Error ? "#ff8a80" : "#9aa4ae"
                text: model.status === PlateModel.Loading ? qsTr("reading…")
                    : model.status === PlateModel.Error ? model.error
                    : qsTr("%1 × %2 × %3 mm").arg(model.size.x.toFixed(1)).arg(model.size.y.toFixed(1)).arg(model.size.z.toFixed(1))
            }
            ComboBox {
                Layout.fillWidth: true
                visible: list.perModel && list.profiles.length > 0
                model: list.profiles.map(function (p) { return p.Title })
                currentIndex: Math.min(entry.profileChoice, list.profiles.length - 1)
                onActivated: list.plate.setPlacement(entry.row, { profileIndex: index })
            }
        }
    }
}
