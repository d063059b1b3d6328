// The last job's whole result: layers, resin, time and cost, islands and resin traps, each a link
// that opens the layer viewer at its layer (when the plate is here to look at).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Pane {
    id: panel
    objectName: "resultPanel"
    property var job
    readonly property var result: job.result
    readonly property bool here: result.plate !== undefined
    property bool closed: false
    signal showLayer(int layer)

    visible: !closed && result.kind !== undefined
    Connections { target: panel.job; function onResultChanged() { panel.closed = false } }
    padding: 10
    background: Rectangle { color: "#e623272d"; radius: 4; border.color: "#4a515a" }

    function number(v, decimals) { return Number(v).toLocaleString(Qt.locale("C"), "f", decimals) }
    function duration(s) {
        var h = Math.floor(s / 3600), m = Math.round((s % 3600) / 60)
        return h > 0 ? qsTr("%1 h %2 min").arg(h).arg(m) : qsTr("%1 min").arg(m)
    }

    ColumnLayout {
        width: panel.availableWidth
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                font.bold: true
                wrapMode: Text.Wrap
                text: panel.result.kind === "sent" ? qsTr("Sent “%1” to %2").arg(panel.result.name).arg(panel.result.printer)
                    : panel.result.kind === "exported" ? qsTr("Exported “%1” for the printer").arg(panel.result.name)
                    : qsTr("Sliced “%1”").arg(panel.result.name)
            }
            ToolButton { text: "✕"; onClicked: panel.closed = true }
        }
        GridLayout {
            columns: 2
            columnSpacing: 12
            Label { text: qsTr("Layers") }
            Label { objectName: "resultLayers"; text: panel.result.layers !== undefined ? panel.result.layers : qsTr("not known") }
            Label { text: qsTr("Resin") }
            Label {
                objectName: "resultResin"
                text: panel.result.resinMl === undefined ? qsTr("not known")
                    : panel.result.resinGrams !== undefined ? qsTr("%1 ml (%2 g)").arg(panel.number(panel.result.resinMl, 2)).arg(panel.number(panel.result.resinGrams, 1))
                    : qsTr("%1 ml").arg(panel.number(panel.result.resinMl, 2))
            }
            Label { text: qsTr("Print time") }
            Label { objectName: "resultTime"; text: panel.result.printSeconds !== undefined ? panel.duration(panel.result.printSeconds) : qsTr("not estimated") }
            Label { text: qsTr("Cost") }
            Label {
                objectName: "resultCost"
                text: panel.result.cost === undefined ? qsTr("not estimated")
                    : panel.result.cost > 0 ? (panel.number(panel.result.cost, 2) + " " + (panel.result.currency || "")).trim()
                    : qsTr("no resin price in the profile")
            }
        }
        Label {
            objectName: "resultIslands"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: panel.result.islandCount > 0 ? "#ffb74d" : palette.windowText
            text: panel.result.islandCount === undefined
                  ? (panel.job.checking ? qsTr("Islands: looking…") : panel.result.kind === "sent" ? qsTr("Islands and resin traps: the agent does not say.") : qsTr("Islands: not looked for."))
                : panel.result.islandCount === 0 ? qsTr("No islands: every region rests on the layer below.")
                : qsTr("%n island(s), starting at these layers (they need supports):", "", panel.result.islandCount)
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: panel.result.islands !== undefined ? panel.result.islands.slice(0, 60) : []
                delegate: Button {
                    objectName: "islandLink"
                    flat: true
                    padding: 2
                    enabled: panel.here
                    text: modelData.regions > 1 ? qsTr("%1 (%2)").arg(modelData.layer).arg(modelData.regions) : String(modelData.layer)
                    onClicked: panel.showLayer(modelData.layer)
                    ToolTip.text: modelData.areaMm2 > 0 ? qsTr("Layer %1: %2 mm²").arg(modelData.layer).arg(panel.number(modelData.areaMm2, 2))
                                                        : qsTr("Layer %1").arg(modelData.layer)
                    ToolTip.visible: hovered
                }
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: panel.result.trapCount !== undefined
            color: panel.result.trapCount > 0 ? "#ffb74d" : palette.windowText
            text: panel.result.trapCount > 0
                  ? qsTr("%n resin trap(s) (%1 mm³ sealed in): add a drain hole near the lowest layer of each.", "", panel.result.trapCount)
                    .arg(panel.number(panel.result.trapVolumeMm3, 0))
                  : qsTr("No resin traps.")
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: panel.result.traps !== undefined ? panel.result.traps.slice(0, 30) : []
                delegate: Button {
                    flat: true
                    padding: 2
                    enabled: panel.here
                    text: qsTr("%1–%2").arg(modelData.fromLayer).arg(modelData.toLayer)
                    onClicked: panel.showLayer(modelData.fromLayer)
                    ToolTip.text: qsTr("%1 mm³ from layer %2 to %3").arg(panel.number(modelData.volumeMm3, 1)).arg(modelData.fromLayer).arg(modelData.toLayer)
                    ToolTip.visible: hovered
                }
            }
        }
        // The print-risk check's other findings, each with links to the layers where they start.
        Repeater {
            model: panel.result.findings !== undefined ? panel.result.findings : []
            delegate: ColumnLayout {
                Layout.fillWidth: true
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#ffb74d"; text: modelData.text }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: modelData.links
                        delegate: Button {
                            flat: true
                            padding: 2
                            enabled: panel.here
                            text: modelData.text
                            onClicked: panel.showLayer(modelData.layer)
                        }
                    }
                }
            }
        }
        Label {
            objectName: "resultNote"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: text !== ""
            color: "#9aa4ae"
            font.pixelSize: 11
            text: panel.job.checking ? qsTr("Looking through the plate here, as it was sent…")
                : panel.result.checkedHere ? qsTr("Islands and traps of the plate as it was sent, sliced here with the printer's settings.")
                : panel.result.checkError ? qsTr("The plate could not be looked through here: %1").arg(panel.result.checkError)
                : !panel.here && panel.result.kind === "sent" ? qsTr("The plate is on the printer; slice here to look through its layers.")
                : ""
        }
    }
}
