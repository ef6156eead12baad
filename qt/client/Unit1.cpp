#include "qt/client/Unit1.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QCompleter>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QValidator>
#include <algorithm>
#include <cstdio>

#include "VXNetworkLibrary.h"
#include "forms/ChatBox.h"

namespace chatclient {
namespace {

// Matches the row's whole text (name, address, players), and puts only the address into the box.
class AddressCompleter : public QCompleter {
 public:
  using QCompleter::QCompleter;
  QString pathFromIndex(const QModelIndex& index) const override {
    return index.data(Qt::UserRole).toString();
  }
};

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

// The user's settings of the client: the last address that joined.
constexpr char kLastAddressKey[] = "LastAddress";
QString LoadLastAddress() {
  const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vexlo Chat"),
                           QStringLiteral("chatclient"));
  return settings.value(QLatin1String(kLastAddressKey)).toString();
}
void SaveLastAddress(const QString& address) {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vexlo Chat"),
                     QStringLiteral("chatclient"));
  settings.setValue(QLatin1String(kLastAddressKey), address);
}

QString ShownLine(const QString& line) {
  return QString::fromStdString(ShownLine(line.toStdString()));
}

TForm1::TForm1(vexlo::Platform& platform, vexlo::discovery::Discovery* lan, QWidget* parent)
    : TSessionForm(platform, parent) {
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
  // The history is reached with Tab like the other controls and read with the cursor keys (a
  // caret that only moves and selects, so that a line can be copied); Tab moves on from it.
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo1->setFocusPolicy(Qt::StrongFocus);
  Memo1->setTabChangesFocus(true);
  Memo1->setAccessibleName(QString::fromUtf8(kMemoAccessible.name));
  Memo1->setAccessibleDescription(QString::fromUtf8(kMemoAccessible.description));

  Button1 = new QPushButton(QString::fromUtf8(kJoinCaption), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  // A click leaves the focus where the typing goes; Tab still reaches the button.
  Button1->setFocusPolicy(Qt::TabFocus);
  Button1->setAccessibleDescription(QString::fromUtf8(kButtonDescription));  // named by its caption
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setMaxLength(kMaxBoxUnits);
  Edit1->setValidator(new OneLineValidator(Edit1));
  NameBox(kJoinCaption);
  connect(Edit1, &QLineEdit::textChanged, this, &TForm1::CheckBoxLength);
  // The button is the form's default button: Enter in the edit box clicks it while it is
  // enabled.
  connect(Edit1, &QLineEdit::returnPressed, this, [this] {
    if (Button1->isEnabled()) Button1->click();
  });

  setTabOrder(Memo1, Button1);
  setTabOrder(Button1, Edit1);
  // PageUp, PageDown and Ctrl+End in the box move the history (eventFilter).
  Edit1->installEventFilter(this);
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
  // The last address that joined stands in the box, selected, so that Enter joins it again and
  // typing replaces it.
  if (const QString last = LoadLastAddress(); !last.isEmpty()) {
    Edit1->setText(last);
    Edit1->selectAll();
  }
  if (lan != nullptr) StartBrowsing(*lan);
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
    StopBrowsing();
    JoiningAddress = Edit1->text();
  }
  ClickStep(*Session, Joined, *this);
}

void TForm1::TakeArguments(const QStringList& arguments) {
  if (arguments.isEmpty() || Joined || Button1->text() != QString::fromUtf8(kJoinCaption)) return;
  Edit1->setText(arguments.front());
  Edit1->selectAll();
}

void TForm1::Timer1Timer() {
  const bool joined_before = Joined;
  TickStep(*Session, Joined, *this);
  if (Joined && !joined_before) SaveLastAddress(JoiningAddress);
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
  NameBox(caption);
}

// What a screen reader says of the box: the address until the join has completed, then the line.
void TForm1::NameBox(const char* caption) {
  const AccessibleText& box = BoxAccessible(caption);
  Edit1->setAccessibleName(QString::fromUtf8(box.name));
  Edit1->setAccessibleDescription(QString::fromUtf8(box.description));
}

void TForm1::RunTimer(bool on) {
  if (on)
    Timer1->start();
  else
    Timer1->stop();
}

