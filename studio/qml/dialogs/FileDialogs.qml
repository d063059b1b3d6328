// The file dialogs of the window; each says what was chosen through its signal.
import QtQuick 2.15
import Qt.labs.platform 1.1 as Platform

Item {
    id: dialogs
    property string modelFolder: ""
    property var plate  // Save writes where the plate was saved or opened

    signal modelsChosen(var files, url folder)
    signal layersChosen(url url)
    signal sliceHereChosen(url url)
    signal plateFileChosen(url url)
    signal savePlateChosen(url url)

    property var afterSave: null
    function openModels() { models.open() }
    function openLayerFolder() { layerFolder.open() }
    function openLayerArchive() { layerArchive.open() }
    function sliceHere() { sliceHereDialog.open() }
    function openPlateFile() { openPlate.open() }
    // Saves where the plate came from, or asks where; `then` runs once it is saved.
    function savePlate(then) {
        afterSave = then || null
        if (plate.file.toString() !== "") { done(plate.file); return }
        savePlateDialog.open()
    }
    function savePlateAs() { afterSave = null; savePlateDialog.open() }
    function done(url) {
        dialogs.savePlateChosen(url)
        if (afterSave && !plate.modified) afterSave()
        afterSave = null
    }

    readonly property url home: Platform.StandardPaths.writableLocation(Platform.StandardPaths.HomeLocation)
    Platform.FileDialog {
        id: models
        title: qsTr("Open models")
        fileMode: Platform.FileDialog.OpenFiles
        nameFilters: [qsTr("3D models (*.stl *.STL *.obj *.OBJ)"), qsTr("All files (*)")]
        folder: dialogs.modelFolder !== "" ? dialogs.modelFolder : dialogs.home
        onAccepted: dialogs.modelsChosen(files, folder)
    }
    Platform.FolderDialog {
        id: layerFolder
        title: qsTr("Open a plate folder")
        onAccepted: dialogs.layersChosen(folder)
    }
    Platform.FileDialog {
        id: layerArchive
        title: qsTr("Open a plate archive")
        nameFilters: [qsTr("Plate archives (*.quorvex)")]
        onAccepted: dialogs.layersChosen(file)
    }
    Platform.FileDialog {
        id: sliceHereDialog
        title: qsTr("Slice here into a plate archive")
        fileMode: Platform.FileDialog.SaveFile
        defaultSuffix: "quorvex"
        nameFilters: [qsTr("Plate archives (*.quorvex)")]
        onAccepted: dialogs.sliceHereChosen(file)
    }
    Platform.FileDialog {
        id: openPlate
        title: qsTr("Open a plate")
        nameFilters: [qsTr("Quorvex Studio plates (*.qvplate)")]
        onAccepted: dialogs.plateFileChosen(file)
    }
    Platform.FileDialog {
        id: savePlateDialog
        title: qsTr("Save the plate")
        fileMode: Platform.FileDialog.SaveFile
        defaultSuffix: "qvplate"
        nameFilters: [qsTr("Quorvex Studio plates (*.qvplate)")]
        onAccepted: dialogs.done(file)
    }
}
