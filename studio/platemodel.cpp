/*
 * Keeps the models laid out on one build plate as a list model with undo, reads their meshes on
 * worker threads, and saves and opens plates as JSON. Editing calls change a copy of state_ in
 * change(), which has apply() swap it in and announce it, then commit() record it as a step.
 * Meshes stay outside that state, in loaded_ under the entry's id, and read() and finishRead()
 * fill them in later. check() runs when the state, a mesh or the plate's size changes and rebuilds
 * the warnings and problems. Lengths are millimetres, with the plate's middle at 0,0.
 */
#include "studio/platemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QQuaternion>
#include <QSaveFile>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <cmath>

#include "studio/files.h"
#include "support/points.h"
#include "support/settings.h"

namespace qv::studio {

namespace {

constexpr double kEdge = 1e-3;  // millimetres a model may touch the plate's edge by

// The C locale gives a decimal point whatever the system's language: 12.34 becomes "12.3".
QString mm(double v) {
  return QLocale::c().toString(v, 'f', 1);
}

// Cuts only the last suffix, so "part.v2.stl" is named "part.v2".
QString modelName(const QUrl& url) {
  return QFileInfo(url.toLocalFile()).completeBaseName();
}

}  // namespace

PlateModel::PlateModel(QObject* parent) : QAbstractListModel(parent) {
  const support::Settings sizes;
  // These keys are the whole set: open() takes over from a file only settings named here, and
  // setSetting() has its own list that must name the same ones. The three support sizes start from
  // the slicer's defaults rather than from numbers repeated here.
  state_.settings = {{QStringLiteral("hollow"), QStringLiteral("profile")},
                     {QStringLiteral("hollowWall"), 40},
                     {QStringLiteral("perModel"), false},
                     {QStringLiteral("supports"), false},
                     {QStringLiteral("drainHoles"), false},
                     {QStringLiteral("supportDensity"), sizes.Density},
                     {QStringLiteral("elevationMm"), sizes.ElevationMM},
                     {QStringLiteral("supportTipMm"), sizes.TipDiameterMM}};
  // Run once now so that an empty plate already reports that it holds no model.
  check();
}

PlateModel::~PlateModel() = default;

// The list is flat: a valid parent is one of the models, and a model has no rows below it.
int PlateModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

// The names by which a view reads the roles. entry() uses the same names as the keys of its map,
// so renaming one changes both.
QHash<int, QByteArray> PlateModel::roleNames() const {
  return {{IdRole, "modelId"},
          {SourceRole, "source"},
          {NameRole, "name"},
          {XRole, "x"},
          {YRole, "y"},
          {LiftRole, "lift"},
          {RotationXRole, "rotationX"},
          {RotationYRole, "rotationY"},
          {RotationZRole, "rotationZ"},
          {ScaleRole, "scale"},
          {ProfileIndexRole, "profileIndex"},
          {StatusRole, "status"},
          {ErrorRole, "error"},
          {MeshRole, "mesh"},
          {MatrixRole, "matrix"},
          {SizeRole, "size"}};
}

// Placement values come from the entry, and mesh, status and error from the loaded record, which
// may not be there yet: the row then shows as loading, with a null mesh, an identity matrix and an
// empty size.
QVariant PlateModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Entry& e = state_.models[size_t(index.row())];
  const Loaded* l = loaded(e.id);
  switch (role) {
    case IdRole:
      return e.id;
    case SourceRole:
      return e.source;
    case NameRole:
      return e.name;
    case XRole:
      return e.place.x;
    case YRole:
      return e.place.y;
    case LiftRole:
      return e.place.lift;
    case RotationXRole:
      return e.place.rotationX;
    case RotationYRole:
      return e.place.rotationY;
    case RotationZRole:
      return e.place.rotationZ;
    case ScaleRole:
      return e.place.scale;
    case ProfileIndexRole:
      return e.profileIndex;
    case StatusRole:
      return l ? int(l->status) : int(Loading);
    case ErrorRole:
      return l ? l->error : QString();
    case MeshRole:
      return QVariant::fromValue(l ? l->mesh : MeshPtr());
    case MatrixRole:
      return matrixOf(e);
    case SizeRole:
      return boundsOf(e).size();
    default:
      return {};
  }
}

// Rows shift as models come and go while ids stay, so whatever outlives one call, such as a read
// in the background or the selection across an edit, keeps the id and asks for the row here.
// Returns -1 when the plate no longer holds the model, though the history still may.
int PlateModel::rowOf(quint64 id) const {
  for (size_t i = 0; i < state_.models.size(); ++i) {
    if (state_.models[i].id == id) return int(i);
  }
  return -1;
}

// The pointer leads into the hash itself: use it at once and fetch it again after anything that
// inserts into or erases from loaded_.
const PlateModel::Loaded* PlateModel::loaded(quint64 id) const {
  auto it = loaded_.constFind(id);
  return it == loaded_.constEnd() ? nullptr : &it.value();
}

// Without a mesh this is the identity, since the placement matrix is worked out from the mesh as
// well as from the placement. Callers that need a real position test for the mesh first.
QMatrix4x4 PlateModel::matrixOf(const Entry& e) const {
  const Loaded* l = loaded(e.id);
  if (!l || !l->mesh) return {};
  return PlacementMatrix(e.place, *l->mesh);
}

// The box of the model as it stands on the plate, or an empty one before its mesh is read. The
// cache compares placements only, so finishRead() must drop the entry when the mesh itself
// changes.
Box PlateModel::boundsOf(const Entry& e) const {
  const Loaded* l = loaded(e.id);
  if (!l || !l->mesh) return {};
  // Bounds cost a pass over the mesh: kept for the placement they were measured at.
  auto it = boundsCache_.constFind(e.id);
  if (it != boundsCache_.constEnd() && it->first == e.place) return it->second;
  const Box b = BoundsUnder(*l->mesh, PlacementMatrix(e.place, *l->mesh));
  boundsCache_.insert(e.id, {e.place, b});
  return b;
}

int PlateModel::readyCount() const {
  return int(std::count_if(state_.models.begin(), state_.models.end(), [&](const Entry& e) {
    const Loaded* l = loaded(e.id);
    return l && l->status == Ready;
  }));
}

// An entry without a record counts as loading too. That happens in open(), where the new state is
// applied before the reads are started.
bool PlateModel::loading() const {
  return std::any_of(state_.models.begin(), state_.models.end(), [&](const Entry& e) {
    const Loaded* l = loaded(e.id);
    return !l || l->status == Loading;
  });
}

// Any row outside the list means no selection, which is held as -1.
void PlateModel::setSelected(int row) {
  if (row < -1 || row >= count()) row = -1;
  if (row == selected_) return;
  selected_ = row;
  emit selectedChanged();
}

