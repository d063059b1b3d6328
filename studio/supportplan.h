// SupportPlan: the supports the slicer will make for the plate as it is, for the 3D view: the
// support points (found from the models' layers as the slicer finds them, or the user's), the
// support structure as a mesh, and how far the models stand above the plate on it. It works on a
// worker thread after each change of the plate; a click on a model adds a point there or takes the
// one there away (a step of the plate's history).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVector3D>
#include <vector>

#include "studio/mesh.h"
#include "studio/platemodel.h"
#include "support/tree.h"

namespace qv::studio {

class SupportPlan : public QObject {
  Q_OBJECT
  Q_PROPERTY(qv::studio::PlateModel* plate READ plate WRITE setPlate NOTIFY plateChanged)
  // How the plate will be printed: layer height and pixel size, in millimetres.
  Q_PROPERTY(double layerMm READ layerMm WRITE setLayerMm NOTIFY plateChanged)
  Q_PROPERTY(double pixelMm READ pixelMm WRITE setPixelMm NOTIFY plateChanged)
  // Supports are asked for and shown.
  Q_PROPERTY(bool active READ active NOTIFY changed)
  // The supports are being worked out for the latest change.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // The support structure (a MeshPtr, plate coordinates, as the models are shown).
  Q_PROPERTY(QVariant mesh READ mesh NOTIFY changed)
  // The support points: [vector3d] in plate coordinates.
  Q_PROPERTY(QVariantList points READ points NOTIFY changed)
  // How far the models stand above the plate on their supports: the plate lies that far below the
  // models' own place.
  Q_PROPERTY(double lift READ lift NOTIFY changed)
  // What the supports are, in words (or why there are none).
  Q_PROPERTY(QString summary READ summary NOTIFY changed)

 public:
  explicit SupportPlan(QObject* parent = nullptr);
  ~SupportPlan() override;

  PlateModel* plate() const { return plate_; }
  void setPlate(PlateModel* plate);
  double layerMm() const { return layerMm_; }
  void setLayerMm(double mm);
  double pixelMm() const { return pixelMm_; }
  void setPixelMm(double mm);
  bool active() const { return active_; }
  bool busy() const { return running_ || timer_.isActive(); }
  QVariant mesh() const { return QVariant::fromValue(mesh_); }
  QVariantList points() const;
  double lift() const { return lift_; }
  QString summary() const { return summary_; }
  const support::Tally& count() const { return count_; }

  // A click on the plate (the ray in plate coordinates): on a support point, takes it away; on a
  // face of a model that looks down, adds one there. The points become the user's. False (and
  // lastMessage) when nothing changed.
  Q_INVOKABLE bool toggleAt(const QVector3D& origin, const QVector3D& direction);
  Q_INVOKABLE QString lastMessage() const { return lastMessage_; }

  // A click this near a point (millimetres) takes it away.
  static constexpr double kReach = 1.0;

 signals:
  void plateChanged();
  void changed();
  void busyChanged();

 private:
  struct Point {
    QVector3D at, normal;
  };
  struct Plan {
    quint64 generation = 0;
    MeshPtr mesh;
    std::vector<Point> points;
    double lift = 0;
    support::Tally count;
    QString error;
  };
  void schedule();
  void start();
  void take(Plan plan);
  // The points as the plate holds them (the user's) or as last found.
  std::vector<Point> current() const;

  QPointer<PlateModel> plate_;
  double layerMm_ = 0.05, pixelMm_ = 0.05;
  QTimer timer_;
  bool running_ = false, again_ = false;
  quint64 generation_ = 0;
  bool active_ = false;
  MeshPtr mesh_;
  std::vector<Point> points_;
  double lift_ = 0;
  support::Tally count_;
  QString summary_, lastMessage_;
  QList<QMetaObject::Connection> wires_;
};

}  // namespace qv::studio
