// Handles of the selected model in the 3D view: a ring at its foot turns it about Z, the red and
// green arrows move it along X and Y. The view asks `at` which handle lies under the pointer.
import QtQuick 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Extras 2.15

Entity {
    id: handles
    property var plate
    property bool active: true
    readonly property real level: 0.6  // height of the handles above the plate
    property vector3d centre: Qt.vector3d(0, 0, 0)
    property real ring: 10    // radius of the turning ring
    readonly property real arrow: 14  // length of an arrow, beyond the ring
    readonly property bool shown: active && bounds.min !== undefined
    property var bounds: ({})

    function refresh() {
        bounds = plate.selected >= 0 ? plate.bounds(plate.selected) : ({})
        if (bounds.min === undefined) return
        centre = Qt.vector3d((bounds.min.x + bounds.max.x) / 2, (bounds.min.y + bounds.max.y) / 2, level)
        ring = Math.max(bounds.max.x - bounds.min.x, bounds.max.y - bounds.min.y) / 2 + 4
    }
    Connections {
        target: plate
        function onSelectedChanged() { handles.refresh() }
        function onModelsChanged() { handles.refresh() }
        function onDataChanged() { handles.refresh() }
    }

    // "turn", "x", "y" or "" for the point of the handles' plane under the pointer; `distance` is the
    // camera's, so that a handle is as easy to hit from near as from far.
    function at(p, distance) {
        if (!shown || !p) return ""
        var tolerance = Math.max(1.2, distance * 0.012)
        var dx = p.x - centre.x, dy = p.y - centre.y
        if (Math.abs(Math.sqrt(dx * dx + dy * dy) - ring) < tolerance) return "turn"
        if (Math.abs(dy) < tolerance && dx > ring && dx < ring + arrow + tolerance) return "x"
        if (Math.abs(dx) < tolerance && dy > ring && dy < ring + arrow + tolerance) return "y"
        return ""
    }

    enabled: shown
    Entity {
        components: [
            TorusMesh { radius: handles.ring; minorRadius: 0.45; rings: 96; slices: 12 },
            Transform { translation: handles.centre },
            PhongMaterial { diffuse: "#5aa9e6"; ambient: "#25506f" }
        ]
    }
    Entity {
        components: [
            CylinderMesh { radius: 0.45; length: handles.arrow },
            Transform {
                translation: handles.centre.plus(Qt.vector3d(handles.ring + handles.arrow / 2, 0, 0))
                rotationZ: -90
            },
            PhongMaterial { diffuse: "#e35d5d"; ambient: "#6a2a2a" }
        ]
    }
    Entity {
        components: [
            ConeMesh { bottomRadius: 1.4; topRadius: 0; length: 3.5 },
            Transform {
                translation: handles.centre.plus(Qt.vector3d(handles.ring + handles.arrow + 1.5, 0, 0))
                rotationZ: -90
            },
            PhongMaterial { diffuse: "#e35d5d"; ambient: "#6a2a2a" }
        ]
    }
    Entity {
        components: [
            CylinderMesh { radius: 0.45; length: handles.arrow },
            Transform { translation: handles.centre.plus(Qt.vector3d(0, handles.ring + handles.arrow / 2, 0)) },
            PhongMaterial { diffuse: "#6cc36c"; ambient: "#2b5a2b" }
        ]
    }
    Entity {
        components: [
            ConeMesh { bottomRadius: 1.4; topRadius: 0; length: 3.5 },
            Transform { translation: handles.centre.plus(Qt.vector3d(0, handles.ring + handles.arrow + 1.5, 0)) },
            PhongMaterial { diffuse: "#6cc36c"; ambient: "#2b5a2b" }
        ]
    }
}
