// PlateModel: the models on the build plate, their placement and the plate's slicing settings, with
// undo and redo of every change, the checks that say whether the plate can be printed, and the plate
// file ("Save plate…", "Open plate…"). The 3D view and the panels show it; they change it only
// through its functions.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QMatrix4x4>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <vector>

#include "studio/mesh.h"
#include "studio/placement.h"

namespace qv::studio {

class PlateModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int selected READ selected WRITE setSelected NOTIFY selectedChanged)
  Q_PROPERTY(int readyCount READ readyCount NOTIFY modelsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY modelsChanged)
  // The printer's plate (display area) and build height, in millimetres (0: unknown height).
  Q_PROPERTY(double plateWidth READ plateWidth WRITE setPlateWidth NOTIFY plateChanged)
  Q_PROPERTY(double plateHeight READ plateHeight WRITE setPlateHeight NOTIFY plateChanged)
  Q_PROPERTY(double buildHeight READ buildHeight WRITE setBuildHeight NOTIFY plateChanged)
  // What the plate's name is: the one typed, or else made from the models' names.
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  // Slicing settings kept with the plate: "hollow" (none, lattice, shell), "hollowWall" (pixels),
  // "perModel" (a resin profile per model, one advanced plate), "supports" and "drainHoles" (on or
  // off), "supportDensity" (points against the default 1), "elevationMm" (the models' bottom above
  // the plate on their supports; 0: on the plate) and "supportTipMm" (a tip's contact).
  Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged)
  // Everything that may go wrong with the plate as it is, in words (shown in the warning band).
  Q_PROPERTY(QStringList warnings READ warnings NOTIFY checked)
  // Why the plate cannot be sent now, in words; empty when it can.
  Q_PROPERTY(QStringList sendProblems READ sendProblems NOTIFY checked)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY historyChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY historyChanged)
  Q_PROPERTY(QString undoText READ undoText NOTIFY historyChanged)
  Q_PROPERTY(QString redoText READ redoText NOTIFY historyChanged)
  // The file the plate was last saved to or opened from; empty for a new plate.
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)
  // Changes since the plate was last saved or opened.
  Q_PROPERTY(bool modified READ modified NOTIFY historyChanged)
  // The support points are the user's (setSupportPoints), not found from the models by the slicer.
  Q_PROPERTY(bool pointsByHand READ pointsByHand NOTIFY supportPointsChanged)

 public:
  enum Status { Loading, Ready, Error };
  Q_ENUM(Status)
  enum Role {
    IdRole = Qt::UserRole + 1,
    SourceRole,
    NameRole,
    XRole,
    YRole,
    LiftRole,
    RotationXRole,
    RotationYRole,
    RotationZRole,
    ScaleRole,
    ProfileIndexRole,
    StatusRole,
    ErrorRole,
    MeshRole,
    MatrixRole,
    SizeRole,  // the placed model's width, depth and height
  };

  explicit PlateModel(QObject* parent = nullptr);
  ~PlateModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(state_.models.size()); }
  int selected() const { return selected_; }
  void setSelected(int row);
  int readyCount() const;
  bool loading() const;
  double plateWidth() const { return plateWidth_; }
  double plateHeight() const { return plateHeight_; }
  double buildHeight() const { return buildHeight_; }
  void setPlateWidth(double mm);
  void setPlateHeight(double mm);
  void setBuildHeight(double mm);
  QString name() const;
  void setName(const QString& name);
  QVariantMap settings() const { return state_.settings; }
  QStringList warnings() const { return warnings_; }
  QStringList sendProblems() const { return problems_; }
  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  QString undoText() const { return undo_.empty() ? QString() : undo_.back().text; }
  QString redoText() const { return redo_.empty() ? QString() : redo_.back().text; }
  QUrl file() const { return file_; }
  bool modified() const { return savedAt_ != historyMark(); }
  bool pointsByHand() const { return state_.pointsByHand; }

  // Adds a model file (STL or OBJ); it is read on a worker thread and, once read, stands on the plate
  // where it overlaps no other model. Returns its row, or −1 (and lastMessage) when it is no model.
  Q_INVOKABLE int addModel(const QUrl& url);
  Q_INVOKABLE bool remove(int row);
  Q_INVOKABLE bool duplicate(int row);
  Q_INVOKABLE void clear();
  // Changes some of a model's x, y, lift, rotationX/Y/Z, scale (a factor), profileIndex. Refuses
  // values that make no model (a scale of 0 or less, not a number) and says why in lastMessage.
  Q_INVOKABLE bool setPlacement(int row, const QVariantMap& changes);
  Q_INVOKABLE bool moveBy(int row, double dx, double dy);
  Q_INVOKABLE bool dropToPlate(int row);
  Q_INVOKABLE bool centre(int row);
  // Lays out every model so that none overlaps another, as near the plate's centre as they fit.
  Q_INVOKABLE bool arrange();
  // Turns the model so that the face the ray meets lies flat on the plate.
  Q_INVOKABLE bool layFlat(int row, const QVector3D& origin, const QVector3D& direction);
  Q_INVOKABLE bool setSetting(const QString& key, const QVariant& value);

  // Between beginDrag and endDrag every change (setPlacement while the mouse moves a model or turns
  // it with a handle) makes one step of the history.
  Q_INVOKABLE void beginDrag();
  Q_INVOKABLE void endDrag();

  Q_INVOKABLE bool undo();
  Q_INVOKABLE bool redo();

  // The user's support points in plate coordinates: {x, y, z, nx, ny, nz, row} (the point on the
  // model, its surface's outward normal, the model's row); empty while the slicer finds them.
  Q_INVOKABLE QVariantList supportPoints() const;
  // The same as the JSON list quorvex-slice's --support-points and the agent's "supportPoints"
  // take; empty while the slicer finds them.
  QByteArray supportPointsJson() const;
  // Makes `points` ({x, y, z, nx, ny, nz} in plate coordinates) the plate's support points, each
  // kept with the model it lies on (it moves and turns with it); points on no model are left out.
  // One step of the history, named `text`.
  Q_INVOKABLE bool setSupportPoints(const QVariantList& points, const QString& text);
  // The slicer finds the support points again (the user's are dropped).
  Q_INVOKABLE bool findSupportPoints();

  // The model under the ray (world coordinates): {row, point, normal}, or an empty map.
  Q_INVOKABLE QVariantMap pick(const QVector3D& origin, const QVector3D& direction) const;
  // A model's record: name, source, x, y, lift, rotationX/Y/Z, scale, profileIndex, status, error.
  Q_INVOKABLE QVariantMap entry(int row) const;
  // The placed model's bounds: {min, max} (vector3d), empty before it is read.
  Q_INVOKABLE QVariantMap bounds(int row) const;

  // The plate file: models by path, their placement and settings, and `extra` (the printer and
  // profile the application keeps with it). Saving writes a complete file or none.
  Q_INVOKABLE bool save(const QUrl& url, const QVariantMap& extra);
  // Replaces the plate with the file's. Returns what the file kept beside the models (see save) and
  // "opened": true; an empty map (and lastMessage) when the file is refused, the plate unchanged.
  Q_INVOKABLE QVariantMap open(const QUrl& url);
  // Why the last refused action was refused, in words.
  Q_INVOKABLE QString lastMessage() const { return lastMessage_; }

  static constexpr qint64 kMaxPlateFile = 4 << 20;
  static constexpr int kMaxModels = 500;
  static constexpr int kHistory = 100;
  static constexpr double kGap = 3.0;  // millimetres between models set down or arranged
  static constexpr double kMinScale = 0.001, kMaxScale = 1000;
  static constexpr int kMaxSupportPoints = 20000;  // on a plate

 signals:
  void countChanged();
  void selectedChanged();
  void modelsChanged();
  void plateChanged();
  void nameChanged();
  void settingsChanged();
  void checked();
  void historyChanged();
  void fileChanged();
  // The plate changed (by the user, an undo or a redo): what was said about the last slice is old.
  void edited();
  void supportPointsChanged();

 private:
  // A support point on a model, in the model's own coordinates (as its file has them).
  struct SupportMark {
    QVector3D at, normal;
    friend bool operator==(const SupportMark&, const SupportMark&) = default;
  };
  // What the history keeps: everything the user changes.
  struct Entry {
    quint64 id = 0;
    QUrl source;
    QString name;
    Placement place;
    int profileIndex = 0;
    bool placed = false;  // set down where it overlaps nothing (done once, when it has been read)
    std::vector<SupportMark> supports;  // the user's support points on it
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct State {
    std::vector<Entry> models;
    QVariantMap settings;
    QString name;               // typed by the user; empty: made from the models' names
    bool pointsByHand = false;  // the models' support points are the user's
    friend bool operator==(const State&, const State&) = default;
  };
  struct Step {
    QString text;
    State before, after;
    quint64 mark = 0;
  };
  // What is known of a model's file, outside the history (an undone delete finds its mesh here).
  struct Loaded {
    Status status = Loading;
    MeshPtr mesh;
    QString error;
  };

  int rowOf(quint64 id) const;
  QString madeName(const State& s) const;
  const Loaded* loaded(quint64 id) const;
  // The matrix and world bounds of an entry; empty bounds before its mesh is read.
  QMatrix4x4 matrixOf(const Entry& e) const;
  Box boundsOf(const Entry& e) const;
  void read(quint64 id, const QUrl& source);
  void finishRead(quint64 id, MeshRead read);
  void setDown(Entry& e, const std::vector<QRectF>& taken) const;
  std::vector<QRectF> footprints(quint64 except) const;

  // Every change goes through here: `change` edits a copy of the state; a change that changes
  // nothing leaves no step.
  template <class Change>
  bool change(const QString& text, Change&& edit);
  void commit(const QString& text, State before);
  void apply(const State& next);
  quint64 historyMark() const { return undo_.empty() ? 0 : undo_.back().mark; }
  void check();
  void forgetUnused();
  bool refuse(const QString& why);

  State state_;
  std::vector<Step> undo_, redo_;
  quint64 nextMark_ = 1;
  quint64 savedAt_ = 0;
  QHash<quint64, Loaded> loaded_;
  mutable QHash<quint64, std::pair<Placement, Box>> boundsCache_;
  quint64 nextId_ = 1;
  int selected_ = -1;
  double plateWidth_ = 134.4, plateHeight_ = 84, buildHeight_ = 0;
  QStringList warnings_, problems_;
  QString lastMessage_;
  QUrl file_;
  // A drag in progress: the state before it.
  bool dragging_ = false;
  State dragStart_;
  QString dragText_;
};

}  // namespace qv::studio
