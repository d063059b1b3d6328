// Loaded with only QML2_IMPORT_PATH pointing at <build>/qml.
import QtQml 2.15
import Quorvex.SliceBridge 1.0
import Quorvex.MeshExport 1.0

QtObject {
    id: root

    property Netlib netlib: Netlib {}
    property Exportlib exporter: Exportlib {}
    property bool slicing: netlib.slicingInProgress
    property real progress: exporter.progressbarVal

    // entityA and entityB come from the context.
    function exportScene(folder) {
        return exporter.exportStl(folder, "part.stl", [entityA, entityB])
    }

    function sliceMismatched(folder) {
        return netlib.mutliItemSlice(folder, ["a.stl", "b.stl"], "127.0.0.7", "8080", ["1"], "plate")
    }
}
