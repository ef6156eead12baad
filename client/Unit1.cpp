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
#include "FailureWords.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"

namespace chatclient {
namespace {

// The client area the controls are placed for: the outer 334 x 254 of the form less its
// 4-pixel border on each side and its 23-pixel caption. The anchors keep each control's
// distance to the edges it is anchored to.
constexpr int kDesignWidth = 326;
constexpr int kDesignHeight = 227;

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
  if (line.size() <= kMemoMaxLineChars) return line;
  qsizetype keep = kMemoMaxLineChars;
  if (line.at(keep - 1).isHighSurrogate()) --keep;  // a character is never cut in two
  return line.left(keep) + QString::fromUtf16(kCutMark);
}

TForm1::TForm1(vexlo::Platform& platform, QWidget* parent) : TSessionForm(platform, parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vexlo Chat 蔵"));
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

  Button1 = new QPushButton(QStringLiteral("接続"), this);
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
  Timer1->setInterval(100);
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
  resize(kDesignWidth, kDesignHeight);
  move(550, 275);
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
  if (!Joined) {
    Session->JoinSession(vexlo::Utf8ToCp932(Edit1->text().toStdString()));
    Timer1->start();
    Button1->setEnabled(false);
    Button1->setText(QStringLiteral("接続中"));
  } else {
    // A line typed after the server went away is not taken: the window shows why instead.
    if (ServerLost()) return;
    const LineCheck line = CheckLine(AsOneLine(Edit1->text().toStdString()));
    if (!line.fits) {  // kept in the box, to be shortened
      ShowNote(QString::fromStdString(TooLongNote(line.cp932.size())));
      Edit1->setFocus();
      return;
    }
    SendChatLine(*Session, line.cp932);
    if (line.unconvertible > 0)
      ShowNote(QString::fromStdString(UnconvertibleNote(line.unconvertible)));
  }
  Edit1->clear();
  Edit1->setFocus();
}

void TForm1::Timer1Timer() {
  if (!Joined) {
    if (const vexlo::TVXNetworkPlayer* host = Session->GetHostPlayer(); host != nullptr)
      ConnectionStood = ConnectionStood || host->Connected;
    std::string error;
    switch (PollJoin(*Session, error)) {
      case JoinProgress::kFailed:
        ShowFailure(QString::fromStdString(error));
        break;
      case JoinProgress::kJoined:
        Button1->setText(QStringLiteral("発言"));
        Button1->setEnabled(true);
        Joined = true;
        break;
      case JoinProgress::kWaiting:
        break;
    }
  }
  if (Joined) {
    // At most one line per player and tick; the rest wait for the next ticks.
    for (const ReceivedLine& line : TakeLineRound(*Session))
      AddLine(ShownLine(QString::fromStdString(vexlo::Cp932ToUtf8(line.text))));
    (void)ServerLost();
  }
}

void TForm1::ShowFailure(const QString& text) {
  Button1->setText(QStringLiteral("失敗"));
  Button1->setEnabled(false);
  AddLine(text);
  AddLine(QString::fromStdString(FailureWords(KindOfFailure(text.toStdString(), ConnectionStood))));
  AddLine(QStringLiteral("再起動してちょ"));
  Timer1->stop();
}

bool TForm1::ServerLost() {
  if (Session->IsPlayerReady(0)) return false;
  std::string error = Session->GetErrorMessage();
  if (error.empty()) error = vexlo::kDisconnectMessage;
  ShowFailure(QString::fromStdString(error));
  return true;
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
void TForm1::AddLine(const QString& text) {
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
  end.insertText(text);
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

void TForm1::ShowNote(const QString& note) {
  QToolTip::showText(Edit1->mapToGlobal(QPoint(0, Edit1->height())), note, Edit1);
}

// Only a change of more than one character at once (a paste, a drop) is checked as it happens:
// converting a long text at every key would slow typing, and Enter checks every line anyway.
void TForm1::CheckBoxLength() {
  const qsizetype units = Edit1->text().size();
  const bool pasted = units > BoxUnits + 1;
  BoxUnits = units;
  // Every character takes at most two bytes: a text of up to half a line's bytes fits.
  if (!Joined || !pasted || 2 * static_cast<std::size_t>(units) <= kMaxLineBytes) return;
  const LineCheck line = CheckLine(Edit1->text().toStdString());
  if (!line.fits) ShowNote(QString::fromStdString(TooLongNote(line.cp932.size())));
}

void TForm1::PlaceControls() {
  const int grow_x = width() - kDesignWidth;
  const int grow_y = height() - kDesignHeight;
  Memo1->setGeometry(8, 8, std::max(0, 310 + grow_x), std::max(0, 172 + grow_y));
  Button1->setGeometry(245 + grow_x, 187 + grow_y, 75, 25);
  Edit1->setGeometry(8, 195 + grow_y, std::max(0, 230 + grow_x), 20);
}

}  // namespace chatclient
