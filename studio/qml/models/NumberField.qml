// A number of the selected model's placement: applied on Enter or when the field loses the
// keyboard; then the keyboard goes back to the plate (arrow keys move the model again, Ctrl+Z
// undoes the change). A value the plate refuses is said and the field shows the value kept.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

TextField {
    id: field
    property var plate
    property string key
    property real factor: 1  // what is shown is the value times this (the scale in per cent)
    property int decimals: 1
    property var current: null  // the model's record
    signal said(string text)

    Layout.fillWidth: true
    selectByMouse: true
    validator: DoubleValidator { notation: DoubleValidator.StandardNotation }
    text: current && current[key] !== undefined ? Number(current[key] * factor).toFixed(decimals) : ""
    onEditingFinished: {
        var v = Number(text.replace(",", "."))
        if (current && !isNaN(v)) {
            var change = {}
            change[key] = v / factor
            if (!plate.setPlacement(plate.selected, change)) field.said(plate.lastMessage())
        }
        text = Qt.binding(function () {
            return current && current[key] !== undefined ? Number(current[key] * factor).toFixed(decimals) : ""
        })
        if (activeFocus) leave()
    }
    Keys.onEscapePressed: { editingFinished(); leave() }
    // The keyboard goes back to the window (the field keeps no focus in its scope to take it back).
    function leave() {
        focus = false
        if (ApplicationWindow.window) ApplicationWindow.window.contentItem.forceActiveFocus()
    }
}
