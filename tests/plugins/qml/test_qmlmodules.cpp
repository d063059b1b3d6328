// The two plug-ins as QML modules: `import Quorvex.SliceBridge 1.0` and `import Quorvex.MeshExport 1.0`
// in a plain QML engine, found through QML2_IMPORT_PATH only.
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QCuboidMesh>
#include <QtTest>
#include <memory>

namespace {

// Loads the two QML modules in a real engine and drives them from C++ through the meta-object
// system alone. One test hands C++ entities to a scene file through context properties, then calls
// its functions to export and to attempt a slice. The other builds the inline scene once per data
// row and exports its cuboids in the form that the row names. Both judge an export by the returned
// value and by the size of the STL file in a temporary folder, which gives away the triangle
// count.
Qt3DCore::QEntity* cuboid(Qt3DCore::QEntity* parent, float x) {
  auto* entity = new Qt3DCore::QEntity(parent);
  // The entity is the mesh's QObject parent, so deleting the scene frees the entities with their
  // components.
  entity->addComponent(new Qt3DExtras::QCuboidMesh(entity));
  auto* transform = new Qt3DCore::QTransform(entity);
  transform->setTranslation({x, 0, 0});
  entity->addComponent(transform);
  return entity;
}

// A scene as a QML application holds it: two cuboids (12 triangles each) and the forms in which
// it may pass them to the export.
const char* kFormsQml = R"(
import QtQml 2.15
import Qt3D.Core 2.15
import Qt3D.Extras 2.15
import Quorvex.MeshExport 1.0

Entity {
    id: root
    property Exportlib exporter: Exportlib {}
    property list<Entity> parts: [
        Entity { id: a; components: [CuboidMesh {}, Transform {}] },
        Entity { id: b; components: [CuboidMesh {}, Transform { translation: Qt.vector3d(5, 0, 0) }] }
    ]
    property var held: [a, b]
    Entity {
        id: group
        Entity { components: [CuboidMesh {}, Transform {}] }
        Entity { components: [CuboidMesh {}, Transform { translation: Qt.vector3d(5, 0, 0) }] }
    }

    function exportAs(form, folder) {
        switch (form) {
        case "list property": return exporter.exportStl(folder, form, parts)
        case "childNodes": return exporter.exportStl(folder, form, group.childNodes)
        case "one entity": return exporter.exportStl(folder, form, a)
        case "array": return exporter.exportStl(folder, form, [a, b])
        case "array in a var property": return exporter.exportStl(folder, form, held)
        case "a component": return exporter.exportStl(folder, form, a.components[0])
        }
        return undefined
    }
}
)";

}  // namespace

class TestQmlModules : public QObject {
  Q_OBJECT

 private slots:
  void importBothModules() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("QML2_IMPORT_PATH"),
             "run through CTest, which sets QML2_IMPORT_PATH");
    // Declared before the engine so that it is destroyed after it: context properties hold plain
    // pointers and do not keep the entities alive.
    Qt3DCore::QEntity scene;
    QTemporaryDir dir;
    QQmlEngine engine;
    // Both names must be set before create(), which evaluates the scene's bindings.
    engine.rootContext()->setContextProperty("entityA", cuboid(&scene, 0));
    engine.rootContext()->setContextProperty("entityB", cuboid(&scene, 5));
    QQmlComponent component(&engine, QUrl::fromLocalFile(QV_TEST_DATA_DIR "/plugins/scene.qml"));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));

    QObject* netlib = root->property("netlib").value<QObject*>();
    QObject* exporter = root->property("exporter").value<QObject*>();
    // inherits() compares class names as text, so the test needs no header of either plug-in.
    QVERIFY(netlib && netlib->inherits("Netlib"));
    QVERIFY(exporter && exporter->inherits("Exportlib"));
    QCOMPARE(root->property("slicing").toBool(), false);

    // A JavaScript array of entities reaches the export as those entities: two cuboids, 24 triangles.
    QVariant exported;
    // Functions written in QML take and return QVariant here, and invokeMethod gives false when
    // name or arguments match none.
    QVERIFY(QMetaObject::invokeMethod(root.get(), "exportScene", Q_RETURN_ARG(QVariant, exported),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(dir.path()))));
    QCOMPARE(exported.toBool(), true);
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle: 84 + 24 * 50 =
    // 1284.
    QCOMPARE(QFileInfo(dir.filePath("part.stl")).size(), 84 + 24 * 50);

    // JavaScript arrays of texts reach the list parameters.
    QVariant sliced;
    QVERIFY(QMetaObject::invokeMethod(root.get(), "sliceMismatched", Q_RETURN_ARG(QVariant, sliced),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(dir.path()))));
    QCOMPARE(sliced.toBool(), false);
    QCOMPARE(root->property("slicing").toBool(), false);
  }

  // Every form a QML scene passes its entities in reaches the export as those entities; a value
  // holding no entity fails instead of writing an empty file.
  void exportForms_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("triangles");  // -1: refused
    // The form text serves three times: as row name, as case label in exportAs and as stem of the
    // file name, so all spellings must agree.
    QTest::newRow("list property") << "list property" << 24;
    QTest::newRow("childNodes") << "childNodes" << 24;
    QTest::newRow("one entity") << "one entity" << 12;
    QTest::newRow("array") << "array" << 24;
    QTest::newRow("array in a var property") << "array in a var property" << 24;
    QTest::newRow("a component") << "a component" << -1;
  }

  void exportForms() {
    QFETCH(QString, form);
    QFETCH(int, triangles);
    QTemporaryDir dir;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kFormsQml, QUrl("qrc:/forms.qml"));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QVariant exported;
    QVERIFY(QMetaObject::invokeMethod(root.get(), "exportAs", Q_RETURN_ARG(QVariant, exported),
                                      Q_ARG(QVariant, form),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(dir.path()))));
    // A form without a case label returns undefined, which toBool() also reads as false.
    QCOMPARE(exported.toBool(), triangles >= 0);
    const QFileInfo file(dir.filePath(form + ".stl"));
    if (triangles < 0) {
      // Each row has its own temporary folder, so no file of an earlier row can be found here.
      QVERIFY(!file.exists());
      return;
    }
    // One cuboid gives 84 + 12 * 50 = 684 bytes, two give 1284.
    QCOMPARE(file.size(), 84 + triangles * 50);
  }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestQmlModules)
#include "test_qmlmodules.moc"
