// Quorvex Studio: arrange STL/OBJ models on a printer's build plate, slice them with the local
// agent and send the plate to the printer; look through the layers of a plate.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Qt.labs.platform 1.1 as Platform
import Qt.labs.settings 1.1
import Quorvex.SliceBridge 1.0
import Quorvex.MeshExport 1.0
import Quorvex.Studio 1.0

ApplicationWindow {
    id: window
    objectName: "studioWindow"
    title: qsTr("Quorvex Studio")
    width: 1280
    height: 800
    minimumWidth: 900
    minimumHeight: 560
    visible: true

    palette {
        window: "#2f343b"
        windowText: "#e6e9ec"
        base: "#23272d"
        alternateBase: "#2a2f35"
        text: "#e6e9ec"
        button: "#3a4048"
        buttonText: "#e6e9ec"
        highlight: "#3d8fd6"
        highlightedText: "#ffffff"
        toolTipBase: "#23272d"
        toolTipText: "#e6e9ec"
        light: "#4a515a"
        midlight: "#40474f"
        mid: "#30363d"
        dark: "#1c2025"
        shadow: "#101215"
    }

    // Printers from discovery; the agent's "Not Discovered" placeholder means none was found.
    property var printers: []
    property int printerIndex: -1
    readonly property var printer: printerIndex >= 0 && printerIndex < printers.length ? printers[printerIndex] : null
    readonly property var profiles: printer && printer.profiles_array ? printer.profiles_array : []
    property int profileIndex: 0
    readonly property var profile: profileIndex >= 0 && profileIndex < profiles.length ? profiles[profileIndex] : null
    property bool discoveredOnce: false

    // The slicing job: "idle", "exporting", "slicing", "sent", "failed"; offline: "offline".
    property string phase: "idle"
    property string outcome: ""
    property url workFolder: ""
    property string jobPlateName: ""

    readonly property real plateWidth: printerInfo.ready ? printerInfo.plateWidth : 134.4
    readonly property real plateHeight: printerInfo.ready ? printerInfo.plateHeight : 84
    property int readyModels: 0  // models read and shown
    function countReady() {
        var n = 0
        for (var i = 0; i < models.count; ++i) if (models.get(i).status === ModelGeometry.Ready) ++n
        readyModels = n
    }
    property var warnings: []
    property int placementVersion: 0  // counts placement checks: what shows sizes reads it
    property bool perModel: false  // a resin profile per model (an advanced plate)
    property var undoStack: []
    readonly property bool busy: phase === "exporting" || phase === "slicing" || phase === "offline"
    readonly property bool canSend: printer !== null && profile !== null && readyModels > 0 && !busy
                                    && readyModels === models.count

    property alias scene: sceneView
    property alias viewer: layerViewer
    property alias netlib: netlib
    property alias tabs: tabBar

    Netlib {
        id: netlib
        onDiscoveryResultChanged: window.takePrinters(jsonArray)
        // The job has ended when slicingInProgress turns false; slicingDone is its outcome by then.
        onSlicingInProgressChanged: if (!slicingInProgress) window.sliceEnded(slicingDone)
    }
    Exportlib { id: exporter }
    PrinterInfo { id: printerInfo }
    ListModel { id: models }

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
        property string printerName: ""
        property string profileTitle: ""
    }
    onClosing: settings.maximized = window.visibility === Window.Maximized

    Component.onCompleted: {
        if (settings.maximized) window.showMaximized()
        netlib.agentDiscover()
        var startup = studio.startupModels
        for (var i = 0; i < startup.length; ++i) addModel(startup[i])
        if (studio.startupPlate.toString() !== "") openPlate(studio.startupPlate)
    }

    // ---- printers
    function takePrinters(list) {
        var found = []
        for (var i = 0; i < list.length; ++i)
            if (list[i].ip !== "Not Discovered") found.push(list[i])
        discoveredOnce = true
        printers = found
        var chosen = found.length > 0 ? 0 : -1
        for (var k = 0; k < found.length; ++k) if (found[k].name === settings.printerName) chosen = k
        printerIndex = chosen
        choosePrinter(chosen)
    }
    function choosePrinter(i) {
        printerIndex = i
        profileIndex = 0
        for (var k = 0; k < profiles.length; ++k) if (profiles[k].Title === settings.profileTitle) profileIndex = k
        if (printer) {
            settings.printerName = printer.name
            printerInfo.fetch(printer.ip, printer.port)
        }
    }
    function discover() { netlib.agentDiscover() }

    // ---- models
    function addModel(url) {
        if (!studio.isModel(url)) {
            outcome = qsTr("Not a model file (STL or OBJ): %1").arg(url)
            return false
        }
        var place = models.count * 12
        models.append({ source: url.toString(), name: studio.baseName(url), x: place, y: 0, z: 0,
                        rotationX: 0, rotationY: 0, rotationZ: 0, scale: 1, status: ModelGeometry.Loading,
                        error: "", profileIndex: 0, dropped: false })
        if (plateName.text === "") plateName.text = studio.baseName(url)
        select(models.count - 1)
        return true
    }
    function select(i) { sceneView.selectedIndex = i }
    readonly property int selected: sceneView.selectedIndex
    function removeSelected() {
        if (selected < 0 || busy) return
        models.remove(selected)
        undoStack = []
        select(Math.min(selected, models.count - 1))
        checkPlacement()
    }
    function pushUndo(i) {
        var m = models.get(i)
        var stack = undoStack.slice(-49)
        stack.push({ index: i, x: m.x, y: m.y, z: m.z, rotationX: m.rotationX, rotationY: m.rotationY,
                     rotationZ: m.rotationZ, scale: m.scale })
        undoStack = stack
    }
    function undo() {
        if (undoStack.length === 0 || busy) return
        var stack = undoStack.slice()
        var last = stack.pop()
        undoStack = stack
        if (last.index >= models.count) return
        for (var key in last) if (key !== "index") models.setProperty(last.index, key, last[key])
        select(last.index)
        Qt.callLater(checkPlacement)
    }
    // Changes one model's placement (x, y, z, rotationX/Y/Z, scale) and keeps it on the plate.
    function setPlacement(i, changes, remember) {
        if (i < 0 || i >= models.count) return
        if (remember !== false) pushUndo(i)
        for (var key in changes) models.setProperty(i, key, changes[key])
        if (!("z" in changes)) Qt.callLater(function () { dropToPlate(i, false) })
        Qt.callLater(checkPlacement)
    }
    function moveSelected(dx, dy) {
        if (selected < 0) return
        var m = models.get(selected)
        setPlacement(selected, { x: m.x + dx, y: m.y + dy })
    }
    // Lowers (or lifts) model i so that its lowest point touches the plate.
    function dropToPlate(i, remember) {
        var placed = sceneView.placedAt(i)
        if (!placed || models.get(i).status !== ModelGeometry.Ready) return
        var b = placed.geometry.boundsUnder(placed.matrix)
        if (b.min === undefined) return
        if (remember) pushUndo(i)
        models.setProperty(i, "z", models.get(i).z - b.min.z)
        Qt.callLater(checkPlacement)
    }
    function modelBounds(i) {
        var placed = sceneView.placedAt(i)
        return placed ? placed.geometry.boundsUnder(placed.matrix) : ({})
    }
    // Says plainly which models do not fit the plate.
    function checkPlacement() {
        ++placementVersion
        var list = []
        for (var i = 0; i < models.count; ++i) {
            var m = models.get(i)
            if (m.status === ModelGeometry.Error) {
                list.push(qsTr("“%1” cannot be read: %2").arg(m.name).arg(m.error))
                continue
            }
            var b = modelBounds(i)
            if (b.min === undefined) continue
            var w = b.max.x - b.min.x, d = b.max.y - b.min.y, h = b.max.z - b.min.z
            var size = "%1 × %2 × %3 mm".arg(w.toFixed(1)).arg(d.toFixed(1)).arg(h.toFixed(1))
            var plate = "%1 × %2 mm".arg(plateWidth.toFixed(1)).arg(plateHeight.toFixed(1))
            if (w > plateWidth || d > plateHeight)
                list.push(qsTr("“%1” (%2) is larger than the plate (%3): scale it down or turn it.").arg(m.name).arg(size).arg(plate))
            else if (b.min.x < -plateWidth / 2 || b.max.x > plateWidth / 2 || b.min.y < -plateHeight / 2 || b.max.y > plateHeight / 2)
                list.push(qsTr("“%1” sticks out over the edge of the plate: move it inwards.").arg(m.name))
            if (printerInfo.buildHeight > 0 && h > printerInfo.buildHeight)
                list.push(qsTr("“%1” is %2 mm tall; the printer builds up to %3 mm.").arg(m.name).arg(h.toFixed(1))
                          .arg(printerInfo.buildHeight.toFixed(0)))
        }
        warnings = list
    }
    onPlateWidthChanged: Qt.callLater(checkPlacement)
    onPlateHeightChanged: Qt.callLater(checkPlacement)
    Connections {
        target: models
        function onRowsInserted() { countReady() }
        function onRowsRemoved() { countReady() }
        function onDataChanged(topLeft, bottomRight, roles) {
            countReady()
            var i = topLeft.row
            var m = models.get(i)
            if (m.status === ModelGeometry.Ready && !m.dropped) {
                // A model just read: centred where it was put and set down on the plate.
                models.setProperty(i, "dropped", true)
                Qt.callLater(function () { dropToPlate(i, false) })
            } else if (m.status === ModelGeometry.Error && m.error === "") {
                var placed = sceneView.placedAt(i)
                models.setProperty(i, "error", placed ? placed.geometry.errorString : "")
                Qt.callLater(checkPlacement)
            }
        }
    }

    // ---- slicing and sending
    function fail(why) {
        phase = "failed"
        outcome = why
        if (workFolder.toString() !== "") studio.removeWorkFolder(workFolder)
        workFolder = ""
    }
    // Exports the scene into a new work folder: one file, or one per model. Returns the file names.
    function exportScene(perModel) {
        workFolder = studio.newWorkFolder()
        if (workFolder.toString() === "") { fail(qsTr("No temporary folder could be made.")); return null }
        phase = "exporting"
        if (!perModel) {
            if (!exporter.exportStl(workFolder, "scene.stl", sceneView.meshEntities())) {
                fail(qsTr("The scene could not be exported."))
                return null
            }
            return ["scene.stl"]
        }
        var names = []
        for (var i = 0; i < models.count; ++i) {
            var name = "model-" + (i + 1) + ".stl"
            if (!exporter.exportStl(workFolder, name, sceneView.placedAt(i).mesh)) {
                fail(qsTr("“%1” could not be exported.").arg(models.get(i).name))
                return null
            }
            names.push(name)
        }
        return names
    }
    function sliceAndSend() {
        if (!canSend) return false
        outcome = ""
        jobPlateName = plateName.text !== "" ? plateName.text : models.get(0).name
        var perModel = window.perModel && models.count > 1
        var names = exportScene(perModel)
        if (!names) return false
        phase = "slicing"
        var ok
        if (perModel) {
            var ids = []
            for (var i = 0; i < models.count; ++i) {
                var p = profiles[Math.min(models.get(i).profileIndex, profiles.length - 1)]
                ids.push(String(p.ProfileID))
            }
            ok = netlib.mutliItemSlice(workFolder, names, printer.ip, printer.port, ids, jobPlateName)
        } else {
            ok = netlib.agentSlice(workFolder, names[0], printer.ip, printer.port, String(profile.ProfileID), jobPlateName)
        }
        if (!ok) fail(netlib.lastError())
        return ok
    }
    function sliceEnded(done) {
        if (phase !== "slicing") return
        if (done) {
            phase = "sent"
            outcome = qsTr("Sent “%1” to %2.").arg(jobPlateName).arg(printer ? printer.name : qsTr("the printer"))
            studio.removeWorkFolder(workFolder)
            workFolder = ""
        } else {
            fail(qsTr("Slicing failed: %1").arg(netlib.lastError()))
        }
    }
    function stop() {
        if (phase === "slicing") netlib.stopSlicing()
        if (phase === "offline") studio.stopOffline()
        if (phase === "exporting") exporter.exportCanceled = true
    }
    // Slices the scene with quorvex-slice into `output` (a folder or a .quorvex file) for the
    // chosen printer's display and profile, then opens the plate in the layer viewer.
    function sliceOffline(output) {
        if (busy || readyModels === 0 || readyModels !== models.count) return false
        outcome = ""
        var names = exportScene(false)
        if (!names) return false
        var options = {}
        if (printerInfo.ready) {
            options.width = printerInfo.displayWidth
            options.height = printerInfo.displayHeight
            options.pixelUm = printerInfo.pixelWidthUm
        }
        if (profile && profile.Depth > 0) options.layerUm = profile.Depth
        phase = "offline"
        var model = workFolder.toString() + "/" + names[0]
        if (!studio.sliceOffline(model, output, options)) {
            fail(qsTr("quorvex-slice is not beside the application."))
            return false
        }
        return true
    }
    Connections {
        target: studio
        function onOfflineFinished(ok, message, plate) {
            if (phase !== "offline") return
            if (!ok) { fail(qsTr("Offline slicing failed: %1").arg(message)); return }
            phase = "sent"
            outcome = message
            studio.removeWorkFolder(workFolder)
            workFolder = ""
            openPlate(plate)
        }
    }
    function openPlate(url) {
        layerViewer.open(url)
        tabBar.currentIndex = 1
    }

    // ---- dialogs and shortcuts
    Platform.FileDialog {
        id: openModelsDialog
        title: qsTr("Open models")
        fileMode: Platform.FileDialog.OpenFiles
        nameFilters: [qsTr("3D models (*.stl *.STL *.obj *.OBJ)"), qsTr("All files (*)")]
        folder: settings.modelFolder !== "" ? settings.modelFolder : Platform.StandardPaths.writableLocation(Platform.StandardPaths.HomeLocation)
        onAccepted: {
            for (var i = 0; i < files.length; ++i) addModel(files[i])
            settings.modelFolder = folder
        }
    }
    Platform.FolderDialog {
        id: plateFolderDialog
        title: qsTr("Open a plate folder")
        onAccepted: { settings.plateFolder = folder; openPlate(folder) }
    }
    Platform.FileDialog {
        id: archiveDialog
        title: qsTr("Open a plate archive")
        nameFilters: [qsTr("Plate archives (*.quorvex)")]
        onAccepted: openPlate(file)
    }
    Platform.FileDialog {
        id: offlineDialog
        title: qsTr("Slice offline into a plate archive")
        fileMode: Platform.FileDialog.SaveFile
        defaultSuffix: "quorvex"
        nameFilters: [qsTr("Plate archives (*.quorvex)")]
        onAccepted: sliceOffline(file)
    }
    Shortcut { sequences: [StandardKey.Open]; onActivated: openModelsDialog.open() }
    Shortcut { sequences: [StandardKey.Delete, "Backspace"]; enabled: tabBar.currentIndex === 0; onActivated: removeSelected() }
    Shortcut { sequences: [StandardKey.Undo]; onActivated: undo() }
    Shortcut { sequences: [StandardKey.Quit]; onActivated: Qt.quit() }
    Shortcut { sequence: "Ctrl+Return"; onActivated: sliceAndSend() }
    Shortcut { sequence: "Escape"; enabled: busy; onActivated: stop() }
    Shortcut { sequence: "Left"; enabled: tabBar.currentIndex === 0; onActivated: moveSelected(-1, 0) }
    Shortcut { sequence: "Right"; enabled: tabBar.currentIndex === 0; onActivated: moveSelected(1, 0) }
    Shortcut { sequence: "Up"; enabled: tabBar.currentIndex === 0; onActivated: moveSelected(0, 1) }
    Shortcut { sequence: "Down"; enabled: tabBar.currentIndex === 0; onActivated: moveSelected(0, -1) }

    // ---- the window
    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            ToolButton { text: qsTr("Open models…"); onClicked: openModelsDialog.open(); ToolTip.text: "Ctrl+O"; ToolTip.visible: hovered }
            ToolSeparator {}
            Label { text: qsTr("Printer") }
            ComboBox {
                id: printerBox
                objectName: "printerBox"
                Layout.preferredWidth: 220
                visible: printers.length > 0
                model: printers.map(function (p) { return p.name + "  (" + p.ip + ":" + p.port + ")" })
                currentIndex: printerIndex
                onActivated: choosePrinter(index)
            }
            Label {
                objectName: "noPrinter"
                visible: printers.length === 0
                text: netlib.discoveryInProgress ? qsTr("looking for printers…") : discoveredOnce ? qsTr("no printer found") : ""
                color: netlib.discoveryInProgress ? palette.windowText : "#ffb74d"
            }
            ToolButton {
                objectName: "retryDiscovery"
                text: printers.length === 0 ? qsTr("Retry") : qsTr("Search again")
                enabled: !netlib.discoveryInProgress
                onClicked: discover()
            }
            Label { text: qsTr("Resin"); visible: profiles.length > 0 }
            ComboBox {
                objectName: "profileBox"
                Layout.preferredWidth: 220
                visible: profiles.length > 0
                model: profiles.map(function (p) { return p.Title + " (" + p.Depth + " µm)" })
                currentIndex: profileIndex
                onActivated: { profileIndex = index; settings.profileTitle = profiles[index].Title }
            }
            Item { Layout.fillWidth: true }
            Label { text: qsTr("Plate name") }
            TextField { id: plateName; objectName: "plateName"; Layout.preferredWidth: 160; selectByMouse: true }
            Button {
                id: sendButton
                objectName: "sendButton"
                text: qsTr("Slice and send")
                highlighted: true
                enabled: canSend
                onClicked: sliceAndSend()
                ToolTip.text: canSend ? "Ctrl+Return" : printer === null ? qsTr("No printer to send to") : qsTr("Open a model first")
                ToolTip.visible: hovered
            }
            Button {
                text: qsTr("Slice offline…")
                enabled: !busy && readyModels > 0 && studio.canSliceOffline
                onClicked: offlineDialog.open()
            }
        }
    }

    footer: Pane {
        padding: 6
        RowLayout {
            anchors.fill: parent
            ProgressBar {
                id: progress
                objectName: "sliceProgress"
                Layout.preferredWidth: 360
                visible: busy
                from: 0
                to: phase === "exporting" ? 100 : phase === "offline" ? Math.max(1, studio.offlineLayerCount)
                                                : Math.max(1, Number(netlib.layerCount))
                value: phase === "exporting" ? exporter.progressbarVal : phase === "offline" ? studio.offlineLayer
                                             : Number(netlib.layerID)
                indeterminate: phase === "slicing" ? netlib.layerID === "" : phase === "offline" ? studio.offlineLayerCount === 0 : false
            }
            Label {
                objectName: "statusText"
                Layout.fillWidth: true
                elide: Text.ElideRight
                color: phase === "failed" ? "#ff8a80" : phase === "sent" ? "#a5d6a7" : palette.windowText
                text: phase === "exporting" ? qsTr("Exporting the scene…")
                    : phase === "slicing" ? (netlib.layerID !== "" ? qsTr("Slicing layer %1 of %2…").arg(netlib.layerID).arg(netlib.layerCount)
                                                                  : qsTr("Preparing the slice…"))
                    : phase === "offline" ? (studio.offlineLayerCount > 0 ? qsTr("Slicing offline: layer %1 of %2…").arg(studio.offlineLayer).arg(studio.offlineLayerCount)
                                                                          : qsTr("Slicing offline…"))
                    : outcome !== "" ? outcome
                    : models.count === 0 ? qsTr("Open a model (Ctrl+O) or drop STL/OBJ files here.")
                    : qsTr("%1 model(s) on a %2 × %3 mm plate.").arg(models.count).arg(plateWidth.toFixed(1)).arg(plateHeight.toFixed(1))
            }
            Button { text: qsTr("Stop"); visible: busy; onClicked: stop() }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The agent has ended: say so, and offer to start it again.
        Pane {
            Layout.fillWidth: true
            visible: netlib.agentIsTerminated
            background: Rectangle { color: "#5d2a2a" }
            RowLayout {
                anchors.fill: parent
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: qsTr("The slicing agent is not running. %1").arg(netlib.lastError())
                }
                Button { text: qsTr("Start it again"); onClicked: { if (netlib.startAgent()) discover() } }
            }
        }
        Pane {
            Layout.fillWidth: true
            visible: warnings.length > 0
            objectName: "warnings"
            background: Rectangle { color: "#5a4413" }
            Label {
                width: parent.width
                wrapMode: Text.Wrap
                text: warnings.join("\n")
            }
        }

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

            RowLayout {
                anchors.fill: parent
                spacing: 0
                enabled: tabBar.currentIndex === 0
                SceneView {
                    id: sceneView
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    models: models
                    plateWidth: window.plateWidth
                    plateHeight: window.plateHeight
                    onPicked: window.select(index)
                    onMoveStarted: window.pushUndo(index)
                    onMoved: {
                        models.setProperty(index, "x", x)
                        models.setProperty(index, "y", y)
                        Qt.callLater(checkPlacement)
                    }
                    Label {
                        anchors.centerIn: parent
                        visible: models.count === 0
                        text: qsTr("Drop STL or OBJ files here")
                        color: "#9aa4ae"
                        font.pixelSize: 20
                    }
                }
                ModelPanel {
                    Layout.preferredWidth: 300
                    Layout.fillHeight: true
                    window: window
                    models: models
                }
            }

            Rectangle {
                anchors.fill: parent
                visible: tabBar.currentIndex === 1
                color: window.palette.window
                LayerViewer {
                    id: layerViewer
                    anchors.fill: parent
                    onOpenFolderRequested: plateFolderDialog.open()
                    onOpenArchiveRequested: archiveDialog.open()
                }
            }
        }
    }

    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: {
            for (var i = 0; i < drop.urls.length; ++i) {
                var url = drop.urls[i]
                if (studio.isModel(url)) addModel(url)
                else if (studio.isPlate(url)) openPlate(url)
                else outcome = qsTr("Not a model (STL, OBJ) nor a plate: %1").arg(url)
            }
            tabBar.currentIndex = studio.isPlate(drop.urls[drop.urls.length - 1]) ? 1 : 0
        }
    }
}
