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

constexpr std::int32_t kSessionSize = 8;

// The labels in ID order and where each stands: two columns of four.
struct LabelPlace {
  QLabel* TForm1::*label;
  int left;
  int top;
};
constexpr LabelPlace kLabelPlaces[kShownPlayers] = {
    {&TForm1::Label1, 16, 16},  {&TForm1::Label2, 16, 40},  {&TForm1::Label3, 16, 64},
    {&TForm1::Label4, 16, 88},  {&TForm1::Label5, 144, 16}, {&TForm1::Label6, 144, 40},
    {&TForm1::Label7, 144, 64}, {&TForm1::Label8, 144, 88},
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
  setWindowTitle(QStringLiteral("Vexlo Chat　鯖"));

  for (int i = 0; i < kShownPlayers; ++i) {
    const QString name = QStringLiteral("Label%1").arg(i + 1);
    QLabel* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(kLabelPlaces[i].left, kLabelPlaces[i].top, 33, 12);
    SetCaption(label, name);
    label->setToolTip(QString::fromStdString(StatusLineTip(i)));
    this->*kLabelPlaces[i].label = label;
  }

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  DrainTimer = new QTimer(this);
  DrainTimer->setObjectName(QStringLiteral("DrainTimer"));
  DrainTimer->setInterval(kDrainInterval);
  connect(DrainTimer, &QTimer::timeout, this, [this] {
    if (Session != nullptr) Tally.Drain(*Session);
  });

  setFixedSize(301, 125);
  move(286, 304);

  FormCreate();
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still closes its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  CreateSession();
  Session->CountServerData(true);  // the window only counts the lines for the server
  Session->OpenSession(kSessionSize);
  Timer1->start();
  DrainTimer->start();
  // A window of eight OffLine labels would look like a server that works: once the window is
  // up, it says what happened.
  if (!Session->IsServer()) QTimer::singleShot(0, this, &TForm1::ReportOpenFailure);
}

void TForm1::ReportOpenFailure() {
  QMessageBox::critical(this, windowTitle(),
                        QStringLiteral("TCPポート%1でセッションを開けなかったお(´・ω・｀)\n"
                                       "他のサーバーがもう動いてるかも？\n"
                                       "そっちを止めてから起動し直してちょ")
                            .arg(vexlo::SessionPort));
  close();
  QCoreApplication::exit(1);
}

void TForm1::Timer1Timer() {
  bool online[kShownPlayers];
  Tally.Tick(*Session, ReceivedCount, online);
  for (int i = 0; i < kShownPlayers; ++i) {
    auto* label = qobject_cast<QLabel*>(FindComponent(QStringLiteral("Label%1").arg(i + 1)));
    if (label != nullptr)
      SetCaption(label, QString::fromStdString(StatusCaption(online[i], ReceivedCount[i])));
  }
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
