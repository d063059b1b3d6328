/*
 * Works out the supports of a plate on a worker thread and keeps the last result for the view.
 * Each change goes through schedule, which raises generation_ and restarts the timer; start copies
 * the plate into an Input for one worker at a time, and the worker queues its Plan back to take.
 * take publishes a Plan only if its generation is still the latest, and starts again if a change
 * was missed. The worker itself never touches the object's members.
 */
#include "studio/supportplan.h"

#include <QCoreApplication>
#include <QLocale>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <limits>

#include "support/support.h"

namespace qv::studio {

namespace {

// What the worker needs of the plate, copied on the main thread.
struct Input {
  quint64 generation = 0;
  std::vector<std::pair<MeshPtr, QMatrix4x4>> models;
  support::Settings sizes;
  support::Print print;
  bool byHand = false;
  std::vector<support::SupportPoint> points;  // the user's, in plate coordinates
};

// Flattens the models into one triangle list in plate coordinates. The first pass only counts, so
// that the list is allocated once.
format::tri::Tris placed(const Input& in) {
  size_t n = 0;
  for (const auto& [mesh, matrix] : in.models) n += mesh->triangles();
  format::tri::Tris tris;
  tris.reserve(n);
  for (const auto& [mesh, matrix] : in.models)
    for (size_t t = 0; t < mesh->triangles(); ++t) {
      format::tri::Vertex v[3];
      for (int k = 0; k < 3; ++k) {
        const QVector3D p = matrix.map(mesh->corner(t, k));
        v[k] = {p.x(), p.y(), p.z()};
      }
      tris.push_back(format::tri::LowestFirst(v[0], v[1], v[2]));
    }
  return tris;
}

// Writes nine floats per triangle, sharing no vertices, and shifts z by dz. The box starts
// inverted, min at +infinity and max at -infinity, so the first vertex sets both; with no
// triangles it stays inverted.
MeshPtr meshOf(const format::tri::Tris& tris, float dz) {
  auto mesh = std::make_shared<Mesh>();
  mesh->positions.reserve(tris.size() * 9);
  constexpr float inf = std::numeric_limits<float>::infinity();
  mesh->min = {inf, inf, inf};
  mesh->max = -mesh->min;
  for (const format::tri::Tri& t : tris)
    for (const format::tri::Vertex* v : {&t.V0, &t.V1, &t.V2}) {
      const QVector3D p(v->X, v->Y, v->Z + dz);
      mesh->positions.insert(mesh->positions.end(), {p.x(), p.y(), p.z()});
      mesh->min = QVector3D(std::min(mesh->min.x(), p.x()), std::min(mesh->min.y(), p.y()),
                            std::min(mesh->min.z(), p.z()));
      mesh->max = QVector3D(std::max(mesh->max.x(), p.x()), std::max(mesh->max.y(), p.y()),
                            std::max(mesh->max.z(), p.z()));
    }
  return mesh;
}

}  // namespace

SupportPlan::SupportPlan(QObject* parent) : QObject(parent) {
  // Changes come in bursts (a drag, a typed number): the supports are worked out once they pause.
  timer_.setSingleShot(true);
  timer_.setInterval(150);
  connect(&timer_, &QTimer::timeout, this, &SupportPlan::start);
}

SupportPlan::~SupportPlan() = default;

void SupportPlan::setPlate(PlateModel* plate) {
  if (plate == plate_) return;
  // The old plate's connections are cut first, or its changes would go on starting work for the
  // new one.
  for (const auto& c : wires_) disconnect(c);
  wires_.clear();
  plate_ = plate;
  if (plate_) {
    for (auto signal : {&PlateModel::modelsChanged, &PlateModel::settingsChanged,
                        &PlateModel::supportPointsChanged, &PlateModel::plateChanged})
      wires_ << connect(plate_, signal, this, &SupportPlan::schedule);
    wires_ << connect(plate_, &QAbstractItemModel::dataChanged, this, &SupportPlan::schedule);
  }
  emit plateChanged();
  schedule();
}

void SupportPlan::setLayerMm(double mm) {
  // Written as !(mm > 0) so that NaN, which fails the comparison, is refused along with zero and
  // negative values.
  if (!(mm > 0) || !std::isfinite(mm) || mm == layerMm_) return;
  layerMm_ = mm;
  emit plateChanged();
  schedule();
}

void SupportPlan::setPixelMm(double mm) {
  if (!(mm > 0) || !std::isfinite(mm) || mm == pixelMm_) return;
  pixelMm_ = mm;
  emit plateChanged();
  schedule();
}

QVariantList SupportPlan::points() const {
  QVariantList out;
  for (const Point& p : points_) out.append(p.at);
  return out;
}

// Starting a running timer begins its 150 ms anew: changes at 0, 100 and 180 ms lead to one run at
// 330 ms. busyChanged is emitted only if neither the timer nor a worker was active before.
void SupportPlan::schedule() {
  const bool wasBusy = busy();
  ++generation_;  // what is being worked out now is old
  timer_.start();
  if (!wasBusy) emit busyChanged();
}

void SupportPlan::start() {
  if (running_) {
    again_ = true;  // once the running one is done
    return;
  }
  const QVariantMap settings = plate_ ? plate_->settings() : QVariantMap();
  Input in;
  in.generation = generation_;
  if (plate_ && settings.value(QStringLiteral("supports")).toBool()) {
    for (int row = 0; row < plate_->count(); ++row) {
      const QModelIndex i = plate_->index(row);
      const MeshPtr mesh = plate_->data(i, PlateModel::MeshRole).value<MeshPtr>();
      if (mesh && mesh->triangles() > 0)
        in.models.emplace_back(mesh, plate_->data(i, PlateModel::MatrixRole).value<QMatrix4x4>());
    }
  }
  if (in.models.empty()) {
    // Nothing is running and the generation is the latest, so take publishes this empty plan at
    // once, without a worker. With supports off, this is what clears the old ones.
    Plan none;
    none.generation = generation_;
    take(std::move(none));
    return;
  }
  in.sizes.Density = settings.value(QStringLiteral("supportDensity")).toDouble();
  in.sizes.ElevationMM = settings.value(QStringLiteral("elevationMm")).toDouble();
  in.sizes.TipDiameterMM = settings.value(QStringLiteral("supportTipMm")).toDouble();
  in.print.LayerMM = layerMm_;
  in.print.PixelMM = pixelMm_;
  in.byHand = plate_->pointsByHand();
  if (in.byHand)
    for (const QVariant& v : plate_->supportPoints()) {
      const QVariantMap m = v.toMap();
      support::SupportPoint p;
      p.X = m.value(QStringLiteral("x")).toDouble(), p.Y = m.value(QStringLiteral("y")).toDouble();
      p.Z = m.value(QStringLiteral("z")).toDouble();
      p.NX = m.value(QStringLiteral("nx")).toDouble(), p.NY = m.value(QStringLiteral("ny")).toDouble();
      p.NZ = m.value(QStringLiteral("nz")).toDouble();
      p.From = support::Source::User;
      in.points.push_back(p);
    }
  running_ = true;
  // The worker may outlive this object. It only carries the guarded pointer along; the test and
  // the call happen on the main thread.
  QPointer<SupportPlan> self(this);
  QThreadPool::globalInstance()->start(QRunnable::create([self, in = std::move(in)]() mutable {
    Plan plan;
    plan.generation = in.generation;
    try {
      auto analysis = support::Analysis::Of(placed(in), in.sizes, in.print);
      if (!analysis.ok()) {
        plan.error = QString::fromStdString(analysis.err.message());
      } else {
        const support::Analysis& a = analysis.value;
        std::vector<support::SupportPoint> points;
        if (in.byHand) {
          // The analysis has the models raised by Lift(), so the user's points go up by as much
          // before Build.
          points = support::Moved(std::move(in.points), a.Lift());
        } else {
          // Between 1 and 4 threads: an ideal count of 2 gives 2, one of 16 gives 4.
          const unsigned threads = unsigned(std::clamp(QThread::idealThreadCount(), 1, 4));
          auto found = a.FindPoints(threads);
          if (found.ok())
            points = std::move(found.value);
          else
            plan.error = QString::fromStdString(found.err.message());
        }
        const support::Structure st = a.Build(points);
        // Brings mesh and points back to where the models are shown: with a lift of 5 mm, a tip at
        // z 12 goes to 7.
        const float down = -float(a.Lift());
        plan.mesh = meshOf(st.Mesh, down);
        for (const support::SupportPoint& p : points)
          plan.points.push_back({QVector3D(float(p.X), float(p.Y), float(p.Z) + down),
                                 QVector3D(float(p.NX), float(p.NY), float(p.NZ))});
        plan.lift = a.Lift();
        plan.count = st.Count;
      }
    } catch (const std::exception& e) {
      plan.error = QString::fromLocal8Bit(e.what());  // out of memory on a huge plate
    }
    // The application is the context, not self, because self may be deleted at any moment and must
    // not be dereferenced on this thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, plan = std::move(plan)]() mutable {
          if (self) self->take(std::move(plan));
        },
        Qt::QueuedConnection);
  }));
}

