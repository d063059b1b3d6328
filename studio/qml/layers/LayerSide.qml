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
            objectName: "layerWeak"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: side.viewer.markIslands && side.viewer.weak.length > 0
            color: "#ffab40"
            text: qsTr("%n weakly held region(s) (framed orange): resting on %1 % of their area below.", "", side.viewer.weak.length)
                  .arg(side.viewer.weak.length > 0 ? Number(side.viewer.weak[0].heldPct).toFixed(1) : "0")
        }
        Label {
            objectName: "layerOverhangs"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: side.viewer.markIslands && side.viewer.overhangs.length > 0
            color: "#ffea00"
            text: qsTr("%n overhang(s) (framed yellow): new material reaching far out past the layer below.", "", side.viewer.overhangs.length)
        }
        Label {
            objectName: "layerCups"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: side.viewer.markIslands && side.viewer.cups.length > 0
            color: "#40c4ff"
            text: side.viewer.cups.length === 0 ? ""
                  : qsTr("%n suction cup(s) sealed against the film while this layer prints (ringed blue at the middle of the floor, where a vent would go): the first of layers %1–%2, %3 mm³.", "", side.viewer.cups.length)
                    .arg(side.viewer.cups[0].fromLayer).arg(side.viewer.cups[0].toLayer)
                    .arg(Number(side.viewer.cups[0].volumeMm3).toFixed(0))
        }
        Label {
            objectName: "layerLitLevel"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: Object.keys(side.plate.report).length > 0
                  ? qsTr("Material from level %1 of 255, as the slicing job's check read it.").arg(side.plate.litLevel)
                  : qsTr("Material from level %1 of 255 (half lit: no print-risk report came with this plate).").arg(side.plate.litLevel)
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