void PlateModel::setPlateWidth(double mm) {
  // Written as a negation so that NaN, which fails every comparison, is turned away along with
  // zero and negative widths.
  if (!(mm > 0) || mm == plateWidth_) return;
  plateWidth_ = mm;
  emit plateChanged();
  check();
}

void PlateModel::setPlateHeight(double mm) {
  if (!(mm > 0) || mm == plateHeight_) return;
  plateHeight_ = mm;
  emit plateChanged();
  check();
}

void PlateModel::setBuildHeight(double mm) {
  // Zero is allowed here, unlike for width and height: check() then applies no height limit.
  if (!(mm >= 0) || mm == buildHeight_) return;
  buildHeight_ = mm;
  emit plateChanged();
  check();
}

// The name a plate gets from its models: none for an empty plate, "cube" for a single cube, and
// "cube + 2 more" for three models of which the cube is first. It takes the state as a parameter
// so that setName() can ask it about the copy being edited.
QString PlateModel::madeName(const State& s) const {
  if (s.models.empty()) return {};
  if (s.models.size() == 1) return s.models.front().name;
  return tr("%1 + %n more", nullptr, int(s.models.size() - 1)).arg(s.models.front().name);
}

QString PlateModel::name() const {
  return state_.name.isEmpty() ? madeName(state_) : state_.name;
}

void PlateModel::setName(const QString& name) {
  const QString typed = name.trimmed();
  change(tr("Rename the plate"), [&](State& s) {
    // A name that is what the models would give is not fixed: it follows them.
    s.name = typed == madeName(s) ? QString() : typed;
    return true;
  });
}

// Stores the reason for the user and returns false, so that a caller can refuse and leave in one
// statement. The next edit that is accepted clears the text.
bool PlateModel::refuse(const QString& why) {
  lastMessage_ = why;
  return false;
}

// The way an edit reaches the plate. The edit works on a copy, so one that returns false leaves
// the plate untouched. An edit that changes nothing succeeds without a step, so that undo does not
// appear to do nothing. apply() must come before commit(), which records state_ as the state after
// the step.
template <class Change>
bool PlateModel::change(const QString& text, Change&& edit) {
  State next = state_;
  if (!edit(next)) return false;
  lastMessage_.clear();
  if (next == state_) return true;
  State before = state_;
  apply(next);
  commit(text, std::move(before));
  return true;
}

// Records the step from `before` to the present state_. A new step ends the redo line, because the
// undone steps no longer follow from this state. Only then can forgetUnused() drop the meshes that
// just those steps, or the oldest one pushed out, still needed.
void PlateModel::commit(const QString& text, State before) {
  if (dragging_) {
    // During a drag the state has already been applied and shown, but no step is made and edited()
    // is not sent. The text of the last change is kept to name the single step that endDrag()
    // commits.
    dragText_ = text;  // the drag's end makes one step of it
    return;
  }
  // One step is added at a time, so erasing a single old one is enough to stay within kHistory.
  undo_.push_back({text, std::move(before), state_, nextMark_++});
  if (undo_.size() > size_t(kHistory)) undo_.erase(undo_.begin());
  redo_.clear();
  forgetUnused();
  emit historyChanged();
  emit edited();
}

// Replaces the state and tells the views as little as covers the difference. What has changed is
// worked out against the old state_ before the swap, while both can still be compared. It makes no
// history itself, which lets undo(), redo() and open() use it too.
void PlateModel::apply(const State& next) {
  // The selection is held as a row, which may point at another model after the swap, so the
  // model's id is noted first.
  const quint64 selectedId = selected_ >= 0 && selected_ < count() ? state_.models[size_t(selected_)].id : 0;
  const QString oldName = name();
  const bool settings = next.settings != state_.settings;
  // Marks count only while the points are set by hand; otherwise both sides give an empty list and
  // compare equal. The ids are in the list so that adding or removing a model also shows as a
  // change of the points.
  auto marks = [](const State& s) {
    std::vector<std::pair<quint64, std::vector<SupportMark>>> v;
    if (s.pointsByHand)
      for (const Entry& e : s.models) v.emplace_back(e.id, e.supports);
    return v;
  };
  const bool points = next.pointsByHand != state_.pointsByHand || marks(next) != marks(state_);
  const int oldCount = count();
  auto ids = [](const State& s) {
    std::vector<quint64> v;
    for (const Entry& e : s.models) v.push_back(e.id);
    return v;
  };
  const std::vector<quint64> from = ids(state_), to = ids(next);
  // One row more or one less: the view keeps the other models' entities.
  auto oneRemoved = [&](const std::vector<quint64>& a, const std::vector<quint64>& b) -> int {
    // Finds the row whose removal turns a into b, or -1. With a = 4, 7, 9 and b = 4, 9 the walk
    // stops at i = 1, and the rest of a after that row, 9, equals the rest of b from it, so the
    // row is 1. Called the other way round it finds an inserted row.
    if (a.size() != b.size() + 1) return -1;
    size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    return std::equal(a.begin() + long(i) + 1, a.end(), b.begin() + long(i)) ? int(i) : -1;
  };
  if (from == to) {
    // The old state is kept just long enough to announce the rows that really differ, so moving
    // one model does not refresh the others.
    const State old = std::exchange(state_, next);
    for (int r = 0; r < count(); ++r) {
      if (!(old.models[size_t(r)] == state_.models[size_t(r)])) emit dataChanged(index(r), index(r));
    }
  } else if (const int r = oneRemoved(from, to); r >= 0) {
    // Qt wants the begin call while the model still has its old rows and the end call once it has
    // the new ones, so the swap has to stand between the two, here and in the branches below.
    beginRemoveRows({}, r, r);
    state_ = next;
    endRemoveRows();
  } else if (const int r = oneRemoved(to, from); r >= 0) {
    beginInsertRows({}, r, r);
    state_ = next;
    endInsertRows();
  } else {
    // Several models came, went or changed order at once, as when a plate is opened or cleared of
    // more than one: the views start afresh.
    beginResetModel();
    state_ = next;
    endResetModel();
  }
  if (count() != oldCount) emit countChanged();
  if (settings) emit settingsChanged();
  if (points) emit supportPointsChanged();
  if (name() != oldName) emit nameChanged();
  emit modelsChanged();
  // The same model stays selected; when it is gone, its neighbour.
  const int row = rowOf(selectedId);
  // With row 2 of three selected and deleted, two models are left and min(2, 1) selects row 1.
  // With row 0 deleted the next model moves up into row 0. An emptied plate gives -1.
  setSelected(row >= 0 ? row : std::min(selected_, count() - 1));
  check();
}

