// A number of the plate's slicing settings: applied on Enter or when the field loses the keyboard,
// then the keyboard goes back to the plate. A value the plate refuses is said and the field shows
// the value kept.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

TextField {
    id: field
    property var plate
    property string key
    property int decimals: 1
    signal said(string text)

    function shown() { return plate.settings[key] !== undefined ? Number(plate.settings[key]).toFixed(decimals) : "" }
    Layout.fillWidth: true
    selectByMouse: true
    validator: DoubleValidator { notation: DoubleValidator.StandardNotation; bottom: 0 }
    text: shown()
    onEditingFinished: {
        var v = Number(text.replace(",", "."))
        if (!isNaN(v) && v !== Number(plate.settings[key]) && !plate.setSetting(key, v)) field.said(plate.lastMessage())
        text = Qt.binding(shown)
        if (activeFocus) leave()
    }
    Keys.onEscapePressed: { text = Qt.binding(shown); leave() }
    function leave() {
        focus = false
        if (ApplicationWindow.window) ApplicationWindow.window.contentItem.forceActiveFocus()
    }
}
