// The build plate in 3D: the plate at the printer's true size and the models on it.
import QtQuick 2.15
import QtQuick.Scene3D 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Extras 2.15
import Quorvex.Studio 1.0

Item {
    id: view

    property ListModel models
    property int selectedIndex: -1
    property real plateWidth: 134.4   // millimetres
    property real plateHeight: 84
    readonly property color modelColor: "#e8912e"
    readonly property color selectedColor: "#ffc061"

    signal picked(int index)
    signal moved(int index, real x, real y)
    signal moveStarted(int index)

    // Orbit camera around `target`; Z is up, as on the printer.
    property vector3d target: Qt.vector3d(0, 0, 10)
    property real yaw: -25
    property real pitch: 35
    property real distance: 260

    function frame() {
        distance = Math.max(plateWidth, plateHeight) * 1.7
        target = Qt.vector3d(0, 0, 10)
        yaw = -25
        pitch = 35
    }
    onPlateWidthChanged: frame()
    onPlateHeightChanged: frame()
    // Frames are drawn on demand; the first one is asked for once the view has its size.
    Timer {
        interval: 50
        running: view.width > 0 && view.height > 0
        onTriggered: view.distance = view.distance * 1.0001
    }

    // The mesh entities of the models, in list order: what is exported for slicing.
    function meshEntities() {
        var list = []
        for (var i = 0; i < instantiator.count; ++i) {
            var placed = instantiator.objectAt(i)
            if (placed) list.push(placed.mesh)
        }
        return list
    }
    function placedAt(i) { return instantiator.objectAt(i) }

    // The ray under the view position (x, y): {origin, direction} in plate coordinates.
    function ray(x, y) {
        var inverse = camera.projectionMatrix.times(camera.viewMatrix).inverted()
        var nx = 2 * x / width - 1, ny = 1 - 2 * y / height
        var a = inverse.times(Qt.vector4d(nx, ny, -1, 1)), b = inverse.times(Qt.vector4d(nx, ny, 1, 1))
        var p = Qt.vector3d(a.x / a.w, a.y / a.w, a.z / a.w), q = Qt.vector3d(b.x / b.w, b.y / b.w, b.z / b.w)
        return { origin: p, direction: q.minus(p) }
    }
    // The point of the plane z = height under the view position (x, y).
    function planePoint(x, y, height) {
        var r = ray(x, y)
        if (Math.abs(r.direction.z) < 1e-9) return null
        return r.origin.plus(r.direction.times((height - r.origin.z) / r.direction.z))
    }
    // The model under the view position (x, y): {index, point}, or null.
    function pick(x, y) {
        var r = ray(x, y), best = -1, index = -1
        for (var i = 0; i < instantiator.count; ++i) {
            var placed = instantiator.objectAt(i)
            if (!placed) continue
            var t = placed.geometry.hit(r.origin, r.direction, placed.matrix)
            if (t >= 0 && (best < 0 || t < best)) { best = t; index = i }
        }
        return index < 0 ? null : { index: index, point: r.origin.plus(r.direction.times(best)) }
    }

    // Left drag turns the view, or moves the model it started on; right or middle drag pans; the
    // wheel zooms. Picking is done here, on the models' own triangles.
    MouseArea {
        id: mouseArea
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        property point last
        property int dragIndex: -1
        property vector3d grabOffset
        property real grabHeight: 0
        onPressed: {
            last = Qt.point(mouse.x, mouse.y)
            dragIndex = -1
            var hit = view.pick(mouse.x, mouse.y)
            view.picked(hit ? hit.index : -1)
            if (!hit || mouse.button !== Qt.LeftButton) return
            var m = view.models.get(hit.index)
            dragIndex = hit.index
            grabHeight = hit.point.z
            grabOffset = Qt.vector3d(m.x - hit.point.x, m.y - hit.point.y, 0)
            view.moveStarted(hit.index)
        }
        onReleased: dragIndex = -1
        onPositionChanged: {
            var dx = mouse.x - last.x, dy = mouse.y - last.y
            last = Qt.point(mouse.x, mouse.y)
            if (dragIndex >= 0 && (mouse.buttons & Qt.LeftButton)) {
                var p = view.planePoint(mouse.x, mouse.y, grabHeight)
                if (p) view.moved(dragIndex, p.x + grabOffset.x, p.y + grabOffset.y)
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

            Entity {
                components: [
                    DirectionalLight { worldDirection: Qt.vector3d(-0.35, 0.5, -1); intensity: 0.85 }
                ]
            }
            Entity {
                components: [
                    DirectionalLight { worldDirection: Qt.vector3d(0.6, -0.3, -0.4); intensity: 0.35 }
                ]
            }

            // The plate: the printer's display area, and a light rim around it.
            Entity {
                components: [
                    CuboidMesh { xExtent: view.plateWidth; yExtent: view.plateHeight; zExtent: 1 },
                    Transform { translation: Qt.vector3d(0, 0, -0.5) },
                    PhongMaterial { diffuse: "#5c6670"; ambient: "#30363d"; specular: "#101010" }
                ]
            }
            NodeInstantiator {
                model: [[0, 1], [0, -1], [1, 0], [-1, 0]]
                delegate: Entity {
                    readonly property bool alongX: modelData[0] === 0
                    components: [
                        CuboidMesh {
                            xExtent: alongX ? view.plateWidth + 2 : 1
                            yExtent: alongX ? 1 : view.plateHeight + 2
                            zExtent: 1.2
                        },
                        Transform {
                            translation: Qt.vector3d(modelData[0] * (view.plateWidth + 1) / 2,
                                                     modelData[1] * (view.plateHeight + 1) / 2, -0.4)
                        },
                        PhongMaterial { diffuse: "#c8d0d8"; ambient: "#60666c" }
                    ]
                }
            }

            // One placed model per entry of `models`: the outer entity places it (x, y, z of its
            // centre, rotations, scale); the inner one holds the mesh, moved so that the centre of
            // its bounds is the origin.
            NodeInstantiator {
                id: instantiator
                model: view.models
                delegate: Entity {
                    id: placed
                    property alias mesh: meshEntity
                    property alias geometry: geometry
                    readonly property matrix4x4 matrix: placement.matrix.times(centring.matrix)
                    readonly property bool selected: index === view.selectedIndex
                    components: [
                        Transform {
                            id: placement
                            translation: Qt.vector3d(model.x, model.y, model.z)
                            rotationX: model.rotationX
                            rotationY: model.rotationY
                            rotationZ: model.rotationZ
                            scale: model.scale
                        }
                    ]
                    Entity {
                        id: meshEntity
                        objectName: "model:" + model.name
                        ModelGeometry {
                            id: geometry
                            source: model.source
                            onStatusChanged: view.models.setProperty(index, "status", status)
                        }
                        GeometryRenderer {
                            id: renderer
                            geometry: geometry
                            primitiveType: GeometryRenderer.Triangles
                        }
                        Transform {
                            id: centring
                            translation: geometry.minExtent.plus(geometry.maxExtent).times(-0.5)
                        }
                        PhongMaterial {
                            id: material
                            diffuse: placed.selected ? view.selectedColor : view.modelColor
                            ambient: Qt.darker(diffuse, 3.2)
                            specular: "#303030"
                            shininess: 25
                        }
                        components: geometry.status === ModelGeometry.Ready
                                    ? [renderer, centring, material] : [centring]
                    }
                }
            }
        }
    }
}
