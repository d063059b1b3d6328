// A frame around a box of layer pixels ({x, y, width, height}), drawn at the viewer's zoom a few
// screen pixels outside it.
import QtQuick 2.15

Rectangle {
    property var box
    property real zoom: 1
    property int margin: 3
    property color frameColor: "#ff5252"
    x: box.x * zoom - margin
    y: box.y * zoom - margin
    width: box.width * zoom + 2 * margin
    height: box.height * zoom + 2 * margin
    color: "transparent"
    border.color: frameColor
    border.width: 2
}