// Drops the meshes and cached bounds of models that neither the plate nor any step can bring back.
// Both sides of each step are noted, because a deleted model exists only in the step's before and
// an added one may exist only in its after. A mesh dropped too early would leave an undone model
// loading for good, as undo() does not read files.
void PlateModel::forgetUnused() {
  QSet<quint64> used;
  auto note = [&](const State& s) {
    for (const Entry& e : s.models) used.insert(e.id);
  };
  note(state_);
  for (const Step& s : undo_) note(s.before), note(s.after);
  for (const Step& s : redo_) note(s.before), note(s.after);
  for (auto it = loaded_.begin(); it != loaded_.end();) {
    if (used.contains(it.key())) {
      ++it;
    } else {
      boundsCache_.remove(it.key());
      it = loaded_.erase(it);
    }
  }
}

bool PlateModel::undo() {
  if (undo_.empty()) return false;
  // The step is moved out before it is applied and then goes whole to the other list, its mark
  // with it, so that redo() can apply its other side.
  Step step = std::move(undo_.back());
  undo_.pop_back();
  apply(step.before);
  redo_.push_back(std::move(step));
  emit historyChanged();
  emit edited();
  return true;
}

bool PlateModel::redo() {
  if (redo_.empty()) return false;
  Step step = std::move(redo_.back());
  redo_.pop_back();
  apply(step.after);
  undo_.push_back(std::move(step));
  emit historyChanged();
  emit edited();
  return true;
}

// The model appears in the list at once, without a mesh, and is set down when its file has been
// read. Returns its row, or -1 with the reason in lastMessage_. Only the suffix is judged here; a
// file that cannot be read as a mesh shows up later as the row's error.
int PlateModel::addModel(const QUrl& url) {
  const QString suffix = QFileInfo(url.path()).suffix().toLower();
  if (!url.isLocalFile() || (suffix != QLatin1String("stl") && suffix != QLatin1String("obj"))) {
    refuse(tr("Not a model file (STL or OBJ): %1").arg(url.toString()));
    return -1;
  }
  if (count() >= kMaxModels) {
    refuse(tr("A plate holds at most %1 models.").arg(kMaxModels));
    return -1;
  }
  const quint64 id = nextId_++;
  Entry e;
  e.id = id;
  e.source = url;
  e.name = modelName(url);
  loaded_.insert(id, {});
  change(tr("Add “%1”").arg(e.name), [&](State& s) {
    s.models.push_back(e);
    return true;
  });
  read(id, url);
  setSelected(count() - 1);
  return count() - 1;
}

// Reads the mesh on a pool thread and hands the result back through the application's event loop.
// The worker uses only the path and the id. The plate may be destroyed meanwhile, so the guarded
// pointer is passed along and tested in the queued call, where finishRead() may touch the members.
void PlateModel::read(quint64 id, const QUrl& source) {
  loaded_.insert(id, {});
  QPointer<PlateModel> self(this);
  const QString path = source.toLocalFile();
  QThreadPool::globalInstance()->start(QRunnable::create([self, id, path] {
    MeshRead read = ReadMesh(path);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, read = std::move(read)]() mutable {
          if (self) self->finishRead(id, std::move(read));
        },
        Qt::QueuedConnection);
  }));
}

// Takes in a finished read: mesh or error, then a place for the model if it has none. This makes
// no step of its own, so undo goes straight from the placed model to the plate without it.
void PlateModel::finishRead(quint64 id, MeshRead read) {
  // forgetUnused() has dropped the id, for instance because another plate was opened while the
  // file was being read. Going on would create a record for a model that nothing refers to.
  if (!loaded_.contains(id)) return;  // forgotten meanwhile
  Loaded& l = loaded_[id];
  l.status = read.mesh ? Ready : Error;
  l.mesh = std::move(read.mesh);
  l.error = read.error;
  boundsCache_.remove(id);
  // A model just read is set down where it overlaps nothing: in the plate as it is and in every
  // step of the history that holds it not yet set down, so that undo and redo keep the place.
  if (l.mesh) {
    const int row = rowOf(id);
    Placement place;
    bool found = false;
    if (row >= 0 && !state_.models[size_t(row)].placed) {
      Entry& e = state_.models[size_t(row)];
      setDown(e, footprints(id));
      place = e.place;
      found = true;
    }
    // States in the history hold their own copies of the entry. They get the same place as the
    // model on the plate; if it is not on the plate now, because its adding was undone, each copy
    // is set down without regard to the other models. Copies already placed stay where they are.
    auto patch = [&](State& s) {
      for (Entry& e : s.models) {
        if (e.id != id || e.placed) continue;
        if (found) {
          e.place = place;
          e.placed = true;
        } else {
          setDown(e, {});
        }
      }
    };
    for (Step& s : undo_) patch(s.before), patch(s.after);
    for (Step& s : redo_) patch(s.before), patch(s.after);
  }
  const int row = rowOf(id);
  // Sent without naming roles, since mesh, matrix, size, status and error can all have changed.
  if (row >= 0) emit dataChanged(index(row), index(row));
  emit modelsChanged();
  check();
}

// The rectangles the models cover seen from above, by their bounds, leaving out the one about to
// be placed. Models not yet read have no size and take no room.
std::vector<QRectF> PlateModel::footprints(quint64 except) const {
  std::vector<QRectF> rects;
  for (const Entry& e : state_.models) {
    if (e.id == except) continue;
    const Loaded* l = loaded(e.id);
    if (!l || !l->mesh) continue;
    const Box b = boundsOf(e);
    rects.emplace_back(b.min.x(), b.min.y(), b.size().x(), b.size().y());
  }
  return rects;
}

// Puts the model on the plate at a free spot, leaving its rotation and scale alone. It needs the
// mesh in loaded_ under e's id and does nothing without it.
void PlateModel::setDown(Entry& e, const std::vector<QRectF>& taken) const {
  const Loaded* l = loaded(e.id);
  if (!l || !l->mesh) return;
  e.place.lift = 0;
  const Box b = BoundsUnder(*l->mesh, PlacementMatrix(e.place, *l->mesh));
  // The middle of the bounds need not be where place.x and place.y are. With place.x = 5 and
  // bounds from 2 to 12 the middle is 7 and the offset 2; for a spot at 30 the model gets x = 28,
  // which brings its middle to 30.
  const QPointF offset(b.min.x() + b.size().x() / 2 - e.place.x, b.min.y() + b.size().y() / 2 - e.place.y);
  const QPointF spot = FreeSpot({b.size().x(), b.size().y()}, taken, {plateWidth_, plateHeight_}, kGap);
  e.place.x = spot.x() - offset.x();
  e.place.y = spot.y() - offset.y();
  e.placed = true;
}

