// The supports in the 3D view: the structure the slicer will add under the models, and a marker at
// each support point (the user's or those found).
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Extras 2.15
import Quorvex.Studio 1.0

Entity {
    id: supports
    property var plan: null
    readonly property bool shown: plan !== null && plan.active
    readonly property color supportColor: "#8fb3d9"
    readonly property color pointColor: "#e05a4f"

    Entity {
        id: structure
        objectName: "supportMesh"
        ModelGeometry { id: geometry; mesh: supports.plan ? supports.plan.mesh : undefined }
        GeometryRenderer { id: renderer; geometry: geometry; primitiveType: GeometryRenderer.Triangles }
        PhongMaterial {
            id: material
            diffuse: supports.supportColor
            ambient: Qt.darker(diffuse, 3.2)
            specular: "#202020"
            shininess: 20
        }
        components: supports.shown && geometry.status === ModelGeometry.Ready ? [renderer, material] : []
    }

    SphereMesh { id: marker; radius: 0.35; rings: 6; slices: 10 }
    PhongMaterial { id: markerMaterial; diffuse: supports.pointColor; ambient: Qt.darker(diffuse, 2.5) }
    NodeInstantiator {
        model: supports.shown ? supports.plan.points : []
        delegate: Entity {
            Transform { id: at; translation: modelData }
            components: [marker, markerMaterial, at]
        }
    }
}
