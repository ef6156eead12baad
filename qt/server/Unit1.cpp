#include "qt/server/Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QToolTip>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "VXNetworkLibrary.h"
#include "chat/ServerTally.h"
#include "discovery/LocalAddresses.h"

namespace chatserver {
namespace {

// The labels in ID order.
QLabel* TForm1::*const kLabelFields[kShownPlayers] = {
    &TForm1::Label1, &TForm1::Label2, &TForm1::Label3, &TForm1::Label4,
    &TForm1::Label5, &TForm1::Label6, &TForm1::Label7, &TForm1::Label8,
};

// A label is as wide as its caption, like a label that sizes itself to its text. A screen reader
// names it by its player ID and what it shows.
void SetCaption(QLabel* label, int id, const QString& caption) {
  label->setText(caption);
  label->adjustSize();
  label->setAccessibleName(QString::fromStdString(StatusLineName(id, caption.toStdString())));
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform, vexlo::discovery::Discovery* lan, QWidget* parent)
    : TSessionForm(platform, parent) {
  setObjectName(QStringLiteral("Form1"));
  // The menu entry this window belongs to (Wayland's app ID; on X11 the entry names the window's
  // class "chatserver" as StartupWMClass).
  QGuiApplication::setDesktopFileName(QStringLiteral("vexlo-chatserver"));
  setWindowTitle(QString::fromUtf8(kFormCaption));

  for (int i = 0; i < kShownPlayers; ++i) {
    const QString name = QString::fromUtf8(kLabels[i].name);
    const vexlo::form::Rect& place = kLabels[i].design;
    QLabel* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(place.left, place.top, place.width, place.height);
    SetCaption(label, i, name);
    label->setAccessibleDescription(QString::fromUtf8(kStatusLineDescription));
    label->setToolTip(QString::fromStdString(StatusLineTip(i)));
    label->installEventFilter(this);
    this->*kLabelFields[i] = label;
  }

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kTimer1Interval);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  DrainTimer = new QTimer(this);
  DrainTimer->setObjectName(QStringLiteral("DrainTimer"));
  DrainTimer->setInterval(kDrainInterval);
  connect(DrainTimer, &QTimer::timeout, this, [this] {
    if (Session == nullptr) return;
    Tally.Drain(*Session);
    if (Announcement != nullptr)
      Announcement->SetPlayers(vexlo::discovery::NegotiatedPlayers(*Session),
                               std::chrono::steady_clock::now());
  });

  setFixedSize(kDesignClient.width, kDesignClient.height);
  move(kFormPlace.x, kFormPlace.y);

  FormCreate();
  if (lan != nullptr && Session->IsServer()) StartAnnouncement(*lan);
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still closes its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  CreateSession();
  const bool open = OpenServerSession(*Session);
  Timer1->start();
  DrainTimer->start();
  // A window of eight OffLine labels would look like a server that works: once the window is
  // up, it says what happened.
  if (!open) QTimer::singleShot(0, this, &TForm1::ReportOpenFailure);
}

void TForm1::ReportOpenFailure() {
  QMessageBox::critical(this, windowTitle(), QString::fromStdString(OpenFailureText()));
  close();
  QCoreApplication::exit(kOpenFailureStatus);
}

void TForm1::Timer1Timer() {
  TickStep(*Session, Tally, ReceivedCount, *this);
}

// The label is found in the window's own table (its name is one of kLabels'), not looked up
// among the window's children on every tick.
void TForm1::SetLabelCaption(const char* name, const std::string& caption) {
  for (int i = 0; i < kShownPlayers; ++i) {
    if (std::strcmp(kLabels[i].name, name) != 0) continue;
    if (QLabel* label = this->*kLabelFields[i]; label != nullptr)
      SetCaption(label, i, QString::fromStdString(caption));
    return;
  }
}

void TForm1::StartAnnouncement(vexlo::discovery::Discovery& lan) {
  Announcer = lan.MakeAnnouncer();
  Announcement = std::make_unique<vexlo::discovery::SessionAnnouncement>(
      Announcer.get(),
      [](const std::string& text) { std::fputs(("chatserver: " + text + "\n").c_str(), stderr); });
  Announcement->Start(vexlo::SessionPort, kSessionSize, std::chrono::steady_clock::now());
}

// The addresses are read when the tooltip is about to show, so that it follows the network.
QString TForm1::WhereToolTip() const {
  const std::vector<std::string> addresses = vexlo::LocalIPv4Addresses();
  QString text = QStringLiteral("接続先: ");
  if (addresses.empty()) text += QStringLiteral("ループバックのみ（ネットワークが上がってないお）");
  for (std::size_t i = 0; i < addresses.size(); ++i)
    text += (i > 0 ? QStringLiteral(", ") : QString()) + QString::fromStdString(addresses[i]);
  if (Announcement == nullptr) return text;
  if (!Announcement->Name().empty())
    return text + QStringLiteral("\nLANに「%1」として公開中: %2")
                      .arg(QString::fromStdString(Announcement->Name()),
                           QString::fromStdString(Announcement->Host()));
  if (!Announcement->Problem().empty())
    return text + QStringLiteral("\nLANには公開してないお: %1")
                      .arg(QString::fromStdString(Announcement->Problem()));
  return text + QStringLiteral("\nLANに公開する途中: %1")
                    .arg(QString::fromStdString(Announcement->Host()));
}

bool TForm1::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) setToolTip(WhereToolTip());
  return TSessionForm::event(event);
}

// A label's tooltip names its player ID, and under it where the server can be reached.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  auto* label = qobject_cast<QLabel*>(watched);
  if (label == nullptr || event->type() != QEvent::ToolTip)
    return TSessionForm::eventFilter(watched, event);
  setToolTip(WhereToolTip());
  QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                     label->toolTip() + QLatin1Char('\n') + toolTip(), label);
  return true;
}

void TForm1::FormClose() {
  // The LAN hears that the session is gone before its clients are cut off.
  if (Announcement != nullptr) Announcement->Withdraw();
  DrainTimer->stop();
  ReleaseSession(*Timer1, &vexlo::TVXNetworkSession::CloseSession);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Session != nullptr) FormClose();
  event->accept();
}

}  // namespace chatserver
