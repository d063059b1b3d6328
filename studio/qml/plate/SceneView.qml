// The build plate in 3D: the plate at the printer's true size with a grid, the models on it, and
// the handles that move and turn the selected one. Left drag turns the view, moves the model it
// starts on or works a handle; right or middle drag pans; the wheel zooms.
import QtQuick 2.15
import QtQuick.Scene3D 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Extras 2.15
import Quorvex.Studio 1.0
import "../supports"

Item {
    id: view

    property var plate
    property bool busy: false
    readonly property color modelColor: "#e8912e"
    readonly property color selectedColor: "#ffc061"
    // The next click on a model lays the face under it flat on the plate.
    property bool layingFlat: false
    // The supports shown under the models (a SupportPlan); while editingPoints, a click under a model
    // adds a support point there and a click on one takes it away.
    property var supportPlan: null
    property bool editingPoints: false
    readonly property real plateLevel: supportPlan && supportPlan.active ? -supportPlan.lift : 0
    signal said(string text)

    // Orbit camera around `target`; Z is up, as on the printer.
    property vector3d target: Qt.vector3d(0, 0, 10)
    property real yaw: -25
    property real pitch: 35
    property real distance: 260

    function resetView() {
        distance = Math.max(plate.plateWidth, plate.plateHeight) * 1.7
        target = Qt.vector3d(0, 0, 10)
        yaw = -25
        pitch = 35
    }
    function topView() {
        distance = Math.max(plate.plateWidth, plate.plateHeight) * 1.6
        target = Qt.vector3d(0, 0, 0)
        yaw = 0
        pitch = 89
    }
    function cancelLayFlat() { layingFlat = false; editingPoints = false }
    Connections {
        target: plate
        function onPlateChanged() { view.resetView() }
    }
    // Frames are drawn on demand; the first one is asked for once the view has its size.
    Timer {
        interval: 50
        running: view.width > 0 && view.height > 0
        onTriggered: view.distance = view.distance * 1.0001
    }

    // The mesh entities of the models, in row order: what is exported for slicing.
    function meshEntities() {
        var list = []
        for (var i = 0; i < instantiator.count; ++i) {
            var placed = instantiator.objectAt(i)
            if (placed) list.push(placed.mesh)
        }
        return list
    }
    function meshEntitiesEach() { return meshEntities() }
    function placedAt(i) { return instantiator.objectAt(i) }

    // The ray under the view position (x, y): {origin, direction} in plate coordinates.
    function ray(x, y) {
        var inverse = camera.projectionMatrix.times(camera.viewMatrix).inverted()
        var nx = 2 * x / width - 1, ny = 1 - 2 * y / height
        var a = inverse.times(Qt.vector4d(nx, ny, -1, 1)), b = inverse.times(Qt.vector4d(nx, ny, 1, 1))
        var p = Qt.vector3d(a.x / a.w, a.y / a.w, a.z / a.w), q = Qt.vector3d(b.x / b.w, b.y / b.w, b.z / b.w)
        return { origin: p, direction: q.minus(p) }
    }
    // Where a point of the plate's space shows in the view (for the handles' tests and tips).
    function screenPoint(p) {
        var v = camera.projectionMatrix.times(camera.viewMatrix).times(Qt.vector4d(p.x, p.y, p.z, 1))
        return Qt.point((v.x / v.w + 1) * width / 2, (1 - v.y / v.w) * height / 2)
    }
    property alias handles: handles
    // The point of the plane z = height under the view position (x, y).
    function planePoint(x, y, height) {
        var r = ray(x, y)
        if (Math.abs(r.direction.z) < 1e-9) return null
        var t = (height - r.origin.z) / r.direction.z
        return t < 0 ? null : r.origin.plus(r.direction.times(t))
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        cursorShape: view.layingFlat ? Qt.PointingHandCursor : view.editingPoints ? Qt.CrossCursor : Qt.ArrowCursor
        property point last
        property bool pointClick: false  // a press while editing points that has not moved yet
        property string dragging: ""  // "model", "x", "y", "turn", or "" for the view
        property var start: null      // the selected model's record when the drag began
        property vector3d pressPoint
        property real grabHeight: 0
        onPressed: {
            last = Qt.point(mouse.x, mouse.y)
            dragging = ""
            pointClick = false
            if (mouse.button !== Qt.LeftButton || view.busy) return
            var r = view.ray(mouse.x, mouse.y)
            if (view.editingPoints && view.supportPlan) {
                pointClick = true  // a click, unless the view is turned
                return
            }
            if (view.layingFlat) {
                var target = view.plate.pick(r.origin, r.direction)
                if (target.row !== undefined) {
                    view.plate.selected = target.row
                    if (!view.plate.layFlat(target.row, r.origin, r.direction)) view.said(view.plate.lastMessage())
                }
                view.layingFlat = false
                return
            }
            var handle = handles.at(view.planePoint(mouse.x, mouse.y, handles.level), view.distance)
            if (handle !== "") {
                dragging = handle
                pressPoint = view.planePoint(mouse.x, mouse.y, handles.level)
            } else {
                var hit = view.plate.pick(r.origin, r.direction)
                view.plate.selected = hit.row !== undefined ? hit.row : -1
                if (hit.row === undefined) return
                dragging = "model"
                grabHeight = hit.point.z
                pressPoint = hit.point
            }
            start = view.plate.entry(view.plate.selected)
            view.plate.beginDrag()
        }
        onReleased: {
            if (dragging !== "") view.plate.endDrag()
            dragging = ""
            if (pointClick && mouse.button === Qt.LeftButton) {
                var r = view.ray(mouse.x, mouse.y)
                if (!view.supportPlan.toggleAt(r.origin, r.direction)) view.said(view.supportPlan.lastMessage())
            }
            pointClick = false
        }
        onCanceled: {
            if (dragging !== "") view.plate.endDrag()
            dragging = ""
        }
        onPositionChanged: {
            var dx = mouse.x - last.x, dy = mouse.y - last.y
            last = Qt.point(mouse.x, mouse.y)
            if (dx * dx + dy * dy > 0) pointClick = false
            if (dragging !== "" && (mouse.buttons & Qt.LeftButton)) {
                var p = view.planePoint(mouse.x, mouse.y, dragging === "model" ? grabHeight : handles.level)
                if (!p) return
                var row = view.plate.selected
                if (dragging === "model") view.plate.setPlacement(row, { x: start.x + p.x - pressPoint.x, y: start.y + p.y - pressPoint.y })
                else if (dragging === "x") view.plate.setPlacement(row, { x: start.x + p.x - pressPoint.x })
                else if (dragging === "y") view.plate.setPlacement(row, { y: start.y + p.y - pressPoint.y })
                else if (dragging === "turn") {
                    var a0 = Math.atan2(pressPoint.y - handles.centre.y, pressPoint.x - handles.centre.x)
                    var a1 = Math.atan2(p.y - handles.centre.y, p.x - handles.centre.x)
                    var turn = start.rotationZ + (a1 - a0) * 180 / Math.PI
                    view.plate.setPlacement(row, { rotationZ: Math.round(turn * 10) / 10 })
                }
            } else if (mouse.buttons & Qt.LeftButton) {
                view.yaw -= dx * 0.4
                view.pitch = Math.max(-5, Math.min(89, view.pitch + dy * 0.3))
            } else if (mouse.buttons & (Qt.RightButton | Qt.MiddleButton)) {
                var y = view.yaw * Math.PI / 180, k = view.distance * 0.0016
                var right = Qt.vector3d(Math.cos(y), Math.sin(y), 0)
                var ahead = Qt.vector3d(-Math.sin(y), Math.cos(y), 0)
                view.target = view.target.minus(right.times(dx * k)).plus(ahead.times(dy * k))
            }
        }
        onWheel: view.distance = Math.max(15, Math.min(4000, view.distance * Math.pow(0.9985, wheel.angleDelta.y)))
    }

    Scene3D {
        id: scene3d
        objectName: "scene3d"
        anchors.fill: parent
        cameraAspectRatioMode: Scene3D.AutomaticAspectRatio

        Entity {
            id: root

            Camera {
                id: camera
                projectionType: CameraLens.PerspectiveProjection
                fieldOfView: 40
                nearPlane: 1
                farPlane: 10000
                upVector: Qt.vector3d(0, 0, 1)
                viewCenter: view.target
                position: {
                    var y = view.yaw * Math.PI / 180, p = view.pitch * Math.PI / 180
                    return view.target.plus(Qt.vector3d(Math.cos(p) * Math.sin(y), -Math.cos(p) * Math.cos(y),
                                                        Math.sin(p)).times(view.distance))
                }
            }

            components: [
                RenderSettings {
                    // Frames are drawn when something changes, not continuously.
                    renderPolicy: RenderSettings.OnDemand
                    activeFrameGraph: ForwardRenderer {
                        camera: camera
                        clearColor: "#2b3038"
                    }
                }
            ]

            Entity { components: [DirectionalLight { worldDirection: Qt.vector3d(-0.35, 0.5, -1); intensity: 0.85 }] }
            Entity { components: [DirectionalLight { worldDirection: Qt.vector3d(0.6, -0.3, -0.4); intensity: 0.35 }] }

            // The plate lies below the models by the height their supports raise them.
            Entity {
                components: [Transform { translation: Qt.vector3d(0, 0, view.plateLevel) }]
                PlateGrid { plateWidth: view.plate.plateWidth; plateHeight: view.plate.plateHeight }
            }
            SupportView { plan: view.supportPlan }

            // One entity per model: the outer one places it (the plate model's matrix), the inner one
            // holds the mesh with a transform of its own (the export takes entities with both).
            NodeInstantiator {
                id: instantiator
                model: view.plate
                delegate: Entity {
                    id: placed
                    property alias mesh: meshEntity
                    property alias geometry: geometry
                    readonly property bool selected: index === view.plate.selected
                    components: [Transform { matrix: model.matrix }]
                    Entity {
                        id: meshEntity
                        objectName: "model:" + model.name
                        ModelGeometry { id: geometry; mesh: model.mesh }
                        GeometryRenderer { id: renderer; geometry: geometry; primitiveType: GeometryRenderer.Triangles }
                        Transform { id: own }
                        PhongMaterial {
                            id: material
                            diffuse: placed.selected ? view.selectedColor : view.modelColor
                            ambient: Qt.darker(diffuse, 3.2)
                            specular: "#303030"
                            shininess: 25
                        }
                        components: geometry.status === ModelGeometry.Ready ? [renderer, own, material] : [own]
                    }
                }
            }

            Handles {
                id: handles
                plate: view.plate
                active: !view.busy && !view.layingFlat
            }
        }
    }
}
