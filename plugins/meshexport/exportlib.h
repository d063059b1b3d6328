// Exportlib: the QML object that writes the triangle meshes of a Qt 3D scene, with all their
// transforms applied, into one binary STL file, with progress and cancel.
#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVector>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>

#include "meshexport/exportable.h"

class Exportlib : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool stlExportInProgress READ stlExportInProgress WRITE setStlExportInProgress NOTIFY
                 stlExportInProgressChanged)
  Q_PROPERTY(float progressbarVal READ progressbarVal WRITE setProgressbarVal NOTIFY progressbarValChanged)
  Q_PROPERTY(bool exportCanceled READ exportCanceled WRITE setExportCanceled NOTIFY exportCanceledChanged)

 public:
  enum ExportStlCallStatus {
    ExportStlCallStatus_OnlyCalculateTriangleCount = 0,
    ExportStlCallStatus_ExtractMeshData = 1,
  };
  Q_ENUM(ExportStlCallStatus)

  explicit Exportlib(QObject* parent = nullptr);
  ~Exportlib() override;

  bool stlExportInProgress() const { return stlExportInProgress_; }
  float progressbarVal() const { return progressbarVal_; }
  bool exportCanceled() const { return exportCanceled_; }
  // Setters store the value and emit the change signal when the value changed.
  void setStlExportInProgress(bool value);
  void setProgressbarVal(float value);
  void setExportCanceled(bool value);

  // Writes every entity of `v` that has a triangle mesh (a list, strip or fan of triangles, with or
  // without indices) and a transform into <folder>/<exportName> (".stl" appended unless the name
  // ends so). `v` holds the entities as QVector<QEntity*> or as a QML caller passes them (see
  // entityList). Returns false when canceled, when the file cannot be opened or written, when a
  // mesh cannot be read (no positions, value types it cannot hold, reads outside its buffers), when
  // entities were given but no triangle would be written, while another export is running, or when
  // exportName is empty, holds a control character or a path ("/", "\\", "." or "..") that could
  // lead out of the folder.
  // Entities deleted while the export processes events do not matter: their matrices and buffer
  // bytes are taken before the first event.
  Q_INVOKABLE bool exportStl(const QUrl& folder, const QString& exportName, const QVariant& v);

  // Registers QVector<Qt3DCore::QEntity*> with the meta-type system, with the conversions from the
  // lists that callers pass (JavaScript arrays from QML, variant lists). Runs once.
  static void registerEntityListType();
  // The entity list held by or convertible from `v`: a list of entities, a JavaScript array, a QML
  // list property (`property list<Entity>`, `childNodes`) or a single entity. Empty when there is
  // none; *readable then tells an empty list (true) from a value that holds no list (false).
  static QVector<Qt3DCore::QEntity*> entityList(const QVariant& v, bool* readable = nullptr);

  static QVector<Qt3DCore::QTransform*> getParentsTransforms(Qt3DCore::QEntity* entity);

  quint32 total = 0;
  quint32 count = 0;
  QVector<Qt3DCore::QEntity*> entities;
  QVector<Exportable*> exportables;  // owned
  QFile file;
  quint64 period = 17857;

 public slots:
  void handleTrianglesExportedChanged();

 signals:
  void stlExportInProgressChanged(bool stlExportInProgress);
  void progressbarValChanged(float progressbarVal);
  void exportCanceledChanged(bool exportCanceled);

 private:
  bool setExportFile(QFile& f, const QUrl& url, const QString& name);
  void unsetExportFile(QFile& f);
  void updateExportables(QVector<Exportable*>& list, const QVector<Qt3DCore::QEntity*>& from);
  bool writeSTLheader(QFile& f);
  bool writeSTLnumber(QFile& f, quint32 value);
  void clearExportables();

  bool stlExportInProgress_ = false;
  float progressbarVal_ = 0;
  bool exportCanceled_ = false;
  bool busy_ = false;  // an export is running (events are processed during it)
};

// Registration of the QML type "Exportlib" 1.0 under the module URI "Quorvex.MeshExport".
class ExportLibrary {
 public:
  static constexpr const char* uri = "Quorvex.MeshExport";
  // Registers the type once; later calls do nothing.
  static void registerExportLibraryQML();
};
