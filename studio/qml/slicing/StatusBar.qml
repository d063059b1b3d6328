// The window's foot: the job's progress and what happened, in words.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Quorvex.Studio 1.0

Pane {
    property var job
    property var plate
    property string notice: ""
    padding: 6
    RowLayout {
        anchors.fill: parent
        ProgressBar {
            objectName: "sliceProgress"
            Layout.preferredWidth: 360
            visible: job.busy
            from: 0
            to: 1
            value: Math.max(0, job.progress)
            indeterminate: job.progress < 0
        }
        Label {
            objectName: "statusText"
            Layout.fillWidth: true
            elide: Text.ElideRight
            color: job.phase === SliceJob.Failed ? "#ff8a80" : job.phase === SliceJob.Sent || job.phase === SliceJob.Sliced ? "#a5d6a7"
                 : notice !== "" ? "#ffb74d" : palette.windowText
            text: job.text !== "" ? job.text
                : notice !== "" ? notice
                : plate.count === 0 ? qsTr("Open a model (Ctrl+O) or drop STL/OBJ files here.")
                : qsTr("%n model(s) on a %1 × %2 mm plate.", "", plate.count).arg(plate.plateWidth.toFixed(1)).arg(plate.plateHeight.toFixed(1))
        }
        Button { text: qsTr("Stop"); visible: job.busy; onClicked: job.stop() }
    }
}