// Called for a worker's result, and directly by start when there is nothing to support. A stale
// plan leaves the shown supports as they are.
void SupportPlan::take(Plan plan) {
  // Cleared before start() below, which would otherwise only set again_ and return.
  running_ = false;
  if (plan.generation == generation_) {
    const QVariantMap settings = plate_ ? plate_->settings() : QVariantMap();
    active_ = plan.mesh != nullptr;
    mesh_ = plan.mesh;
    points_ = std::move(plan.points);
    lift_ = active_ ? plan.lift : 0;
    count_ = plan.count;
    const QLocale c = QLocale::c();
    if (!plan.error.isEmpty()) {
      summary_ = tr("No supports: %1").arg(plan.error);
    } else if (!active_) {
      summary_ =
          settings.value(QStringLiteral("supports")).toBool() ? tr("No model to support yet.") : QString();
    } else {
      summary_ = tr("%n support point(s)", nullptr, int(points_.size()));
      if (plate_ && plate_->pointsByHand()) summary_ += tr(" (yours)");
      summary_ +=
          tr(", %n pillar(s): %1 mm³ of supports and %2 mm³ of base; the models stand %3 mm above the "
             "plate.",
             nullptr, int(count_.Pillars))
              .arg(c.toString(count_.SupportVolumeMM3, 'f', 0), c.toString(count_.BaseVolumeMM3, 'f', 0),
                   c.toString(lift_, 'f', 1));
      if (count_.Dropped > 0)
        summary_ += tr(" %n point(s) no support can reach.", nullptr, int(count_.Dropped));
    }
    if (settings.value(QStringLiteral("drainHoles")).toBool())
      summary_ += (summary_.isEmpty() ? QString() : QStringLiteral(" ")) +
                  tr("Drain holes are drilled into the cavities the slicer finds.");
    emit changed();
  }
  // The plate changed while this was worked out, and the timer has run out meanwhile.
  const bool more = (again_ || plan.generation != generation_) && !timer_.isActive();
  // Say the worker has generation 4 and a change makes it 5. If the timer fires before the worker
  // ends, start sets again_ and the new run begins here; if it is still counting, its timeout
  // begins the run.
  again_ = false;
  if (more) start();
  emit busyChanged();
}

