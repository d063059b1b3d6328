// Beside the layer: its area and regions, its islands, and the plate's record with names and units.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Frame {
    id: side
    property var viewer
    readonly property var plate: viewer.plate
    readonly property var info: plate.ready ? plate.layerInfo(viewer.layerNumber) : ({})

    ColumnLayout {
        anchors.fill: parent
        Label {
            font.bold: true
            text: side.plate.ready ? qsTr("Layer %1 of %2").arg(side.viewer.layerNumber).arg(side.plate.layerCount) : qsTr("Layer")
        }
        Label {
            objectName: "layerArea"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: side.info.TotalSolidArea !== undefined
                  ? qsTr("Area: %1 mm² in %2 region(s)").arg(Number(side.info.TotalSolidArea).toFixed(2)).arg(side.info.AreaCount)
                  : qsTr("Area: not recorded")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: side.info.LargestArea !== undefined
            text: qsTr("Largest region %1 mm², smallest %2 mm²").arg(Number(side.info.LargestArea).toFixed(2))
                  .arg(Number(side.info.SmallestArea).toFixed(2))
        }
        Label {
            objectName: "layerIslands"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: side.viewer.islands.length > 0 ? "#ff8a80" : palette.windowText
            text: !side.viewer.markIslands ? ""
                : side.viewer.islandsError !== "" ? qsTr("Islands could not be looked for: %1").arg(side.viewer.islandsError)
                : side.viewer.islands.length > 0 ? qsTr("%n island(s) start on this layer (framed in red): they rest on nothing below.", "", side.viewer.islands.length)
                : qsTr("No island starts on this layer.")
        }
        Label {
            text: side.viewer.image.status === Image.Ready
                  ? qsTr("Image %1 × %2 px, zoom %3 %").arg(side.viewer.layerWidth).arg(side.viewer.layerHeight)
                    .arg(Math.round(side.viewer.zoom * 100))
                  : side.viewer.image.status === Image.Error ? qsTr("This layer's image cannot be read") : ""
        }
        MenuSeparator { Layout.fillWidth: true }
        Label { font.bold: true; text: qsTr("Plate record") }
        ListView {
            objectName: "plateRecords"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: side.plate.records
            ScrollBar.vertical: ScrollBar {}
            delegate: Label {
                width: ListView.view.width
                wrapMode: Text.Wrap
                text: "<b>" + modelData.name + "</b>: " + modelData.value
                textFormat: Text.StyledText
            }
        }
    }
}
