// The plate at the printer's display size, a grid of 10 mm on it (the lines through the middle
// brighter) and a light rim around it.
import QtQuick 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import Qt3D.Extras 2.15

Entity {
    id: grid
    property real plateWidth: 134.4
    property real plateHeight: 84
    readonly property real step: 10

    // Offsets of the lines from the middle, both ways.
    function lines(half) {
        var list = []
        for (var k = -Math.floor(half / step); k <= Math.floor(half / step); ++k) list.push(k * step)
        return list
    }

    Entity {
        components: [
            CuboidMesh { xExtent: grid.plateWidth; yExtent: grid.plateHeight; zExtent: 1 },
            Transform { translation: Qt.vector3d(0, 0, -0.5) },
            PhongMaterial { diffuse: "#5c6670"; ambient: "#30363d"; specular: "#101010" }
        ]
    }
    NodeInstantiator {
        model: grid.lines(grid.plateWidth / 2 - 0.01)
        delegate: Entity {
            components: [
                CuboidMesh { xExtent: modelData === 0 ? 0.35 : 0.18; yExtent: grid.plateHeight; zExtent: 0.04 },
                Transform { translation: Qt.vector3d(modelData, 0, 0.02) },
                PhongMaterial { diffuse: modelData === 0 ? "#9aa6b2" : "#76818c"; ambient: "#3c434a" }
            ]
        }
    }
    NodeInstantiator {
        model: grid.lines(grid.plateHeight / 2 - 0.01)
        delegate: Entity {
            components: [
                CuboidMesh { xExtent: grid.plateWidth; yExtent: modelData === 0 ? 0.35 : 0.18; zExtent: 0.04 },
                Transform { translation: Qt.vector3d(0, modelData, 0.02) },
                PhongMaterial { diffuse: modelData === 0 ? "#9aa6b2" : "#76818c"; ambient: "#3c434a" }
            ]
        }
    }
    NodeInstantiator {
        model: [[0, 1], [0, -1], [1, 0], [-1, 0]]
        delegate: Entity {
            readonly property bool alongX: modelData[0] === 0
            components: [
                CuboidMesh {
                    xExtent: alongX ? grid.plateWidth + 2 : 1
                    yExtent: alongX ? 1 : grid.plateHeight + 2
                    zExtent: 1.2
                },
                Transform {
                    translation: Qt.vector3d(modelData[0] * (grid.plateWidth + 1) / 2,
                                             modelData[1] * (grid.plateHeight + 1) / 2, -0.4)
                },
                PhongMaterial { diffuse: "#c8d0d8"; ambient: "#60666c" }
            ]
        }
    }
}
