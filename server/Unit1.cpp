#include "Unit1.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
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

void UseFormFont(QWidget* form) {
  // IPA P Gothic is the proportional Japanese Gothic closest to the form's font.
  QFont::insertSubstitution(QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(12);
  form->setFont(font);
}

// A label is as wide as its caption, like a label that sizes itself to its text.
void SetCaption(QLabel* label, const QString& caption) {
  label->setText(caption);
  label->adjustSize();
}

}  // namespace

TForm1::TForm1(vexlo::Platform& platform, QWidget* parent) : QWidget(parent), Net(platform) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vexlo Chat　鯖"));
  UseFormFont(this);

  for (int i = 0; i < kShownPlayers; ++i) {
    const QString name = QStringLiteral("Label%1").arg(i + 1);
    QLabel* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(kLabelPlaces[i].left, kLabelPlaces[i].top, 33, 12);
    SetCaption(label, name);
    this->*kLabelPlaces[i].label = label;
  }

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  setFixedSize(301, 125);
  move(286, 304);

  FormCreate();
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still closes its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  Session = new vexlo::TVXNetworkSession(Net);
  Session->OpenSession(kSessionSize);
  Timer1->start();
}

void TForm1::Timer1Timer() {
  bool online[kShownPlayers];
  TallyTick(*Session, ReceivedCount, online);
  for (int i = 0; i < kShownPlayers; ++i) {
    auto* label = qobject_cast<QLabel*>(FindComponent(QStringLiteral("Label%1").arg(i + 1)));
    if (label != nullptr)
      SetCaption(label, QString::fromStdString(StatusCaption(online[i], ReceivedCount[i])));
  }
}

void TForm1::FormClose() {
  Timer1->stop();
  Session->CloseSession();
  delete Session;  // writes Vexlo.txt beside the program
  Session = nullptr;
}

QObject* TForm1::FindComponent(const QString& name) const {
  return findChild<QObject*>(name);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Session != nullptr) FormClose();
  event->accept();
}

}  // namespace chatserver