bool PlateModel::remove(int row) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  const QString text = tr("Delete “%1”").arg(state_.models[size_t(row)].name);
  return change(text, [&](State& s) {
    s.models.erase(s.models.begin() + row);
    return true;
  });
}

bool PlateModel::duplicate(int row) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  if (count() >= kMaxModels) return refuse(tr("A plate holds at most %1 models.").arg(kMaxModels));
  const Entry& source = state_.models[size_t(row)];
  const Loaded* l = loaded(source.id);
  // The copy takes over the mesh already read, so there must be one.
  if (!l || !l->mesh) return refuse(tr("“%1” has not been read yet.").arg(source.name));
  Entry copy = source;
  copy.id = nextId_++;
  // Comes before setDown(), which looks the mesh up under the copy's own id, and before change(),
  // whose check() would otherwise report the copy as still being read.
  loaded_.insert(copy.id, *l);
  setDown(copy, footprints(0));
  const bool ok = change(tr("Duplicate “%1”").arg(source.name), [&](State& s) {
    s.models.push_back(copy);
    return true;
  });
  setSelected(count() - 1);
  return ok;
}

void PlateModel::clear() {
  change(tr("Clear the plate"), [](State& s) {
    s.models.clear();
    return true;
  });
}

// Takes any of the placement values by name and makes one step of them. They are gathered in a
// copy of the entry, so a bad value among good ones refuses the whole call and none of them is
// applied.
bool PlateModel::setPlacement(int row, const QVariantMap& changes) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  Entry e = state_.models[size_t(row)];
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    bool ok = false;
    const double v = it.value().toDouble(&ok);
    if (!ok || !std::isfinite(v)) return refuse(tr("“%1” is not a number.").arg(it.value().toString()));
    const QString& key = it.key();
    if (key == QLatin1String("x"))
      e.place.x = v;
    else if (key == QLatin1String("y"))
      e.place.y = v;
    else if (key == QLatin1String("lift")) {
      if (v < 0) return refuse(tr("A model cannot stand below the plate."));
      e.place.lift = v;
    } else if (key == QLatin1String("rotationX"))
      e.place.rotationX = v;
    else if (key == QLatin1String("rotationY"))
      e.place.rotationY = v;
    else if (key == QLatin1String("rotationZ"))
      e.place.rotationZ = v;
    else if (key == QLatin1String("scale")) {
      // A scale of 0 or less would flatten or mirror the model.
      if (v < kMinScale || v > kMaxScale)
        return refuse(
            tr("The scale must lie between %1 % and %2 %.").arg(kMinScale * 100).arg(kMaxScale * 100));
      e.place.scale = v;
    } else if (key == QLatin1String("profileIndex")) {
      // An index is cut to a whole number and held at 0 or above: 2.7 gives 2 and -3 gives 0.
      // Whether a resin with that index exists is not checked here.
      e.profileIndex = std::max(0, int(v));
    } else {
      return refuse(tr("Unknown placement value “%1”.").arg(key));
    }
  }
  // Only the step's text depends on this. A change that both moves and turns is called a turn.
  const bool turned =
      changes.contains(QStringLiteral("rotationX")) || changes.contains(QStringLiteral("rotationY")) ||
      changes.contains(QStringLiteral("rotationZ")) || changes.contains(QStringLiteral("scale"));
  const QString text = changes.size() == 1 && changes.contains(QStringLiteral("profileIndex"))
                           ? tr("Choose the resin of “%1”").arg(e.name)
                       : turned ? tr("Turn or scale “%1”").arg(e.name)
                                : tr("Move “%1”").arg(e.name);
  return change(text, [&](State& s) {
    s.models[size_t(row)] = e;
    return true;
  });
}

bool PlateModel::moveBy(int row, double dx, double dy) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  const Entry& e = state_.models[size_t(row)];
  // Goes through setPlacement() for its checks, so an offset that is not finite is refused there.
  return setPlacement(row, {{QStringLiteral("x"), e.place.x + dx}, {QStringLiteral("y"), e.place.y + dy}});
}

bool PlateModel::dropToPlate(int row) {
  return setPlacement(row, {{QStringLiteral("lift"), 0}});
}

bool PlateModel::centre(int row) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  const Entry& e = state_.models[size_t(row)];
  const Box b = boundsOf(e);
  if (!loaded(e.id) || !loaded(e.id)->mesh) return refuse(tr("“%1” has not been read yet.").arg(e.name));
  const double cx = (b.min.x() + b.max.x()) / 2, cy = (b.min.y() + b.max.y()) / 2;
  // Shifting x shifts the bounds by as much, so taking their middle away from x brings it to 0.
  // With bounds from 10 to 30 and x = 18 the middle is 20 and x becomes -2, giving bounds from -10
  // to 10.
  return setPlacement(row, {{QStringLiteral("x"), e.place.x - cx}, {QStringLiteral("y"), e.place.y - cy}});
}

// Lays out all models read so far in one step. Models still without a mesh have no size and keep
// their place, so `rows` maps each size and centre back to its model. Height, rotation and scale
// are not touched.
bool PlateModel::arrange() {
  std::vector<size_t> rows;
  std::vector<QSizeF> sizes;
  std::vector<QPointF> offsets;
  for (size_t i = 0; i < state_.models.size(); ++i) {
    const Entry& e = state_.models[i];
    if (!loaded(e.id) || !loaded(e.id)->mesh) continue;
    const Box b = boundsOf(e);
    rows.push_back(i);
    sizes.emplace_back(b.size().x(), b.size().y());
    offsets.emplace_back((b.min.x() + b.max.x()) / 2 - e.place.x, (b.min.y() + b.max.y()) / 2 - e.place.y);
  }
  if (rows.empty()) return refuse(tr("There is no model to arrange."));
  const std::vector<QPointF> centres = Arrange(sizes, {plateWidth_, plateHeight_}, kGap);
  return change(tr("Arrange"), [&](State& s) {
    for (size_t k = 0; k < rows.size(); ++k) {
      Placement& p = s.models[rows[k]].place;
      // Arrange() answers with the middles of the footprints, so each model's offset from its own
      // origin is taken off, as in setDown().
      p.x = centres[k].x() - offsets[k].x();
      p.y = centres[k].y() - offsets[k].y();
    }
    return true;
  });
}

