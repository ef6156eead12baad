#include "Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "ServerTally.h"
#include "VXNetworkLibrary.h"

namespace chatserver {
namespace {

// The labels in ID order.
QLabel* TForm1::*const kLabelFields[kShownPlayers] = {
    &TForm1::Label1, &TForm1::Label2, &TForm1::Label3, &TForm1::Label4,
    &TForm1::Label5, &TForm1::Label6, &TForm1::Label7, &TForm1::Label8,
};

// A label is as wide as its caption, like a label that sizes itself to its text.
void SetCaption(QLabel* label, const QString& caption) {
  label->setText(caption);
  label->adjustSize();
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform, QWidget* parent) : TSessionForm(platform, parent) {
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
    SetCaption(label, name);
    label->setToolTip(QString::fromStdString(StatusLineTip(i)));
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
    if (Session != nullptr) Tally.Drain(*Session);
  });

  setFixedSize(kDesignClient.width, kDesignClient.height);
  move(kFormPlace.x, kFormPlace.y);

  FormCreate();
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

void TForm1::SetLabelCaption(const char* name, const std::string& caption) {
  auto* label = qobject_cast<QLabel*>(FindComponent(QString::fromUtf8(name)));
  if (label != nullptr) SetCaption(label, QString::fromStdString(caption));
}

void TForm1::FormClose() {
  DrainTimer->stop();
  ReleaseSession(*Timer1, &vexlo::TVXNetworkSession::CloseSession);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Session != nullptr) FormClose();
  event->accept();
}

}  // namespace chatserver
