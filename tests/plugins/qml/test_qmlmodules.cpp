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

Qt3DCore::QEntity* cuboid(Qt3DCore::QEntity* parent, float x) {
  auto* entity = new Qt3DCore::QEntity(parent);
  entity->addComponent(new Qt3DExtras::QCuboidMesh(entity));
  auto* transform = new Qt3DCore::QTransform(entity);
  transform->setTranslation({x, 0, 0});
  entity->addComponent(transform);
  return entity;
}

}  // namespace

class TestQmlModules : public QObject {
  Q_OBJECT

 private slots:
  void importBothModules() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("QML2_IMPORT_PATH"),
             "run through CTest, which sets QML2_IMPORT_PATH");
    Qt3DCore::QEntity scene;
    QTemporaryDir dir;
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("entityA", cuboid(&scene, 0));
    engine.rootContext()->setContextProperty("entityB", cuboid(&scene, 5));
    QQmlComponent component(&engine, QUrl::fromLocalFile(QV_TEST_DATA_DIR "/plugins/scene.qml"));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));

    QObject* netlib = root->property("netlib").value<QObject*>();
    QObject* exporter = root->property("exporter").value<QObject*>();
    QVERIFY(netlib && netlib->inherits("Netlib"));
    QVERIFY(exporter && exporter->inherits("Exportlib"));
    QCOMPARE(root->property("slicing").toBool(), false);

    // A JavaScript array of entities reaches the export as those entities: two cuboids, 24 triangles.
    QVariant exported;
    QVERIFY(QMetaObject::invokeMethod(root.get(), "exportScene", Q_RETURN_ARG(QVariant, exported),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(dir.path()))));
    QCOMPARE(exported.toBool(), true);
    QCOMPARE(QFileInfo(dir.filePath("part.stl")).size(), 84 + 24 * 50);

    // JavaScript arrays of texts reach the list parameters.
    QVariant sliced;
    QVERIFY(QMetaObject::invokeMethod(root.get(), "sliceMismatched", Q_RETURN_ARG(QVariant, sliced),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(dir.path()))));
    QCOMPARE(sliced.toBool(), false);
    QCOMPARE(root->property("slicing").toBool(), false);
  }
};

QTEST_GUILESS_MAIN(TestQmlModules)
#include "test_qmlmodules.moc"