// Turns the model so that the face hit by the ray points straight down. The ray is given in plate
// coordinates, like the one for pick().
bool PlateModel::layFlat(int row, const QVector3D& origin, const QVector3D& direction) {
  if (row < 0 || row >= count()) return refuse(tr("No model is selected."));
  const Entry& e = state_.models[size_t(row)];
  const Loaded* l = loaded(e.id);
  if (!l || !l->mesh) return refuse(tr("“%1” has not been read yet.").arg(e.name));
  const QMatrix4x4 m = matrixOf(e);
  const Hit hit = HitMesh(*l->mesh, m, origin, direction);
  if (hit.t < 0) return refuse(tr("Point at a face of “%1” to lay it on.").arg(e.name));
  const QVector3D a = l->mesh->corner(hit.triangle, 0);
  const QVector3D n =
      QVector3D::crossProduct(l->mesh->corner(hit.triangle, 1) - a, l->mesh->corner(hit.triangle, 2) - a);
  // Only the turn matters for the direction: the scale is one factor for all axes and moving does
  // not tilt a face. A triangle whose corners lie on one line has a zero cross product, which
  // stays null and is refused below.
  const QVector3D world = Turn(e.place).rotatedVector(n).normalized();
  if (world.isNull()) return refuse(tr("That face of “%1” has no area.").arg(e.name));
  Placement p = e.place;
  // The right-hand turn applies first: the model keeps its present turn and is then tipped from
  // the face's direction to down. A face that already points down gives no extra turn.
  SetTurn(p, QQuaternion::rotationTo(world, QVector3D(0, 0, -1)) * Turn(e.place));
  // The turn changes which part of the model is lowest, and a lift set for the old position would
  // leave the chosen face in the air.
  p.lift = 0;
  return change(tr("Lay “%1” flat").arg(e.name), [&](State& s) {
    s.models[size_t(row)].place = p;
    return true;
  });
}

// Refuses unknown keys and values out of range, and stores what it accepts in one fixed type per
// key, whatever type the caller passed.
bool PlateModel::setSetting(const QString& key, const QVariant& value) {
  static const QSet<QString> known = {QStringLiteral("hollow"),      QStringLiteral("hollowWall"),
                                      QStringLiteral("perModel"),    QStringLiteral("supports"),
                                      QStringLiteral("drainHoles"),  QStringLiteral("supportDensity"),
                                      QStringLiteral("elevationMm"), QStringLiteral("supportTipMm")};
  static const QSet<QString> flags = {QStringLiteral("perModel"), QStringLiteral("supports"),
                                      QStringLiteral("drainHoles")};
  static const QSet<QString> sizes = {QStringLiteral("supportDensity"), QStringLiteral("elevationMm"),
                                      QStringLiteral("supportTipMm")};
  if (!known.contains(key)) return refuse(tr("Unknown setting “%1”.").arg(key));
  if (sizes.contains(key)) {
    bool number = false;
    const double v = value.toDouble(&number);
    if (!number || !std::isfinite(v)) return refuse(tr("“%1” takes a number.").arg(key));
    // The slicer's own check of the sizes, in its words.
    QVariantMap next = state_.settings;
    // A trial copy with the new value beside the other two sizes, so that the slicer's check sees
    // the set as it would be used.
    next[key] = v;
    support::Settings s;
    s.Density = next.value(QStringLiteral("supportDensity")).toDouble();
    s.ElevationMM = next.value(QStringLiteral("elevationMm")).toDouble();
    s.TipDiameterMM = next.value(QStringLiteral("supportTipMm")).toDouble();
    if (key == QLatin1String("supportDensity") && !(v >= 0.1 && v <= 10))
      return refuse(tr("The support density is 0.1 to 10 times the default."));
    if (key == QLatin1String("supportTipMm") && !(v >= 0.05 && v <= 1))
      return refuse(tr("A support's tip is 0.05 to 1 mm across."));
    if (key == QLatin1String("elevationMm") && !(v >= 0 && v <= 200))
      return refuse(tr("The elevation is 0 to 200 mm."));
    if (const auto e = support::Check(s)) return refuse(QString::fromStdString(e.message()));
    return change(tr("Change the supports"), [&](State& st) {
      // Stored as the number and not as the value passed in: open() refuses a plate whose support
      // sizes are text.
      st.settings[key] = v;
      return true;
    });
  }
  if (key == QLatin1String("hollow") && !QStringList{QStringLiteral("profile"), QStringLiteral("none"),
                                                     QStringLiteral("lattice"), QStringLiteral("shell")}
                                             .contains(value.toString()))
    return refuse(tr("Hollowing is none, lattice or shell."));
  if (key == QLatin1String("hollowWall") && !(value.toInt() >= 1 && value.toInt() <= 4096))
    return refuse(tr("The wall is 1 to 4096 pixels thick."));
  return change(tr("Change the slicing settings"), [&](State& s) {
    // Switches are kept as booleans and the wall as a whole number, so "40" from a text field is
    // stored as 40. The hollowing mode was matched against its four words above and goes in as
    // given.
    s.settings[key] = flags.contains(key)                  ? QVariant(value.toBool())
                      : key == QLatin1String("hollowWall") ? QVariant(value.toInt())
                                                           : value;
    return true;
  });
}

void PlateModel::beginDrag() {
  // A second start within a drag is ignored, or the undo step would begin in the middle of it.
  if (dragging_) return;
  dragging_ = true;
  dragStart_ = state_;
  dragText_.clear();
}

void PlateModel::endDrag() {
  if (!dragging_) return;
  // Cleared before commit(), which makes no step while it is set.
  dragging_ = false;
  // A model dragged back to where it began leaves nothing to undo.
  if (state_ == dragStart_) return;
  commit(dragText_, std::move(dragStart_));
}

// Finds the nearest model along the ray and returns its row, the point hit and the face's
// direction there, all in plate coordinates; an empty map when nothing is hit. Models without a
// mesh cannot be hit.
QVariantMap PlateModel::pick(const QVector3D& origin, const QVector3D& direction) const {
  double best = -1;
  int row = -1;
  for (size_t i = 0; i < state_.models.size(); ++i) {
    const Loaded* l = loaded(state_.models[i].id);
    if (!l || !l->mesh) continue;
    const Hit h = HitMesh(*l->mesh, matrixOf(state_.models[i]), origin, direction);
    // A negative t means no hit. Otherwise t counts in lengths of `direction`, which is why the
    // point below is the origin plus direction times t, whether or not the direction has length 1.
    if (h.t >= 0 && (best < 0 || h.t < best)) best = h.t, row = int(i);
  }
  if (row < 0) return {};
  const Entry& e = state_.models[size_t(row)];
  const MeshPtr& mesh = loaded(e.id)->mesh;
  // The search kept only the distance, so the winning model is hit once more to get the triangle.
  const Hit h = HitMesh(*mesh, matrixOf(e), origin, direction);
  const QVector3D a = mesh->corner(h.triangle, 0);
  const QVector3D n =
      QVector3D::crossProduct(mesh->corner(h.triangle, 1) - a, mesh->corner(h.triangle, 2) - a);
  return {{QStringLiteral("row"), row},
          {QStringLiteral("point"), origin + direction * float(best)},
          {QStringLiteral("normal"), matrixOf(e).inverted().transposed().mapVector(n).normalized()}};
}