// Hand-placed points are read from the plate, since points_ lags behind until the next plan is
// taken.
std::vector<SupportPlan::Point> SupportPlan::current() const {
  if (!plate_ || !plate_->pointsByHand()) return points_;
  std::vector<Point> out;
  for (const QVariant& v : plate_->supportPoints()) {
    const QVariantMap m = v.toMap();
    out.push_back({QVector3D(m.value(QStringLiteral("x")).toFloat(), m.value(QStringLiteral("y")).toFloat(),
                             m.value(QStringLiteral("z")).toFloat()),
                   QVector3D(m.value(QStringLiteral("nx")).toFloat(), m.value(QStringLiteral("ny")).toFloat(),
                             m.value(QStringLiteral("nz")).toFloat())});
  }
  return out;
}

// Edits a copy of the whole list and gives it back to the plate, so the found points are kept
// along with a new one. points_ itself changes only when a later plan is taken.
bool SupportPlan::toggleAt(const QVector3D& origin, const QVector3D& direction) {
  lastMessage_.clear();
  if (!plate_ || !plate_->settings().value(QStringLiteral("supports")).toBool()) {
    lastMessage_ = tr("Turn supports on to place support points.");
    return false;
  }
  const QVariantMap hit = plate_->pick(origin, direction);
  if (hit.isEmpty()) {
    lastMessage_ = tr("Click a model: on a support point to take it away, under the model to add one.");
    return false;
  }
  const QVector3D at = hit.value(QStringLiteral("point")).value<QVector3D>();
  const QVector3D normal = hit.value(QStringLiteral("normal")).value<QVector3D>();
  std::vector<Point> points = current();
  auto nearest = points.end();
  float best = float(kReach);
  // Starting from kReach, the nearest point within 1 mm wins: with points 0.8 and 0.3 mm away, the
  // second is chosen. A distance of exactly 1 mm still counts, and of two equal ones the later is
  // taken.
  for (auto it = points.begin(); it != points.end(); ++it) {
    const float d = (it->at - at).length();
    if (d <= best) best = d, nearest = it;
  }
  QString text;
  if (nearest != points.end()) {
    points.erase(nearest);
    text = tr("Remove a support point");
  } else if (normal.z() > -0.1f) {
    // A wall has a normal z of 0 and a flat top 1, so both are refused; for a unit normal, -0.1 is
    // a face tilted about 6 degrees from upright.
    lastMessage_ = tr("Support points go under a model: click a face that looks down.");
    return false;
  } else {
    points.push_back({at, normal});
    text = tr("Add a support point");
  }
  QVariantList list;
  for (const Point& p : points)
    list.append(QVariantMap{{QStringLiteral("x"), p.at.x()},
                            {QStringLiteral("y"), p.at.y()},
                            {QStringLiteral("z"), p.at.z()},
                            {QStringLiteral("nx"), p.normal.x()},
                            {QStringLiteral("ny"), p.normal.y()},
                            {QStringLiteral("nz"), p.normal.z()}});
  if (!plate_->setSupportPoints(list, text)) {
    lastMessage_ = plate_->lastMessage();
    return false;
  }
  return true;
}

}  // namespace qv::studio
