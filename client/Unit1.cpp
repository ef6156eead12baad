#include "Unit1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QValidator>
#include <algorithm>

#include "ChatBox.h"
#include "VXNetworkLibrary.h"

namespace chatclient {
namespace {

// Makes the box's text one line as it changes, so that a paste of several lines shows what
// will be sent. The cursor keeps its distance to the end of the text.
class OneLineValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override {
    const bool has_break = std::any_of(input.cbegin(), input.cend(), [](QChar c) {
      return c == u'\n' || c == u'\r' || c == u'\u0085' || c == u'\u2028' || c == u'\u2029';
    });
    if (has_break) {
      const qsizetype after = input.size() - pos;
      input = QString::fromStdString(AsOneLine(input.toStdString()));
      pos = static_cast<int>(std::clamp<qsizetype>(input.size() - after, 0, input.size()));
    }
    return Acceptable;
  }
};

}  // namespace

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
  // A click leaves the focus where the typing goes; Tab still reaches the button.
  Button1->setFocusPolicy(Qt::TabFocus);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setMaxLength(kMaxBoxUnits);
  Edit1->setValidator(new OneLineValidator(Edit1));
  connect(Edit1, &QLineEdit::textChanged, this, &TForm1::CheckBoxLength);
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

  // The view follows new lines while it is at the bottom, and stays at the bottom when the
  // window shrinks; a reader who scrolled up keeps the lines being read.
  QScrollBar* lines = Memo1->verticalScrollBar();
  connect(lines, &QScrollBar::valueChanged, this,
          [this, lines](int value) { MemoAtBottom = value >= lines->maximum(); });
  connect(lines, &QScrollBar::rangeChanged, this, [this, lines](int, int maximum) {
    if (MemoAtBottom)
      lines->setValue(maximum);
    else  // the window grew until the reader's place is the bottom
      MemoAtBottom = lines->value() >= maximum;
  });

  setMinimumSize(kMinWidth, kMinHeight);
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
  TickStep(*Session, Joined, ConnectionStood, *this);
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

// The line goes in at the end without moving the memo's own cursor, so a selection stays; the
// view keeps its place across the line (and across the oldest lines leaving), unless it is at
// the bottom, where it follows (rangeChanged). It stays where it is sideways: a long line does
// not pull the view to its end.
void TForm1::AddLine(const std::string& line) {
  QScrollBar* lines = Memo1->verticalScrollBar();
  QScrollBar* across = Memo1->horizontalScrollBar();
  const bool follow = MemoAtBottom;
  const int top = lines->value();
  const int left = across->value();
  QTextDocument* document = Memo1->document();
  const int blocks_before = document->blockCount();

  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  if (MemoHasLines) end.insertBlock();
  end.insertText(QString::fromStdString(line));
  const int added = MemoHasLines ? 1 : 0;
  MemoHasLines = true;
  TrimMemo();

  const int dropped = blocks_before + added - document->blockCount();
  lines->setValue(follow ? lines->maximum() : std::max(0, top - dropped));
  across->setValue(left);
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

void TForm1::ShowNote(const std::string& note) {
  QToolTip::showText(Edit1->mapToGlobal(QPoint(0, Edit1->height())), QString::fromStdString(note),
                     Edit1);
}

void TForm1::FocusEdit() {
  Edit1->setFocus();
}

void TForm1::CheckBoxLength() {
  const qsizetype before = BoxUnits;
  BoxUnits = Edit1->text().size();
  if (!BoxChangeToCheck(static_cast<std::size_t>(BoxUnits), static_cast<std::size_t>(before),
                        Joined))
    return;
  const std::string note = LengthNote(Edit1->text().toStdString());
  if (!note.empty()) ShowNote(note);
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
