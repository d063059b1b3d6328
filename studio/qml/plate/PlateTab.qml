// The plate tab: the 3D view with its warnings, view buttons and the last job's result over it,
// and the panel of models and slicing settings beside it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../models"
import "../slicing"
import "../supports"

Item {
    id: tab
    property var window
    property alias scene: sceneView

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            SceneView {
                id: sceneView
                anchors.fill: parent
                plate: tab.window.plate
                supportPlan: tab.window.supportPlan
                busy: tab.window.job.busy
                onSaid: tab.window.notice = text
            }
            Label {
                anchors.centerIn: parent
                visible: tab.window.plate.count === 0
                text: qsTr("Drop STL or OBJ files here")
                color: "#9aa4ae"
                font.pixelSize: 20
            }
            // Over the view, not above it: a warning that comes or goes never moves what is clicked.
            WarningBand {
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.margins: 8
                width: Math.min(parent.width - 180, 560)
                warnings: tab.window.plate.warnings
            }
            ViewButtons {
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 8
                scene: sceneView
                plate: tab.window.plate
                busy: tab.window.job.busy
            }
            ResultPanel {
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                anchors.margins: 8
                width: Math.min(parent.width - 16, 400)
                job: tab.window.job
                onShowLayer: tab.window.showLayer(layer)
            }
        }
        ScrollView {
            Layout.preferredWidth: 320
            Layout.fillHeight: true
            clip: true
            background: Rectangle { color: tab.window.palette.window }
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 0
                ModelPanel { Layout.fillWidth: true; window: tab.window }
                SliceSettings { Layout.fillWidth: true; plate: tab.window.plate; busy: tab.window.job.busy }
                SupportSettings {
                    Layout.fillWidth: true
                    plate: tab.window.plate
                    plan: tab.window.supportPlan
                    scene: sceneView
                    busy: tab.window.job.busy
                    onSaid: tab.window.notice = text
                }
            }
        }
    }
}