// Marks are stored in the model's own coordinates, so they move, turn and scale with it; here they
// are carried to plate coordinates for the present placement. The list is empty both when there
// are no points and when they are not set by hand.
QVariantList PlateModel::supportPoints() const {
  QVariantList out;
  if (!state_.pointsByHand) return out;
  for (size_t i = 0; i < state_.models.size(); ++i) {
    const Entry& e = state_.models[i];
    const Loaded* l = loaded(e.id);
    if (!l || !l->mesh) continue;  // placed once it is read
    // Normals need the inverse transpose of the matrix. setSupportPoints() undoes it with the
    // plain transpose.
    const QMatrix4x4 m = matrixOf(e), normals = m.inverted().transposed();
    for (const SupportMark& k : e.supports) {
      const QVector3D p = m.map(k.at), n = normals.mapVector(k.normal).normalized();
      out.append(QVariantMap{{QStringLiteral("x"), p.x()},
                             {QStringLiteral("y"), p.y()},
                             {QStringLiteral("z"), p.z()},
                             {QStringLiteral("nx"), n.x()},
                             {QStringLiteral("ny"), n.y()},
                             {QStringLiteral("nz"), n.z()},
                             {QStringLiteral("row"), int(i)}});
    }
  }
  return out;
}

QByteArray PlateModel::supportPointsJson() const {
  // Empty bytes mean the points are not set by hand, while a hand-made set without any points
  // gives "[]". A caller can tell the two apart.
  if (!state_.pointsByHand) return {};
  QJsonArray list;
  for (const QVariant& v : supportPoints()) {
    const QVariantMap p = v.toMap();
    list.append(QJsonObject{{QStringLiteral("x_mm"), p.value(QStringLiteral("x")).toDouble()},
                            {QStringLiteral("y_mm"), p.value(QStringLiteral("y")).toDouble()},
                            {QStringLiteral("z_mm"), p.value(QStringLiteral("z")).toDouble()},
                            {QStringLiteral("nx"), p.value(QStringLiteral("nx")).toDouble()},
                            {QStringLiteral("ny"), p.value(QStringLiteral("ny")).toDouble()},
                            {QStringLiteral("nz"), p.value(QStringLiteral("nz")).toDouble()}});
  }
  return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// Replaces all the points of the plate by a list in plate coordinates, the form supportPoints()
// gives, and marks them as set by hand. One unusable coordinate refuses the whole list before
// anything is changed.
bool PlateModel::setSupportPoints(const QVariantList& points, const QString& text) {
  if (points.size() > kMaxSupportPoints)
    return refuse(tr("A plate takes at most %1 support points.").arg(kMaxSupportPoints));
  // Each point goes with the model whose bounds hold it (grown by a millimetre), the nearest first.
  struct Model {
    QMatrix4x4 inverse, normals;
    Box box;
  };
  std::vector<Model> models(state_.models.size());
  std::vector<bool> ready(state_.models.size(), false);
  for (size_t i = 0; i < state_.models.size(); ++i) {
    const Entry& e = state_.models[i];
    const Loaded* l = loaded(e.id);
    if (!l || !l->mesh) continue;
    const QMatrix4x4 m = matrixOf(e);
    models[i] = {m.inverted(), m.transposed(), boundsOf(e)};
    ready[i] = true;
  }
  std::vector<std::vector<SupportMark>> kept(state_.models.size());
  for (const QVariant& v : points) {
    const QVariantMap p = v.toMap();
    const QVector3D at(p.value(QStringLiteral("x")).toFloat(), p.value(QStringLiteral("y")).toFloat(),
                       p.value(QStringLiteral("z")).toFloat());
    QVector3D n(p.value(QStringLiteral("nx")).toFloat(), p.value(QStringLiteral("ny")).toFloat(),
                p.value(QStringLiteral("nz")).toFloat());
    if (!std::isfinite(at.x()) || !std::isfinite(at.y()) || !std::isfinite(at.z()) || !std::isfinite(n.x()) ||
        !std::isfinite(n.y()) || !std::isfinite(n.z()))
      return refuse(tr("A support point has a coordinate that is not a number."));
    // A point without a direction, where missing numbers read as 0, is taken to face straight
    // down.
    if (n.isNull()) n = QVector3D(0, 0, -1);
    int best = -1;
    float nearest = 0;
    for (size_t i = 0; i < models.size(); ++i) {
      if (!ready[i]) continue;
      const Box& b = models[i].box;
      // How far the point lies outside the box along each axis, 0 where it is within. For a box
      // from 0 to 10 in x, a point at 10.5 that is inside in y and z is 0.5 away and accepted,
      // while one at 11.5 is 1.5 away and is not. At equal distance the earlier model keeps the
      // point.
      const QVector3D out(std::max({b.min.x() - at.x(), at.x() - b.max.x(), 0.0f}),
                          std::max({b.min.y() - at.y(), at.y() - b.max.y(), 0.0f}),
                          std::max({b.min.z() - at.z(), at.z() - b.max.z(), 0.0f}));
      const float d = out.length();
      if (d <= 1 && (best < 0 || d < nearest)) best = int(i), nearest = d;
    }
    // Too far from every model read so far: the point is left out and the rest of the list still
    // counts.
    if (best < 0) continue;
    // A normal goes back to the model's own coordinates by the transpose of the matrix.
    const Model& m = models[size_t(best)];
    kept[size_t(best)].push_back({m.inverse.map(at), m.normals.mapVector(n).normalized()});
  }
  return change(text, [&](State& s) {
    // The lists were built in the order of state_.models, and s is a copy of that state, so the
    // indices match. They can be moved out because change() calls the edit once.
    for (size_t i = 0; i < s.models.size(); ++i) s.models[i].supports = std::move(kept[i]);
    s.pointsByHand = true;
    return true;
  });
}

// Gives up the hand-made points: with the flag off, supportPoints() and its JSON are empty again.
// Undo brings the points back, since they are part of the state.
bool PlateModel::findSupportPoints() {
  return change(tr("Find the support points"), [&](State& s) {
    for (Entry& e : s.models) e.supports.clear();
    s.pointsByHand = false;
    return true;
  });
}

QVariantMap PlateModel::entry(int row) const {
  if (row < 0 || row >= count()) return {};
  QVariantMap m;
  const QHash<int, QByteArray> roles = roleNames();
  for (int role : {int(NameRole), int(SourceRole), int(XRole), int(YRole), int(LiftRole), int(RotationXRole),
                   int(RotationYRole), int(RotationZRole), int(ScaleRole), int(ProfileIndexRole),
                   int(StatusRole), int(ErrorRole)})
    m.insert(QString::fromLatin1(roles.value(role)), data(index(row), role));
  return m;
}

// An empty map tells a model not yet read from one whose box is really measured.
QVariantMap PlateModel::bounds(int row) const {
  if (row < 0 || row >= count()) return {};
  const Entry& e = state_.models[size_t(row)];
  if (!loaded(e.id) || !loaded(e.id)->mesh) return {};
  const Box b = boundsOf(e);
  return {{QStringLiteral("min"), b.min}, {QStringLiteral("max"), b.max}};
}

// Rebuilds both lists from scratch. An unreadable model, or one too large, over the edge or too
// high, goes into both. Floating and overlapping are only warnings, while a model still being read
// and an empty plate are only problems.
void PlateModel::check() {
  QStringList warnings, problems;
  const QString plate = QStringLiteral("%1 × %2 mm").arg(mm(plateWidth_), mm(plateHeight_));
  std::vector<std::pair<QString, QRectF>> placed;
  for (const Entry& e : state_.models) {
    const Loaded* l = loaded(e.id);
    if (!l || l->status == Loading) {
      problems << tr("“%1” is still being read.").arg(e.name);
      continue;
    }
    if (l->status == Error) {
      const QString why = tr("“%1” cannot be read: %2").arg(e.name, l->error);
      warnings << why;
      problems << why;
      continue;
    }
    const Box b = boundsOf(e);
    const QVector3D s = b.size();
    const QString size = QStringLiteral("%1 × %2 × %3 mm").arg(mm(s.x()), mm(s.y()), mm(s.z()));
    // The small allowance keeps a model that fits exactly from being reported because of rounding.
    if (s.x() > plateWidth_ + kEdge || s.y() > plateHeight_ + kEdge) {
      const QString why =
          tr("“%1” (%2) is larger than the plate (%3): scale it down or turn it.").arg(e.name, size, plate);
      warnings << why;
      problems << why;
    } else {
      // The largest overhang past the four edges, negative when the model lies within. On a plate
      // 120 wide the edge is at 60, so bounds that reach x = 63 stick out by 3.
      const double over = std::max({-plateWidth_ / 2 - b.min.x(), b.max.x() - plateWidth_ / 2,
                                    -plateHeight_ / 2 - b.min.y(), b.max.y() - plateHeight_ / 2});
      if (over > kEdge) {
        const QString why =
            tr("“%1” sticks out over the edge of the plate by %2 mm: move it inwards.").arg(e.name, mm(over));
        warnings << why;
        problems << why;
      }
    }
    if (buildHeight_ > 0 && b.max.z() > buildHeight_ + kEdge) {
      const QString why = tr("“%1” reaches %2 mm high; the printer builds up to %3 mm.")
                              .arg(e.name, mm(b.max.z()), QLocale::c().toString(buildHeight_, 'f', 0));
      warnings << why;
      problems << why;
    }
    if (e.place.lift > kEdge)
      warnings << tr("“%1” floats %2 mm above the plate: its first layers are empty.")
                      .arg(e.name, mm(e.place.lift));
    const QRectF r(b.min.x(), b.min.y(), s.x(), s.y());
    for (const auto& [other, rect] : placed) {
      // Compares the rectangles around the models and not their shapes. Rectangles that merely
      // touch share no area and do not count.
      if (rect.intersected(r).width() > kEdge && rect.intersected(r).height() > kEdge) {
        warnings << tr("“%1” and “%2” overlap: they print as one piece.").arg(other, e.name);
        // Each model names at most one earlier model it overlaps, which keeps a pile of models
        // from filling the list.
        break;
      }
    }
    placed.emplace_back(e.name, r);
  }
  if (state_.models.empty()) problems << tr("There is no model on the plate.");
  // check() runs after every step of a drag, so listeners hear of it only when the texts differ.
  if (warnings == warnings_ && problems == problems_) return;
  warnings_ = warnings;
  problems_ = problems;
  emit checked();
}

bool PlateModel::save(const QUrl& url, const QVariantMap& extra) {
  if (!url.isLocalFile()) return refuse(tr("Plates are saved to local files: %1").arg(url.toString()));
  const QString path = url.toLocalFile();
  const QDir folder = QFileInfo(path).absoluteDir();
  QJsonArray models;
  for (const Entry& e : state_.models) {
    const QString file = e.source.toLocalFile();
    // Both paths are written: the relative one finds the models after the folder has been moved,
    // the absolute one when only the plate file was. open() tries them in that order.
    models.append(QJsonObject{
        {QStringLiteral("path"), QFileInfo(file).absoluteFilePath()},
        {QStringLiteral("relativePath"), folder.relativeFilePath(file)},
        {QStringLiteral("name"), e.name},
        {QStringLiteral("x"), e.place.x},
        {QStringLiteral("y"), e.place.y},
        {QStringLiteral("lift"), e.place.lift},
        {QStringLiteral("rotationX"), e.place.rotationX},
        {QStringLiteral("rotationY"), e.place.rotationY},
        {QStringLiteral("rotationZ"), e.place.rotationZ},
        {QStringLiteral("scale"), e.place.scale},
        {QStringLiteral("profileIndex"), e.profileIndex},
    });
    if (!state_.pointsByHand) continue;
    QJsonArray marks;
    for (const SupportMark& k : e.supports)
      marks.append(QJsonArray{k.at.x(), k.at.y(), k.at.z(), k.normal.x(), k.normal.y(), k.normal.z()});
    // A JSON array hands out its objects by value, so the marks go into a copy that then replaces
    // the last element.
    QJsonObject m = models.last().toObject();
    m.insert(QStringLiteral("supportPoints"), marks);
    models.replace(models.size() - 1, m);
  }
  // The caller's values go in first, so the plate's own keys below win over any of the same name.
  QJsonObject plate = QJsonObject::fromVariantMap(extra);
  plate.insert(QStringLiteral("kind"), QStringLiteral("quorvex-studio plate"));
  plate.insert(QStringLiteral("version"), 1);
  // The fixed name and not name(): an empty one is saved as such, and the name goes on following
  // the models after the plate is opened again.
  plate.insert(QStringLiteral("name"), state_.name);
  plate.insert(QStringLiteral("settings"), QJsonObject::fromVariantMap(state_.settings));
  plate.insert(QStringLiteral("models"), models);
  if (state_.pointsByHand) plate.insert(QStringLiteral("pointsByHand"), true);
  // QSaveFile writes beside the target and replaces it on commit(), so a failed save leaves the
  // earlier plate file as it was.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(plate).toJson()) < 0 || !out.commit())
    return refuse(tr("The plate could not be saved to %1: %2").arg(path, out.errorString()));
  // Reached only after the commit succeeded; a failed save must not count the plate as saved.
  file_ = url;
  savedAt_ = historyMark();
  emit fileChanged();
  emit historyChanged();
  return true;
}

// Reads a plate file into a new state and checks all of it before touching the present plate, so
// each failure below leaves the models and history as they are. Returns the values in the file
// that are not the model's own, or an empty map on failure.
QVariantMap PlateModel::open(const QUrl& url) {
  QString why;
  const QString path = url.toLocalFile();
  const QByteArray bytes = url.isLocalFile() ? ReadRegularFile(path, kMaxPlateFile, &why) : QByteArray();
  if (!url.isLocalFile()) why = tr("not a local file: %1").arg(url.toString());
  QJsonParseError parsed;
  const QJsonObject plate = QJsonDocument::fromJson(bytes, &parsed).object();
  auto fail = [&](const QString& reason) {
    refuse(tr("%1 cannot be opened: %2").arg(QFileInfo(path).fileName(), reason));
    return QVariantMap();
  };
  if (!why.isEmpty()) return fail(why);
  if (parsed.error != QJsonParseError::NoError) return fail(parsed.errorString());
  if (plate.value(QStringLiteral("kind")).toString() != QLatin1String("quorvex-studio plate"))
    return fail(tr("it is not a plate file of Quorvex Studio"));
  const QJsonArray models = plate.value(QStringLiteral("models")).toArray();
  if (models.size() > kMaxModels) return fail(tr("it names more than %1 models").arg(kMaxModels));
  const QDir folder = QFileInfo(path).absoluteDir();
  State next;
  // Settings the file does not mention keep their present values, and keys unknown here are
  // skipped.
  next.settings = state_.settings;
  const QVariantMap settings = plate.value(QStringLiteral("settings")).toObject().toVariantMap();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (next.settings.contains(it.key())) next.settings[it.key()] = it.value();
  }
  {
    support::Settings sizes;
    bool numbers = true;
    for (auto [key, value] :
         {std::pair{"supportDensity", &sizes.Density}, std::pair{"elevationMm", &sizes.ElevationMM},
          std::pair{"supportTipMm", &sizes.TipDiameterMM}}) {
      const QVariant v = next.settings.value(QLatin1String(key));
      // QVariant would turn the text "5" into a number without complaint, so text is ruled out by
      // its type.
      bool number = v.canConvert<double>() && v.userType() != QMetaType::QString;
      *value = v.toDouble();
      numbers = numbers && number && std::isfinite(*value);
    }
    if (!numbers || support::Check(sizes)) return fail(tr("its support settings are not usable"));
  }
  next.name = plate.value(QStringLiteral("name")).toString().left(200);
  next.pointsByHand = plate.value(QStringLiteral("pointsByHand")).toBool();
  int points = 0;
  for (const QJsonValue& v : models) {
    const QJsonObject m = v.toObject();
    // The model beside the plate file first (a folder moved with its models), then where it was.
    QString file = folder.filePath(m.value(QStringLiteral("relativePath")).toString());
    if (m.value(QStringLiteral("relativePath")).toString().isEmpty() || !QFileInfo(file).isFile())
      file = m.value(QStringLiteral("path")).toString();
    if (file.isEmpty()) return fail(tr("a model has no path"));
    Entry e;
    e.id = nextId_++;
    e.source = QUrl::fromLocalFile(file);
    e.name = m.value(QStringLiteral("name")).toString(modelName(e.source)).left(200);
    Placement& p = e.place;
    double* numbers[] = {&p.x, &p.y, &p.lift, &p.rotationX, &p.rotationY, &p.rotationZ, &p.scale};
    const char* keys[] = {"x", "y", "lift", "rotationX", "rotationY", "rotationZ", "scale"};
    for (size_t k = 0; k < std::size(keys); ++k) {
      const QJsonValue n = m.value(QLatin1String(keys[k]));
      // A value the file leaves out keeps the default of a fresh Placement.
      if (n.isUndefined()) continue;
      if (!n.isDouble() || !std::isfinite(n.toDouble()) || std::fabs(n.toDouble()) > 1e6)
        return fail(tr("“%1” of %2 is not a usable number").arg(QLatin1String(keys[k]), e.name));
      *numbers[k] = n.toDouble();
    }
    if (p.scale < kMinScale || p.scale > kMaxScale || p.lift < 0)
      return fail(tr("the placement of %1 is not usable").arg(e.name));
    e.profileIndex = std::max(0, m.value(QStringLiteral("profileIndex")).toInt());
    // Keeps finishRead() from moving the model to a free spot once its mesh arrives.
    e.placed = true;
    const QJsonArray marks = m.value(QStringLiteral("supportPoints")).toArray();
    // The count runs over all models and is tested before this model's marks are converted, so an
    // oversized list is not built up first.
    if ((points += int(marks.size())) > kMaxSupportPoints)
      return fail(tr("it holds more than %1 support points").arg(kMaxSupportPoints));
    for (const QJsonValue& k : marks) {
      const QJsonArray c = k.toArray();
      float f[6] = {};
      for (int j = 0; j < 6; ++j) {
        const QJsonValue n = c.at(j);
        // The size is tested with each number; a shorter list would fail anyway, as reading past
        // its end gives an undefined value, but a longer one is caught only by this.
        if (c.size() != 6 || !n.isDouble() || !std::isfinite(n.toDouble()) || std::fabs(n.toDouble()) > 1e6)
          return fail(tr("a support point of %1 is not usable").arg(e.name));
        f[j] = float(n.toDouble());
      }
      e.supports.push_back({{f[0], f[1], f[2]}, QVector3D(f[3], f[4], f[5]).normalized()});
    }
    next.models.push_back(e);
  }
  // A plate opened starts a history of its own.
  undo_.clear();
  redo_.clear();
  apply(next);
  // The entries have new ids, so nothing read for the previous plate is reused. The results arrive
  // through the event loop, after this function has finished with the state.
  for (const Entry& e : state_.models) read(e.id, e.source);
  // With the history cleared and the new state in place, this drops the previous plate's meshes.
  // Reads of it still under way find their id gone in finishRead().
  forgetUnused();
  file_ = url;
  savedAt_ = historyMark();
  emit fileChanged();
  emit historyChanged();
  emit edited();
  QVariantMap extra = plate.toVariantMap();
  // The keys save() writes itself. What is left can be handed back to save() as its extra values.
  for (const char* key : {"kind", "version", "name", "settings", "models", "pointsByHand"})
    extra.remove(QLatin1String(key));
  // Makes the map non-empty even for a file without extra values, so that success can be told from
  // failure.
  extra.insert(QStringLiteral("opened"), true);
  return extra;
}

}  // namespace qv::studio
