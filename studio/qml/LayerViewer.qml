// The layer viewer: a plate folder or .quorvex archive, one layer at a time, with its area and the
// plate's records. At a zoom of 1 and more every printer pixel is drawn as a sharp square.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Quorvex.Studio 1.0

Item {
    id: viewer

    property alias plate: plateFile
    property int layerNumber: 1
    property real zoom: 1
    readonly property var info: plateFile.ready ? plateFile.layerInfo(layerNumber) : ({})
    property alias image: layerImage

    signal openFolderRequested()
    signal openArchiveRequested()

    property bool fitPending: false  // the first layer of a plate just opened is fitted to the view

    function open(url) {
        plateFile.source = url
        layerNumber = 1
        zoom = 1
        fitPending = true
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
        var z = Math.max(0.02, Math.min(64, value))
        var cx = (flick.contentX + flick.width / 2 - layerImage.x) / Math.max(1e-9, layerImage.width)
        var cy = (flick.contentY + flick.height / 2 - layerImage.y) / Math.max(1e-9, layerImage.height)
        zoom = z
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, layerImage.x + cx * layerImage.width - flick.width / 2))
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, layerImage.y + cy * layerImage.height - flick.height / 2))
    }
    function zoomBy(factor) { zoomTo(zoom * factor) }

    PlateFile { id: plateFile }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Button { text: qsTr("Open plate folder…"); onClicked: viewer.openFolderRequested() }
            Button { text: qsTr("Open .quorvex archive…"); onClicked: viewer.openArchiveRequested() }
            Label {
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                text: plateFile.ready ? qsTr("Plate “%1”: %2 layers  —  %3").arg(plateFile.name).arg(plateFile.layerCount)
                                        .arg(studio.localPath(plateFile.source))
                     : plateFile.errorString !== "" ? plateFile.errorString
                     : qsTr("No plate open. Open a plate folder or a .quorvex archive, or slice the scene offline.")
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

            Frame {
                Layout.preferredWidth: 300
                Layout.fillHeight: true
                ColumnLayout {
                    anchors.fill: parent
                    Label {
                        font.bold: true
                        text: plateFile.ready ? qsTr("Layer %1 of %2").arg(viewer.layerNumber).arg(plateFile.layerCount) : qsTr("Layer")
                    }
                    Label {
                        objectName: "layerArea"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: viewer.info.TotalSolidArea !== undefined
                              ? qsTr("Area: %1 mm² in %2 region(s)").arg(Number(viewer.info.TotalSolidArea).toFixed(2))
                                .arg(viewer.info.AreaCount)
                              : qsTr("Area: not recorded")
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        visible: viewer.info.LargestArea !== undefined
                        text: qsTr("Largest region %1 mm², smallest %2 mm²").arg(Number(viewer.info.LargestArea).toFixed(2))
                              .arg(Number(viewer.info.SmallestArea).toFixed(2))
                    }
                    Label {
                        text: layerImage.status === Image.Ready
                              ? qsTr("Image %1 × %2 px, zoom %3 %").arg(viewer.layerWidth).arg(viewer.layerHeight)
                                .arg(Math.round(viewer.zoom * 100))
                              : layerImage.status === Image.Error ? qsTr("This layer's image cannot be read") : ""
                    }
                    MenuSeparator { Layout.fillWidth: true }
                    Label { font.bold: true; text: qsTr("Plate record") }
                    ListView {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: plateFile.records
                        ScrollBar.vertical: ScrollBar {}
                        delegate: Label {
                            width: ListView.view.width
                            elide: Text.ElideRight
                            text: modelData.name + ": " + modelData.value
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            enabled: plateFile.ready
            Label { text: qsTr("Layer") }
            Slider {
                id: slider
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
            Button { text: qsTr("Fit"); onClicked: viewer.fit() }
            Button { text: "1:1"; onClicked: viewer.zoomTo(1) }
            Button { text: "+"; onClicked: viewer.zoomBy(2) }
            Button { text: "−"; onClicked: viewer.zoomBy(0.5) }
        }
    }
}