void TForm1::StartBrowsing(vexlo::discovery::Discovery& lan) {
  OfferList = new QStandardItemModel(this);
  OfferCompleter = new AddressCompleter(OfferList, this);
  OfferCompleter->setObjectName(QStringLiteral("OfferCompleter"));
  OfferCompleter->setCompletionMode(QCompleter::PopupCompletion);
  OfferCompleter->setFilterMode(Qt::MatchContains);
  OfferCompleter->setCaseSensitivity(Qt::CaseInsensitive);
  OfferCompleter->setCompletionRole(Qt::DisplayRole);
  Edit1->setCompleter(OfferCompleter);
  OfferCompleter->popup()->installEventFilter(this);
  connect(Edit1, &QLineEdit::textEdited, OfferCompleter, [this](const QString& text) {
    if (OfferCompleter->completionMode() == QCompleter::PopupCompletion) return;
    OfferCompleter->setCompletionMode(QCompleter::PopupCompletion);
    OfferCompleter->setCompletionPrefix(text);
    OfferCompleter->complete();
  });

  Browser = lan.MakeBrowser();
  vexlo::discovery::Browser::Listener listener;
  listener.found = [this](const vexlo::discovery::FoundSession& session) {
    Offers.Found(session);
    ShowOffers();
  };
  listener.gone = [this](const std::string& name, int if_index) {
    Offers.Gone(name, if_index);
    ShowOffers();
  };
  listener.failed = [](const std::string& reason) {
    std::fputs(("chatclient: no more sessions heard on the LAN: " + reason + "\n").c_str(), stderr);
  };
  std::string reason;
  if (!Browser->Start(listener, reason)) {
    std::fputs(("chatclient: cannot look for sessions on the LAN: " + reason + "\n").c_str(),
               stderr);
    Browser.reset();
  }
}

void TForm1::StopBrowsing() {
  if (Browser != nullptr) Browser->Stop();
  Browser.reset();
  if (OfferCompleter == nullptr) return;
  OfferCompleter->popup()->removeEventFilter(this);
  OfferCompleter->popup()->hide();
  Edit1->setCompleter(nullptr);
  Edit1->setToolTip(QString());
  Offers.Clear();
  OfferList->clear();
}

// A list on show is not changed under the user's hands (the completer would lose the row gone
// to): it catches up when it closes.
void TForm1::ShowOffers() {
  if (OfferCompleter->popup()->isVisible()) {
    OffersChangedWhileShown = true;
    return;
  }
  OffersChangedWhileShown = false;
  OfferList->clear();
  for (const vexlo::discovery::SessionOffer& offer : Offers.Offers()) {
    const QString address = QString::fromStdString(offer.address);
    // Every address of the session, the one to join first; choosing the row puts that one
    // into the box.
    QString addresses = address;
    for (const std::string& other : offer.other_addresses)
      addresses += QStringLiteral(", ") + QString::fromStdString(other);
    auto* row =
        new QStandardItem(QStringLiteral("%1  %2  %3")
                              .arg(QString::fromStdString(offer.name), addresses,
                                   offer.players.empty() ? QStringLiteral("?")
                                                         : QString::fromStdString(offer.players)));
    row->setData(address, Qt::UserRole);
    row->setEditable(false);
    OfferList->appendRow(row);
  }
  Edit1->setToolTip(
      Offers.Offers().empty()
          ? QString()
          : QStringLiteral("LANのセッション: %1件（↓キーで一覧）").arg(Offers.Offers().size()));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (OfferCompleter != nullptr && watched == OfferCompleter->popup() &&
      event->type() == QEvent::Hide && OffersChangedWhileShown)
    QTimer::singleShot(0, this, [this] {
      if (OfferCompleter != nullptr) ShowOffers();
    });
  // The Down key in the address box shows every session offered, whatever has been typed.
  if (watched == Edit1 && event->type() == QEvent::KeyPress && OfferCompleter != nullptr &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && OfferList->rowCount() > 0 &&
      !OfferCompleter->popup()->isVisible()) {
    // Unfiltered, so that every row can be chosen whatever the box holds; typing filters again.
    OfferCompleter->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    OfferCompleter->setCompletionPrefix(QString());
    OfferCompleter->complete();
    return true;
  }
  if (watched == Edit1 && event->type() == QEvent::KeyPress &&
      ScrollHistoryByKey(*static_cast<QKeyEvent*>(event)))
    return true;
  return TSessionForm::eventFilter(watched, event);
}

// PageUp and PageDown in the box scroll the history a page, Ctrl+End takes it to the newest line
// (which it then follows again); the box keeps the focus and its text.
bool TForm1::ScrollHistoryByKey(const QKeyEvent& key) {
  QScrollBar* lines = Memo1->verticalScrollBar();
  const Qt::KeyboardModifiers held = key.modifiers() & ~Qt::KeypadModifier;
  if (key.key() == Qt::Key_PageUp && held == Qt::NoModifier) {
    lines->setValue(lines->value() - lines->pageStep());
  } else if (key.key() == Qt::Key_PageDown && held == Qt::NoModifier) {
    lines->setValue(lines->value() + lines->pageStep());
  } else if (key.key() == Qt::Key_End && held == Qt::ControlModifier) {
    lines->setValue(lines->maximum());
  } else {
    return false;
  }
  return true;
}

void TForm1::FormClose() {
  StopBrowsing();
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

void TForm1::LinesFromAnother() {
  if (!Nudge.LinesFromAnother(isActiveWindow())) return;
  ++AttentionAsked;
  QApplication::alert(this);
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) Nudge.Activated();
  TSessionForm::changeEvent(event);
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
