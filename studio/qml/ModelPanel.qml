// The models on the plate and the placement of the selected one.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Quorvex.Studio 1.0

Pane {
    id: panel

    property var window
    property ListModel models
    readonly property int selected: window.selected
    readonly property var current: selected >= 0 && selected < models.count ? models.get(selected) : null
    // The lowest point of the selected model above the plate (kept up to date by the window).
    readonly property real lift: {
        var unused = window.placementVersion
        var b = current ? window.modelBounds(selected) : ({})
        return b.min !== undefined ? b.min.z : 0
    }

    // A number field that applies on Enter or when it loses focus.
    component NumberField: TextField {
        property string key
        property real factor: 1
        Layout.fillWidth: true
        selectByMouse: true
        enabled: panel.current !== null && !panel.window.busy
        validator: DoubleValidator { notation: DoubleValidator.StandardNotation }
        text: !panel.current ? "" : key === "lift" ? Number(panel.lift).toFixed(1)
                                  : Number(panel.current[key] * factor).toFixed(key === "scale" ? 0 : 1)
        onEditingFinished: {
            var v = Number(text.replace(",", "."))
            if (isNaN(v) || !panel.current) return
            var change = {}
            // The lift is the height of the model's lowest point above the plate.
            if (key === "lift") change.z = panel.current.z + v - panel.lift
            else change[key] = v / factor
            panel.window.setPlacement(panel.selected, change)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        Label { text: qsTr("Models"); font.bold: true }
        ListView {
            id: list
            objectName: "modelList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 220)
            clip: true
            model: panel.models
            ScrollBar.vertical: ScrollBar {}
            delegate: ItemDelegate {
                id: entry
                readonly property int row: index
                readonly property int profileChoice: model.profileIndex
                width: ListView.view.width
                highlighted: index === panel.selected
                onClicked: panel.window.select(index)
                contentItem: ColumnLayout {
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: model.name
                        font.bold: index === panel.selected
                    }
                    Label {
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        color: model.status === ModelGeometry.Error ? "#ff8a80" : "#9aa4ae"
                        text: model.status === ModelGeometry.Loading ? qsTr("reading…")
                            : model.status === ModelGeometry.Error ? model.error
                            : panel.sizeText(index, panel.window.placementVersion)
                    }
                    ComboBox {
                        Layout.fillWidth: true
                        visible: panel.window.perModel && panel.window.profiles.length > 0
                        model: panel.window.profiles.map(function (p) { return p.Title })
                        currentIndex: entry.profileChoice
                        onActivated: panel.models.setProperty(entry.row, "profileIndex", index)
                    }
                }
            }
        }
        CheckBox {
            text: qsTr("A resin profile per model")
            checked: panel.window.perModel
            enabled: panel.models.count > 1
            onToggled: panel.window.perModel = checked
            ToolTip.text: qsTr("Each model is cured with its own profile on one advanced plate.")
            ToolTip.visible: hovered
        }

        MenuSeparator { Layout.fillWidth: true }
        Label {
            text: panel.current ? qsTr("Placement of “%1”").arg(panel.current.name) : qsTr("Select a model to place it")
            font.bold: true
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        GridLayout {
            columns: 4
            Layout.fillWidth: true
            Label { text: "X mm" }
            NumberField { key: "x"; objectName: "fieldX" }
            Label { text: "Y mm" }
            NumberField { key: "y"; objectName: "fieldY" }
            Label { text: qsTr("Lift mm") }
            NumberField { key: "lift" }
            Label { text: qsTr("Scale %") }
            NumberField { key: "scale"; factor: 100; objectName: "fieldScale" }
            Label { text: qsTr("Turn X°") }
            NumberField { key: "rotationX" }
            Label { text: qsTr("Turn Y°") }
            NumberField { key: "rotationY" }
            Label { text: qsTr("Turn Z°") }
            NumberField { key: "rotationZ"; objectName: "fieldRotation" }
        }
        GridLayout {
            columns: 2
            Layout.fillWidth: true
            enabled: panel.current !== null && !panel.window.busy
            Button { Layout.fillWidth: true; text: qsTr("Drop to plate"); onClicked: panel.window.dropToPlate(panel.selected, true) }
            Button { Layout.fillWidth: true; text: qsTr("Centre"); onClicked: panel.window.setPlacement(panel.selected, { x: 0, y: 0 }) }
            Button { Layout.fillWidth: true; text: qsTr("Delete"); onClicked: panel.window.removeSelected() }
            Button {
                Layout.fillWidth: true
                text: qsTr("Undo move")
                enabled: panel.window.undoStack.length > 0
                onClicked: panel.window.undo()
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: "#9aa4ae"
            text: qsTr("Left drag: turn the view, or move the model you grab. Right drag: pan. Wheel: zoom. "
                       + "Arrow keys move the selected model by 1 mm; Delete removes it; Ctrl+Z undoes the last move.")
        }
        Item { Layout.fillHeight: true }
    }

    function sizeText(i, version) {
        var b = panel.window.modelBounds(i)
        if (b.min === undefined) return ""
        return qsTr("%1 × %2 × %3 mm").arg((b.max.x - b.min.x).toFixed(1)).arg((b.max.y - b.min.y).toFixed(1))
               .arg((b.max.z - b.min.z).toFixed(1))
    }
}
