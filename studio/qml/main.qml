// Quorvex Studio: arrange STL/OBJ models on a printer's build plate, slice them with the local
// agent and send the plate to the printer; look through the layers of a plate. The state lives in
// the C++ objects made here (the plate, the slicing job, the printer choice); this file lays out
// the window and wires them together.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Qt.labs.settings 1.1
import Quorvex.SliceBridge 1.0
import Quorvex.MeshExport 1.0
import Quorvex.Studio 1.0
import "plate"
import "models"
import "slicing"
import "printer"
import "layers"
import "dialogs"

ApplicationWindow {
    id: window
    objectName: "studioWindow"
    title: (plate.file.toString() !== "" ? studio.baseName(plate.file) + (plate.modified ? " *" : "") + " — " : "")
           + qsTr("Quorvex Studio")
    width: 1280
    height: 800
    minimumWidth: 960
    minimumHeight: 600
    visible: true

    palette {
        window: "#2f343b"; windowText: "#e6e9ec"; base: "#23272d"; alternateBase: "#2a2f35"
        text: "#e6e9ec"; button: "#3a4048"; buttonText: "#e6e9ec"; highlight: "#3d8fd6"
        highlightedText: "#ffffff"; toolTipBase: "#23272d"; toolTipText: "#e6e9ec"
        light: "#4a515a"; midlight: "#40474f"; mid: "#30363d"; dark: "#1c2025"; shadow: "#101215"
    }

    property alias plate: plate
    property alias job: job
    property alias netlib: netlib
    property alias choice: choice
    property alias supportPlan: supportPlan
    property alias printerInfo: printerInfo
    property alias scene: plateTab.scene
    property alias viewer: layerViewer
    property alias tabs: tabBar
    // Something was said that is not the job's: a file refused, a plate not opened.
    property string notice: ""
    // A text field has the keyboard: keys belong to it, not to the plate.
    readonly property bool typing: activeFocusItem !== null && activeFocusItem.hasOwnProperty("cursorPosition")

    Netlib {
        id: netlib
        onDiscoveryResultChanged: choice.take(jsonArray)
    }
    Exportlib { id: exporter }
    PrinterInfo { id: printerInfo }
    PrinterChoice {
        id: choice
        onChanged: if (printer.ip !== undefined) printerInfo.fetch(printer.ip, printer.port)
    }
    PlateModel {
        id: plate
        plateWidth: printerInfo.ready ? printerInfo.plateWidth : 134.4
        plateHeight: printerInfo.ready ? printerInfo.plateHeight : 84
        buildHeight: printerInfo.ready ? printerInfo.buildHeight : 0
        onEdited: window.notice = ""
    }
    SupportPlan {
        id: supportPlan
        plate: plate
        layerMm: choice.profile.Depth > 0 ? choice.profile.Depth / 1000 : 0.05
        pixelMm: printerInfo.ready && printerInfo.pixelWidthUm > 0 ? printerInfo.pixelWidthUm / 1000 : 0.05
    }
    SliceJob {
        id: job
        netlib: netlib
        exporter: exporter
        plate: plate
        printerInfo: printerInfo
        choice: choice
        // A plate made here opens in the layer viewer; a sent one stays behind its result's links.
        onFinished: if (ok && result.plate !== undefined && result.kind !== "sent") window.showPlate(result.plate, result.report)
    }

    Settings {
        id: settings
        category: "window"
        property alias x: window.x
        property alias y: window.y
        property alias width: window.width
        property alias height: window.height
        property bool maximized: false
        property string modelFolder: ""
        property string plateFolder: ""
    }

    Component.onCompleted: {
        if (settings.maximized) window.showMaximized()
        netlib.agentDiscover()
        var startup = studio.startupModels
        for (var i = 0; i < startup.length; ++i) addModel(startup[i])
        var opened = studio.startupPlate
        if (opened.toString() !== "") studio.isPlateFile(opened) ? openPlateFile(opened) : openLayers(opened)
    }

    // ---- what the window does
    function addModel(url) {
        var row = plate.addModel(url)
        if (row < 0) notice = plate.lastMessage()
        return row >= 0
    }
    function send() { return job.sendPlate(scene.meshEntities(), scene.meshEntities()) }
    function sliceHere(output) { return job.slicePlateHere(scene.meshEntities(), output) }
    function exportForPrinter(printerId, output) { return job.exportPlateFor(scene.meshEntities(), printerId, output) }
    function openLayers(url) { showPlate(url, ({})) }
    // A plate in the layer viewer, with the print-risk report of the job that made it when there is one.
    function showPlate(url, report) {
        layerViewer.open(url, report)
        tabBar.currentIndex = 1
    }
    function showLayer(layer) {
        if (job.result.plate === undefined) return
        if (layerViewer.plate.source.toString() !== job.result.plate.toString()) layerViewer.open(job.result.plate, job.result.report)
        else layerViewer.plate.report = job.result.report !== undefined ? job.result.report : ({})
        layerViewer.showLayer(layer)
        tabBar.currentIndex = 1
    }
    function savePlateFile(url) {
        var ok = plate.save(url, { printer: choice.printer.name || "", profile: choice.profile.Title || "" })
        notice = ok ? qsTr("Saved the plate to %1.").arg(studio.localPath(url)) : plate.lastMessage()
        return ok
    }
    function openPlateFile(url) {
        var kept = plate.open(url)
        if (!kept.opened) { notice = plate.lastMessage(); return false }
        choice.prefer(kept.printer || "", kept.profile || "")
        notice = ""
        tabBar.currentIndex = 0
        return true
    }
    function open(url) {
        if (studio.isModel(url)) addModel(url)
        else if (studio.isPlateFile(url)) openPlateFile(url)
        else if (studio.isPlate(url)) openLayers(url)
        else notice = qsTr("Not a model (STL, OBJ), a plate file nor a plate: %1").arg(url)
    }

    // Quitting while a job runs, or with changes not saved, asks first.
    property bool closeAsked: false
    onClosing: {
        settings.maximized = window.visibility === Window.Maximized
        if (closeAsked) return
        if (job.busy || (plate.modified && plate.count > 0)) {
            close.accepted = false
            quitDialog.open()
        }
    }
    QuitDialog {
        id: quitDialog
        busy: job.busy
        onQuit: { if (job.busy) job.stop(); window.closeAsked = true; window.close() }
        onSaveAndQuit: fileDialogs.savePlate(function () { window.closeAsked = true; window.close() })
    }
    ExportDialog {
        id: exportDialog
        job: job
        onExportChosen: exportForPrinter(printerId, file)
    }
    FileDialogs {
        id: fileDialogs
        plate: plate
        modelFolder: settings.modelFolder
        onModelsChosen: { for (var i = 0; i < files.length; ++i) addModel(files[i]); settings.modelFolder = folder }
        onLayersChosen: openLayers(url)
        onSliceHereChosen: sliceHere(url)
        onPlateFileChosen: openPlateFile(url)
        onSavePlateChosen: savePlateFile(url)
    }

    // ---- keys; those of the plate are left to a text field that has the keyboard
    readonly property bool onPlate: tabBar.currentIndex === 0 && !typing
    Shortcut { sequences: [StandardKey.Open]; onActivated: fileDialogs.openModels() }
    Shortcut { sequences: [StandardKey.Save]; onActivated: fileDialogs.savePlate() }
    Shortcut { sequences: [StandardKey.Delete, "Backspace"]; enabled: onPlate && !job.busy; onActivated: plate.remove(plate.selected) }
    Shortcut { sequences: [StandardKey.Undo]; enabled: !typing && !job.busy; onActivated: plate.undo() }
    Shortcut { sequences: [StandardKey.Redo, "Ctrl+Y"]; enabled: !typing && !job.busy; onActivated: plate.redo() }
    Shortcut { sequences: [StandardKey.Quit]; onActivated: window.close() }
    Shortcut { sequence: "Ctrl+Return"; onActivated: send() }
    Shortcut { sequence: "Escape"; enabled: job.busy || plateTab.scene.layingFlat || plateTab.scene.editingPoints; onActivated: job.busy ? job.stop() : plateTab.scene.cancelLayFlat() }
    Shortcut { sequence: "Left"; enabled: onPlate; onActivated: plate.moveBy(plate.selected, -1, 0) }
    Shortcut { sequence: "Right"; enabled: onPlate; onActivated: plate.moveBy(plate.selected, 1, 0) }
    Shortcut { sequence: "Up"; enabled: onPlate; onActivated: plate.moveBy(plate.selected, 0, 1) }
    Shortcut { sequence: "Down"; enabled: onPlate; onActivated: plate.moveBy(plate.selected, 0, -1) }

    header: TopBar {
        window: window
        onOpenModels: fileDialogs.openModels()
        onOpenPlateFile: fileDialogs.openPlateFile()
        onSavePlate: fileDialogs.savePlate()
        onSavePlateAs: fileDialogs.savePlateAs()
        onOpenLayerFolder: fileDialogs.openLayerFolder()
        onOpenLayerArchive: fileDialogs.openLayerArchive()
        onSliceHere: fileDialogs.sliceHere()
        onExportForPrinter: exportDialog.open()
        onSend: window.send()
    }

    footer: StatusBar { job: job; plate: plate; notice: window.notice }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        AgentBand { Layout.fillWidth: true; netlib: netlib }
        TabBar {
            id: tabBar
            Layout.fillWidth: true
            TabButton { text: qsTr("Plate") }
            TabButton { text: qsTr("Layers") }
        }
        // The 3D view stays visible under the layer viewer: a Scene3D that is hidden and shown again
        // can stall the Qt Quick and Qt 3D render threads.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            PlateTab {
                id: plateTab
                anchors.fill: parent
                enabled: tabBar.currentIndex === 0
                window: window
            }
            Rectangle {
                anchors.fill: parent
                visible: tabBar.currentIndex === 1
                color: window.palette.window
                LayerViewer {
                    id: layerViewer
                    anchors.fill: parent
                    onOpenFolderRequested: fileDialogs.openLayerFolder()
                    onOpenArchiveRequested: fileDialogs.openLayerArchive()
                }
            }
        }
    }

    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: {
            for (var i = 0; i < drop.urls.length; ++i) window.open(drop.urls[i])
        }
    }
}
