#include "Unit1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "VXNetworkLibrary.h"

namespace chatclient {

QString ShownLine(const QString& line) {
  return QString::fromStdString(ShownLine(line.toStdString()));
}

TForm1::TForm1(vexlo::Platform& platform, QWidget* parent) : TSessionForm(platform, parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kFormCaption));
  // The menu entry this window belongs to (Wayland's app ID; on X11 the entry names the window's
  // class "chatclient" as StartupWMClass).
  QGuiApplication::setDesktopFileName(QStringLiteral("vexlo-chatclient"));

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setMaximumBlockCount(kMemoMaxLines);

  Button1 = new QPushButton(QString::fromUtf8(kJoinCaption), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  // The button is the form's default button: Enter in the edit box clicks it while it is
  // enabled.
  connect(Edit1, &QLineEdit::returnPressed, this, [this] {
    if (Button1->isEnabled()) Button1->click();
  });

  setTabOrder(Memo1, Button1);
  setTabOrder(Button1, Edit1);
  // Typing starts in the edit box: the address first, then the chat lines.
  Edit1->setFocus();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kTimer1Interval);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  resize(kDesignClient.width, kDesignClient.height);
  move(kFormPlace.x, kFormPlace.y);
  PlaceControls();

  FormCreate();
}

TForm1::~TForm1() {
  // A window destroyed without having been closed still frees its session and writes its log.
  if (Session != nullptr) FormClose();
}

void TForm1::FormCreate() {
  CreateSession();
}

void TForm1::Button1Click() {
  ClickStep(*Session, Joined, *this);
}

void TForm1::Timer1Timer() {
  TickStep(*Session, Joined, *this);
}

std::string TForm1::EditText() {
  return Edit1->text().toStdString();
}

void TForm1::ClearEdit() {
  Edit1->clear();
}

void TForm1::ShowButton(const char* caption, bool enabled) {
  Button1->setText(QString::fromUtf8(caption));
  Button1->setEnabled(enabled);
}

void TForm1::RunTimer(bool on) {
  if (on)
    Timer1->start();
  else
    Timer1->stop();
}

void TForm1::FormClose() {
  ReleaseSession(*Timer1, &vexlo::TVXNetworkSession::LeaveSession);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Session != nullptr) FormClose();
  event->accept();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls();
}

void TForm1::AddLine(const std::string& line) {
  QTextCursor end(Memo1->document());
  end.movePosition(QTextCursor::End);
  if (MemoHasLines) end.insertBlock();
  end.insertText(QString::fromStdString(line));
  MemoHasLines = true;
  TrimMemo();
  end.movePosition(QTextCursor::End);
  Memo1->setTextCursor(end);
  Memo1->ensureCursorVisible();
}

// The oldest lines go, at once, until the rest is within the character bound (the line bound is
// the document's own).
void TForm1::TrimMemo() {
  QTextDocument* document = Memo1->document();
  const int excess = document->characterCount() - kMemoMaxChars;
  if (excess <= 0) return;
  QTextBlock last_cut = document->findBlock(excess);
  if (!last_cut.next().isValid()) last_cut = last_cut.previous();  // the newest line stays
  if (!last_cut.isValid()) return;
  QTextCursor cut(document);
  cut.movePosition(QTextCursor::Start);
  cut.setPosition(last_cut.next().position(), QTextCursor::KeepAnchor);
  cut.removeSelectedText();
}

void TForm1::PlaceControls() {
  QWidget* const controls[] = {Memo1, Button1, Edit1};
  for (int k = 0; k < 3; ++k) {
    const vexlo::form::Rect r =
        vexlo::form::Anchored(kControls[k], kDesignClient, {width(), height()});
    controls[k]->setGeometry(r.left, r.top, r.width, r.height);
  }
}

}  // namespace chatclient
