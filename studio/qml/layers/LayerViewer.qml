// The layer viewer: a plate folder or .quorvex archive, one layer at a time, what rests badly on the
// layer below marked (islands, weakly held regions, overhangs) with the film-side suction cups sealed
// while it prints, and the layer's area and the plate's record beside it. At a zoom of 1 and more every printer
// pixel is drawn as a sharp square.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Quorvex.Studio 1.0

Item {
    id: viewer

    property alias plate: plateFile
    property int layerNumber: 1
    property real zoom: 1
    property alias image: layerImage
    // The islands of the layer shown, in layer pixels; looked for whenever the layer changes.
    property var islands: []
    property string islandsError: ""
    property bool markIslands: true
    // The print-risk check's other findings on the layer shown (see PlateFile.risksFound).
    property var weak: []
    property var overhangs: []
    property var cups: []
    property int lookedAt: 0  // the layer the last look was for

    signal openFolderRequested()
    signal openArchiveRequested()

    property bool fitPending: false  // the first layer of a plate just opened is fitted to the view

    // `report`: the print-risk report of the job that made the plate, if any.
    function open(url, report) {
        plateFile.report = report !== undefined && report !== null ? report : ({})
        plateFile.source = url
        layerNumber = 1
        zoom = 1
        fitPending = true
        lookForIslands()
    }
    // Shows layer n, its first island in the middle of the view when it has one.
    property bool centreOnIsland: false
    function showLayer(n) {
        layerNumber = Math.max(1, Math.min(plateFile.layerCount, n))
        centreOnIsland = true
        lookForIslands()
    }
    // The layer's own size in pixels (the picture shown may be reduced for a very large layer).
    readonly property int layerWidth: plateFile.layerWidth > 0 ? plateFile.layerWidth : layerImage.implicitWidth
    readonly property int layerHeight: plateFile.layerHeight > 0 ? plateFile.layerHeight : layerImage.implicitHeight
    function fit() {
        if (layerWidth > 0 && layerHeight > 0)
            zoom = Math.min(flick.width / layerWidth, flick.height / layerHeight)
    }
    // Changes the zoom about the middle of the view, so that what was in the middle stays there.
    function zoomTo(value) {
        var cx = (flick.contentX + flick.width / 2 - layerImage.x) / Math.max(1e-9, layerImage.width)
        var cy = (flick.contentY + flick.height / 2 - layerImage.y) / Math.max(1e-9, layerImage.height)
        zoom = Math.max(0.02, Math.min(64, value))
        centreOn(cx * layerWidth, cy * layerHeight)
    }
    function zoomBy(factor) { zoomTo(zoom * factor) }
    // Scrolls so that the layer pixel (x, y) is in the middle of the view.
    function centreOn(x, y) {
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, layerImage.x + x * zoom - flick.width / 2))
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, layerImage.y + y * zoom - flick.height / 2))
    }
    function lookForIslands() {
        islands = []
        islandsError = ""
        lookedAt = 0
        weak = []
        overhangs = []
        cups = []
        if (plateFile.ready && markIslands) plateFile.findIslands(layerNumber)
    }
    onLayerNumberChanged: lookForIslands()
    Connections {
        target: plateFile
        function onReportChanged() { viewer.lookForIslands() }
    }

    PlateFile {
        id: plateFile
        onIslandsFound: {
            if (layer !== viewer.layerNumber) return
            viewer.islands = islands
            viewer.islandsError = error
            if (viewer.centreOnIsland && islands.length > 0) {
                viewer.centreOnIsland = false
                if (viewer.zoom < 1) viewer.zoomTo(1)
                viewer.centreOn(islands[0].x + islands[0].width / 2, islands[0].y + islands[0].height / 2)
            }
        }
        onRisksFound: {
            if (layer !== viewer.layerNumber) return
            viewer.weak = found.weak || []
            viewer.overhangs = found.overhangs || []
            viewer.cups = found.cups || []
            viewer.lookedAt = layer
            // A layer opened for a finding other than an island shows that finding in the middle.
            if (!viewer.centreOnIsland || viewer.islands.length > 0) return
            var first = viewer.weak.length > 0 ? viewer.weak[0] : viewer.overhangs.length > 0 ? viewer.overhangs[0] : null
            var cup = first === null && viewer.cups.length > 0 && viewer.cups[0].x !== undefined ? viewer.cups[0] : null
            if (first === null && cup === null) return
            viewer.centreOnIsland = false
            if (viewer.zoom < 1) viewer.zoomTo(1)
            if (first !== null) viewer.centreOn(first.x + first.width / 2, first.y + first.height / 2)
            else viewer.centreOn(cup.x, cup.y)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Button { text: qsTr("Open plate folder…"); onClicked: viewer.openFolderRequested() }
            Button { text: qsTr("Open .quorvex archive…"); onClicked: viewer.openArchiveRequested() }
            Label {
                objectName: "plateTitle"
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                text: plateFile.ready ? qsTr("Plate “%1”: %2 layers  —  %3").arg(plateFile.name).arg(plateFile.layerCount)
                                        .arg(studio.localPath(plateFile.source))
                     : plateFile.errorString !== "" ? plateFile.errorString
                     : qsTr("No plate open. Open a plate folder or a .quorvex archive, or slice the scene here.")
                color: plateFile.errorString !== "" ? "#ff8a80" : palette.windowText
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8

            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: "#15181c"
                border.color: "#3a4048"

                Flickable {
                    id: flick
                    anchors.fill: parent
                    anchors.margins: 1
                    clip: true
                    contentWidth: Math.max(width, layerImage.width)
                    contentHeight: Math.max(height, layerImage.height)
                    ScrollBar.horizontal: ScrollBar {}
                    ScrollBar.vertical: ScrollBar {}

                    Image {
                        id: layerImage
                        objectName: "layerImage"
                        x: Math.max(0, Math.round((flick.width - width) / 2))
                        y: Math.max(0, Math.round((flick.height - height) / 2))
                        width: viewer.layerWidth * viewer.zoom
                        height: viewer.layerHeight * viewer.zoom
                        source: plateFile.ready ? plateFile.layerSource(viewer.layerNumber) : ""
                        asynchronous: true
                        cache: false
                        smooth: viewer.zoom < 1
                        mipmap: viewer.zoom < 1
                        fillMode: Image.Stretch
                        onStatusChanged: {
                            if (status !== Image.Ready || !viewer.fitPending) return
                            viewer.fitPending = false
                            if (viewer.layerWidth > flick.width || viewer.layerHeight > flick.height) viewer.fit()
                        }
                        // The islands of the layer framed red, weakly held regions orange, overhangs
                        // yellow; the film-side suction cups ringed blue about the middle of their floor.
                        Repeater {
                            model: viewer.markIslands ? viewer.islands : []
                            delegate: RiskFrame { objectName: "islandMark"; box: modelData; zoom: viewer.zoom; frameColor: "#ff5252" }
                        }
                        Repeater {
                            model: viewer.markIslands ? viewer.weak : []
                            delegate: RiskFrame { objectName: "weakMark"; box: modelData; zoom: viewer.zoom; frameColor: "#ffab40"; margin: 5 }
                        }
                        Repeater {
                            model: viewer.markIslands ? viewer.overhangs : []
                            delegate: RiskFrame { objectName: "overhangMark"; box: modelData; zoom: viewer.zoom; frameColor: "#ffea00"; margin: 7 }
                        }
                        Repeater {
                            model: viewer.markIslands ? viewer.cups.filter(function (c) { return c.x !== undefined }) : []
                            delegate: Rectangle {
                                objectName: "cupMark"
                                width: 2 * modelData.radius * viewer.zoom
                                height: width
                                radius: width / 2
                                x: modelData.x * viewer.zoom - width / 2
                                y: modelData.y * viewer.zoom - height / 2
                                color: "transparent"
                                border.color: "#40c4ff"
                                border.width: 2
                            }
                        }
                    }

                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.NoButton
                        onWheel: {
                            if (wheel.modifiers & Qt.ControlModifier) viewer.zoomBy(wheel.angleDelta.y > 0 ? 1.25 : 0.8)
                            else wheel.accepted = false
                        }
                    }
                }
            }

            LayerSide {
                Layout.preferredWidth: 320
                Layout.fillHeight: true
                viewer: viewer
            }
        }

        RowLayout {
            Layout.fillWidth: true
            enabled: plateFile.ready
            Label { text: qsTr("Layer") }
            Slider {
                objectName: "layerSlider"
                Layout.fillWidth: true
                from: 1
                to: Math.max(1, plateFile.layerCount)
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: viewer.layerNumber
                onMoved: viewer.layerNumber = Math.round(value)
            }
            SpinBox {
                from: 1
                to: Math.max(1, plateFile.layerCount)
                value: viewer.layerNumber
                editable: true
                onValueModified: viewer.layerNumber = value
            }
            CheckBox { text: qsTr("Mark risks"); checked: viewer.markIslands; onToggled: { viewer.markIslands = checked; viewer.lookForIslands() } }
            Button { text: qsTr("Fit"); onClicked: viewer.fit() }
            Button { objectName: "oneToOne"; text: "1:1"; onClicked: viewer.zoomTo(1) }
            Button { text: "+"; onClicked: viewer.zoomBy(2) }
            Button { text: "−"; onClicked: viewer.zoomBy(0.5) }
        }
    }
}
