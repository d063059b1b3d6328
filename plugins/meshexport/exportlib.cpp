#include "meshexport/exportlib.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJSValue>
#include <QMetaType>
#include <QQmlListReference>
#include <QScopeGuard>
#include <Qt3DCore/QComponent>
#include <Qt3DRender/QGeometryRenderer>
#include <QtEndian>
#include <QtQml>
#include <algorithm>

using Qt3DCore::QEntity;
using EntityList = QVector<Qt3DCore::QEntity*>;

namespace {

constexpr char kHeader[] = "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";
static_assert(sizeof(kHeader) == 81);

EntityList fromVariantList(const QVariantList& list) {
  EntityList out;
  for (const QVariant& item : list) {
    if (auto* entity = qobject_cast<QEntity*>(item.value<QObject*>())) out.append(entity);
  }
  return out;
}

// A QML list property (`property list<Entity>`, `childNodes`): the entities among its items.
EntityList fromListReference(const QQmlListReference& list) {
  EntityList out;
  if (!list.canCount() || !list.canAt()) return out;
  for (int i = 0; i < list.count(); ++i) {
    if (auto* entity = qobject_cast<QEntity*>(list.at(i))) out.append(entity);
  }
  return out;
}

// The control characters of a name: a NUL would end the path where the system reads it, so that
// "victim.json\0" names victim.json.
bool hasControlCharacter(const QString& name) {
  return std::any_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

}  // namespace

Exportlib::Exportlib(QObject* parent) : QObject(parent) {
  registerEntityListType();
}

Exportlib::~Exportlib() {
  clearExportables();
}

// Setters signal a change only. The exportables made for an export start uncanceled, so an export
// that resets exportCanceled from false to false has nothing to tell them.
void Exportlib::setStlExportInProgress(bool value) {
  if (stlExportInProgress_ == value) return;
  stlExportInProgress_ = value;
  emit stlExportInProgressChanged(stlExportInProgress_);
}

void Exportlib::setProgressbarVal(float value) {
  if (progressbarVal_ == value) return;
  progressbarVal_ = value;
  emit progressbarValChanged(progressbarVal_);
}

void Exportlib::setExportCanceled(bool value) {
  if (exportCanceled_ == value) return;
  exportCanceled_ = value;
  emit exportCanceledChanged(exportCanceled_);
}

void Exportlib::registerEntityListType() {
  static const bool registered = [] {
    qRegisterMetaType<EntityList>("QVector<Qt3DCore::QEntity*>");
    // A JavaScript array passed from QML arrives as a QJSValue; C++ callers may pass a variant list.
    QMetaType::registerConverter<QVariantList, EntityList>(fromVariantList);
    QMetaType::registerConverter<QJSValue, EntityList>(
        [](const QJSValue& js) { return fromVariantList(js.toVariant().toList()); });
    return true;
  }();
  Q_UNUSED(registered);
}

EntityList Exportlib::entityList(const QVariant& v, bool* readable) {
  registerEntityListType();
  if (readable) *readable = true;
  const int type = qMetaTypeId<EntityList>();
  if (v.userType() == type) return v.value<EntityList>();
  // A QML list property, a JavaScript value holding one entity, or one entity on its own.
  if (v.userType() == qMetaTypeId<QQmlListReference>())
    return fromListReference(v.value<QQmlListReference>());
  if (v.userType() == qMetaTypeId<QJSValue>()) {
    const QJSValue js = v.value<QJSValue>();
    if (!js.isArray() && js.isQObject()) return entityList(QVariant::fromValue(js.toQObject()), readable);
    if (!js.isArray() && js.isVariant()) return entityList(js.toVariant(), readable);
  }
  if (v.userType() == QMetaType::QObjectStar || (v.canConvert<QObject*>() && v.value<QObject*>())) {
    if (auto* entity = qobject_cast<QEntity*>(v.value<QObject*>())) return {entity};
    if (readable) *readable = false;
    return {};
  }
  QVariant converted = v;
  if (converted.canConvert(type) && converted.convert(type)) return converted.value<EntityList>();
  if (readable) *readable = false;
  return {};
}

QVector<Qt3DCore::QTransform*> Exportlib::getParentsTransforms(QEntity* entity) {
  QEntity* parent = entity ? entity->parentEntity() : nullptr;
  if (!parent) return {};
  QVector<Qt3DCore::QTransform*> list;
  for (Qt3DCore::QComponent* c : parent->components()) {
    if (auto* t = qobject_cast<Qt3DCore::QTransform*>(c)) list.append(t);
  }
  list += getParentsTransforms(parent);
  return list;
}

void Exportlib::clearExportables() {
  qDeleteAll(exportables);
  exportables.clear();
}

void Exportlib::updateExportables(QVector<Exportable*>& list, const EntityList& from) {
  qDeleteAll(list);
  list.clear();
  for (QEntity* entity : from) {
    if (!entity) continue;
    Qt3DRender::QGeometryRenderer* mesh = nullptr;
    Qt3DCore::QTransform* transform = nullptr;
    for (Qt3DCore::QComponent* c : entity->components()) {
      if (auto* r = qobject_cast<Qt3DRender::QGeometryRenderer*>(c)) {
        if (Exportable::isTriangleType(r->primitiveType())) mesh = r;
      } else if (auto* t = qobject_cast<Qt3DCore::QTransform*>(c)) {
        transform = t;
      }
    }
    if (mesh && !transform) {
      qWarning().noquote() << "Exportlib: an entity with a mesh but no transform is not exported:"
                           << entity->objectName();
    }
    if (!mesh || !transform) continue;
    auto* exportable = new Exportable(mesh);
    exportable->transforms.append(transform);
    exportable->transforms += getParentsTransforms(entity);
    connect(exportable, &Exportable::trianglesExportedChanged, this,
            &Exportlib::handleTrianglesExportedChanged);
    connect(this, &Exportlib::exportCanceledChanged, exportable, &Exportable::handleExportCanceledChanged);
    list.append(exportable);
  }
}

bool Exportlib::setExportFile(QFile& f, const QUrl& url, const QString& name) {
  unsetExportFile(f);
  // A folder that is not a local file URL has no path; the file would land in the root folder.
  const QString folder = url.toLocalFile();
  if (folder.isEmpty()) return false;
  QString path = folder + QLatin1Char('/') + name;
  if (!name.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive)) path += QLatin1String(".stl");
  f.setFileName(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void Exportlib::unsetExportFile(QFile& f) {
  if (f.isOpen()) f.close();
}

bool Exportlib::writeSTLheader(QFile& f) {
  return f.write(kHeader, 80) == 80 && f.flush();
}

bool Exportlib::writeSTLnumber(QFile& f, quint32 value) {
  const quint32 le = qToLittleEndian(value);
  return f.write(reinterpret_cast<const char*>(&le), 4) == 4 && f.flush();
}

bool Exportlib::exportStl(const QUrl& folder, const QString& exportName, const QVariant& v) {
  // Events are processed during an export; a call arriving through them must not replace the
  // exportables that are being written.
  if (busy_) {
    qWarning() << "Exportlib: an export is already running";
    return false;
  }
  busy_ = true;
  const auto done = qScopeGuard([this] { busy_ = false; });

  // The file name names a file inside the folder, never a path that leads elsewhere.
  if (exportName.isEmpty() || exportName.contains(QLatin1Char('/')) ||
      exportName.contains(QLatin1Char('\\')) || exportName == QLatin1String(".") ||
      exportName == QLatin1String("..")) {
    qWarning().noquote() << "Exportlib: the file name must not be empty nor contain a path:" << exportName;
    return false;
  }
  if (hasControlCharacter(exportName)) {
    qWarning().noquote() << "Exportlib: the file name must not contain control characters:"
                         << exportName.toUtf8().toPercentEncoding();
    return false;
  }

  count = 0;
  bool readable = true;
  entities = entityList(v, &readable);
  updateExportables(exportables, entities);
  setExportCanceled(false);
  // Everything the export reads from the scene is taken now, before the first events are processed:
  // the buffers' bytes (when the exportables were made) and the transforms' matrices.
  for (Exportable* e : exportables) e->takeMatrices();

  // A mesh that cannot be read is refused before the file is touched: a scene exported in part is
  // a print with parts missing.
  for (const Exportable* e : exportables) {
    const QString problem = e->checkBuffers();
    if (!problem.isEmpty()) {
      qWarning().noquote() << "Exportlib: a mesh cannot be exported:" << problem;
      return false;
    }
  }
  quint64 sum = 0;
  for (const Exportable* e : exportables) sum += e->triangleCount;
  // Entities were given (or something that is no list of entities) and yet nothing would be
  // written: the file would be a print of nothing. An empty list asks for nothing and gets an
  // empty file.
  if (sum == 0 && (!readable || !entities.isEmpty())) {
    qWarning().noquote() << "Exportlib: nothing to export:"
                         << (readable ? QStringLiteral(
                                            "none of the %1 entities holds a triangle mesh with a transform")
                                            .arg(entities.size())
                                      : QStringLiteral("the scene is not a list of entities (%1)")
                                            .arg(QString::fromLatin1(v.typeName())));
    return false;
  }
  if (sum > 0xFFFFFFFFu) {
    qWarning().noquote() << "Exportlib: the scene has" << sum << "triangles, more than an STL file can count";
    return false;
  }

  if (!folder.isLocalFile()) {
    qWarning().noquote() << "Exportlib: the folder is not a local folder:" << folder.toString();
    return false;
  }
  if (!setExportFile(file, folder, exportName)) {
    qWarning().noquote() << "Exportlib: cannot create" << file.fileName() << file.errorString();
    return false;
  }
  total = quint32(sum);
  if (!writeSTLheader(file) || !writeSTLnumber(file, total)) {
    qWarning().noquote() << "Exportlib: cannot write" << file.fileName() << file.errorString();
    unsetExportFile(file);
    return false;
  }

  setStlExportInProgress(true);
  for (Exportable* e : exportables) {
    if (!e->writeTrianglesToFile(file, period)) {
      setStlExportInProgress(false);
      if (e->writeFailed) {
        qWarning().noquote() << "Exportlib: cannot write" << file.fileName() << file.errorString();
        unsetExportFile(file);
      }
      return false;
    }
  }
  setStlExportInProgress(false);
  unsetExportFile(file);
  return true;
}

void Exportlib::handleTrianglesExportedChanged() {
  ++count;
  if (count % period == 0) {
    setProgressbarVal(float(double(count) / double(total) * 100.0));
    QCoreApplication::processEvents();
  }
}

void ExportLibrary::registerExportLibraryQML() {
  static const int typeId = [] {
    Exportlib::registerEntityListType();
    return qmlRegisterType<Exportlib>(uri, 1, 0, "Exportlib");
  }();
  Q_UNUSED(typeId);
}
