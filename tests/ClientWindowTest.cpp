// The chat client window on the fake platform, offscreen. The test plays the server: it
// completes the connect, delivers the server's frames on the client's socket and reads back
// what the client sent; ticks are called directly unless the timer itself is the point.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "FakePlatform.h"
#include "TextCodec.h"
#include "VXNetworkLibrary.h"
#include "chat/FailureWords.h"
#include "qt/client/Unit1.h"
#include "tests/FakeDiscovery.h"
#include "tests/WindowCases.h"
#include "tests/WireBytes.h"

namespace {

using chatclient::TForm1;
using vexlo::FakePlatform;

using namespace vexlo::wire;
using namespace vexlo::window_cases;

// The window as the cases of every toolkit's chat window drive it (WindowCases.h): its widgets,
// keys and clicks as QTest gives them.
std::string Utf8(const QString& text) {
  return text.toStdString();
}

// The rectangle is the widget's geometry(), so x and y count from its parent's top left corner,
// not from the screen's.
vexlo::form::Rect PlaceOf(const QWidget* widget) {
  const QRect r = widget->geometry();
  return {r.x(), r.y(), r.width(), r.height()};
}

// Translates the toolkit-neutral calls of the shared cases into Qt widget calls. It holds a
// reference to the fixture's pointer rather than a form of its own, so after Free or Restart the
// fixture's tests and this adapter still see the same form, or the same null.
class QtClientWindow : public ClientWindow {
 public:
  QtClientWindow(std::unique_ptr<TForm1>& form, std::function<std::unique_ptr<TForm1>()> make)
      : form_(form), make_(std::move(make)) {}
  // A tooltip belongs to the application, not to the form, so one left showing would still be
  // visible to the next test's Note().
  ~QtClientWindow() { QToolTip::hideText(); }

  void Show() override { form_->show(); }
  // Waits until the window system reports the window as active. QApplication::focusWidget() is
  // null while no window of the program has the focus, and TypeKeys, PressKey and
  // PressEnterInFocus send their keys to that widget.
  void ShowActive() override {
    QToolTip::hideText();
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  }

  // Replaces the whole text at once and sends no key events. TypeKeys is the way in for cases that
  // need real typing at the cursor.
  void Type(const std::string& text) override {
    form_->Edit1->setText(QString::fromStdString(text));
  }
  void Click() override { form_->Button1->click(); }
  // Sends a press and a release through event handling, where Click() calls the button's click()
  // directly.
  void MouseClick() override { QTest::mouseClick(form_->Button1, Qt::LeftButton); }
  void PressEnter() override { QTest::keyClick(form_->Edit1, Qt::Key_Return); }
  void PressEnterInFocus() override {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  }
  void TypeKeys(const std::string& ascii) override {
    QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(ascii));
  }
  void FocusButton() override { form_->Button1->setFocus(); }
  void FocusBox() override { form_->Edit1->setFocus(); }
  // The key's enum value is the index into kKeys, so the table must keep the order in which Key
  // declares its values. The modifiers are a bit mask: kShift | kCtrl holds both down. The focus
  // is checked before the key goes out, so a case that lost it fails here with a clear message.
  void PressKey(Key key, unsigned modifiers) override {
    static constexpr Qt::Key kKeys[] = {Qt::Key_Tab,  Qt::Key_PageUp, Qt::Key_PageDown,
                                        Qt::Key_Home, Qt::Key_End,    Qt::Key_Down};
    Qt::KeyboardModifiers held;
    if ((modifiers & kShift) != 0) held |= Qt::ShiftModifier;
    if ((modifiers & kCtrl) != 0) held |= Qt::ControlModifier;
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, kKeys[static_cast<int>(key)], held);
  }
  void PressSpaceOnButton() override { QTest::keyClick(form_->Button1, Qt::Key_Space); }
  // The text travels over the real clipboard, because QLineEdit::paste() takes no argument. It
  // goes in at the cursor, replaces a selection and is subject to the box's maxLength.
  bool Paste(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    form_->Edit1->paste();
    return true;
  }
  // Sends out the events queued by the resize, layout requests among them, so that a place read
  // right afterwards is the new one.
  void ResizeClient(vexlo::form::Size size) override {
    form_->resize(QSize(size.width, size.height));
    QApplication::sendPostedEvents();
  }
  void ResizeBy(int height) override { form_->resize(form_->width(), form_->height() + height); }
  void Close() override { form_->close(); }
  void Free() override { form_.reset(); }
  // The old form is destroyed before the new one is built. Assigning make_() alone would construct
  // the second form while the first was still alive, with both on the same fake platform and
  // discovery.
  void Restart() override {
    form_.reset();
    form_ = make_();
  }
  // Hands the address to the new form as its only argument, after the restart, since Restart
  // replaces the form that would have received it.
  void RestartWith(const std::string& address) override {
    Restart();
    form_->TakeArguments({QString::fromStdString(address)});
  }

  // Runs the timer's handler directly, so a case decides exactly how many ticks happen and needs
  // no event loop for them.
  void Tick() override { form_->Timer1Timer(); }
  // Runs the event loop while waiting, so the form's own timer can fire too. It gives up after
  // 5000 ms and returns false.
  bool WaitFor(const std::function<bool()>& done) override { return QTest::qWaitFor(done, 5000); }
  void LetItLayOut() override { QApplication::processEvents(); }
  void HideNote() override { QToolTip::hideText(); }

  std::string Title() override { return Utf8(form_->windowTitle()); }
  std::string Caption() override { return Utf8(form_->Button1->text()); }
  bool ButtonEnabled() override { return form_->Button1->isEnabled(); }
  bool TimerOn() override { return form_->Timer1->isActive(); }
  bool Joined() override { return form_->Joined; }
  bool HasSession() override { return form_->Session != nullptr; }
  bool Gone() override { return !form_->isVisible(); }
  // An empty memo has to be told apart first: splitting an empty string gives one empty line, not
  // none. The text "a\nb" gives two lines.
  std::vector<std::string> Memo() override {
    const QString text = form_->Memo1->toPlainText();
    std::vector<std::string> lines;
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(Utf8(line));
    return lines;
  }
  std::string Box() override { return Utf8(form_->Edit1->text()); }
  std::string SelectedInBox() override { return Utf8(form_->Edit1->selectedText()); }
  // Counts UTF-16 units, the measure maxLength also uses, so a character outside the basic plane
  // counts as two.
  int BoxUnits() override { return static_cast<int>(form_->Edit1->text().size()); }
  int BoxLimit() override { return form_->Edit1->maxLength(); }
  // The visibility check comes first, so a note that has been hidden reads as empty whatever text
  // the tooltip last held.
  std::string Note() override { return QToolTip::isVisible() ? Utf8(QToolTip::text()) : ""; }
  // Asks the form, not the application: the form remembers which child has its focus even while
  // another window is active.
  bool FocusInBox() override { return form_->focusWidget() == form_->Edit1; }
  std::string AccessibleName(ClientControl control) override {
    return Utf8(AccessibleText(Widget(control), QAccessible::Name));
  }
  // Qt has no call that simply deactivates a window, so the form goes to the background by
  // activating a second one. That window is made on first use and kept for later calls. Both
  // directions wait until the change has really happened.
  void Activate(bool active) override {
    QWidget* window = form_.get();
    if (!active) {
      if (other_ == nullptr) {
        other_ = std::make_unique<QWidget>();
        other_->resize(100, 100);
      }
      other_->show();
      window = other_.get();
    }
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  int AttentionAsked() override { return form_->AttentionAsked; }
  // Unlike FocusInBox, this asks the whole application, so it is empty while none of its windows
  // has the focus and "(another)" when the focus is on something other than these three controls.
  std::string Focused() override {
    const QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr) return "";
    if (focused == form_->Memo1) return "Memo1";
    if (focused == form_->Button1) return "Button1";
    if (focused == form_->Edit1) return "Edit1";
    return "(another)";
  }
  bool FocusGoesToTheBox() override { return form_->focusWidget() == form_->Edit1; }
  // The found object is compared by address with the form's own members, so a component that
  // merely carries the right name is reported as "(another)".
  std::string ComponentFound(const std::string& name) override {
    const QObject* found = form_->FindComponent(QString::fromStdString(name));
    if (found == nullptr) return "";
    if (found == form_->Memo1) return "Memo1";
    if (found == form_->Button1) return "Button1";
    if (found == form_->Edit1) return "Edit1";
    return "(another)";
  }
  vexlo::form::Size ClientSize() override { return {form_->width(), form_->height()}; }
  // The leading :: is needed: inside the class this method hides the free function of the same
  // name.
  vexlo::form::Rect PlaceOf(ClientControl control) override { return ::PlaceOf(Widget(control)); }
  // The switch has no default, which lets a compiler warn when a control is added to the enum but
  // not here. The null after it is for a value outside the enum.
  QWidget* Widget(ClientControl control) const {
    switch (control) {
      case ClientControl::kMemo1:
        return form_->Memo1;
      case ClientControl::kButton1:
        return form_->Button1;
      case ClientControl::kEdit1:
        return form_->Edit1;
    }
    return nullptr;
  }
  // What the accessibility interface, which AT-SPI serves to screen readers, says of the widget.
  static QString AccessibleText(QWidget* widget, QAccessible::Text which) {
    // A widget without an accessibility interface yields "(none)", so a case fails on a readable
    // text and not on a null pointer.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(which) : QStringLiteral("(none)");
  }
  // QPlainTextEdit scrolls vertically in lines, not pixels, and the memo does not wrap, so this
  // value is the index of the first line in view, counted from 0.
  int Top() override { return Lines()->value(); }
  int MaxTop() override { return Lines()->maximum(); }
  void ScrollTo(int top) override { Lines()->setValue(top); }
  int Left() override { return Across()->value(); }
  // The bar is on show whether it is needed or not, so its visibility tells nothing. A maximum
  // above 0 means that some text is wider than the view.
  bool ScrollsAcross() override { return Across()->maximum() > 0; }
  void ScrollAcross(int left) override { Across()->setValue(left); }
  // Lines count from 0. The cursor starts at the beginning of the block and moves to its end with
  // the anchor left behind, so the selection holds the line without its line break.
  void SelectLine(int line) override {
    QTextCursor selection(form_->Memo1->document()->findBlockByNumber(line));
    selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    form_->Memo1->setTextCursor(selection);
  }
  std::string Selected() override { return Utf8(form_->Memo1->textCursor().selectedText()); }
  int MemoViewHeight() override { return form_->Memo1->viewport()->height(); }
  int LineHeight() override { return QFontMetrics(form_->Memo1->font()).lineSpacing(); }
  int WideCharWidth() override {
    return QFontMetrics(form_->Memo1->font()).horizontalAdvance(QChar(u'あ'));
  }

 private:
  QScrollBar* Lines() const { return form_->Memo1->verticalScrollBar(); }
  QScrollBar* Across() const { return form_->Memo1->horizontalScrollBar(); }

  // Owned by the fixture, which must therefore outlive this object. Free leaves it null, and most
  // methods here dereference it without asking.
  std::unique_ptr<TForm1>& form_;
  std::function<std::unique_ptr<TForm1>()> make_;
  std::unique_ptr<QWidget> other_;  // the active window while the form is in the background
};

// The order of the members is part of the setup. They are built from top to bottom and destroyed
// in reverse: the settings path, the platform and the discovery must exist before the form that
// uses them, and the form must be gone before they are.
class ClientWindowTest : public ::testing::Test {
 protected:
  QStringList MemoLines() const {
    const QString text = form->Memo1->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
  }

  // The user's settings in a folder of the test's own, empty at the start.
  QTemporaryDir settings_folder;
  // The value is of no use in itself. It is a member so that its initializer runs after the folder
  // exists and before the form is built, since setPath has no effect on QSettings objects that
  // already exist.
  const bool settings_here = [this] {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_folder.path());
    return true;
  }();
  FakePlatform fake;
  // Every window here listens for sessions on the LAN, to the fake DNS-SD service: what it
  // shows and does is the same as without.
  vexlo::testing::FakeDiscovery lan;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(fake, &lan);
  // The lambda builds a form on the same fakes as the first one, so after a restart the recorded
  // calls and the sessions on the LAN carry on.
  QtClientWindow window{form, [this] { return std::make_unique<TForm1>(fake, &lan); }};
  ClientPlay play{fake, window};  // the server's side
};

// Docks group the window with its menu entry: the entry's name for Wayland, and the entry names
// the window's X11 class.
TEST_F(ClientWindowTest, BelongsToItsMenuEntry) {
  // The name comes from the running application and not from a literal here, so the test fails if
  // the program's entry name and the packaged file drift apart.
  const QString entry = QGuiApplication::desktopFileName();
  QFile file(QStringLiteral(VEXLO_SOURCE_DIR "/packaging/") + entry + QStringLiteral(".desktop"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString() << ".desktop is missing";
  // The line breaks on both sides of the texts looked for make contains() match a whole line:
  // "Exec=chatclient --x" would not pass.
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=chatclient\n")));
  // The window's X11 class is the program's name.
  EXPECT_TRUE(text.contains(QStringLiteral("\nStartupWMClass=chatclient\n")));
}

TEST_F(ClientWindowTest, CarriesTheProjectIcon) {
  const QIcon icon = form->windowIcon();
  ASSERT_FALSE(icon.isNull());
  // QIcon does not enlarge a bitmap to the size asked for, so a size that the icon lacks shows up
  // as a smaller width.
  for (int size : {16, 32, 48, 64, 128, 256})
    EXPECT_EQ(icon.pixmap(size, size).width(), size) << size;
}

TEST_F(ClientWindowTest, TheFormFontHasAGlyphForEveryJapaneseText) {
  const QFont font = form->Button1->font();
  EXPECT_EQ(font.pixelSize(), 12);
  const QFontMetrics metrics(font);
  const QString texts =
      QStringLiteral("蔵接続中発言失敗再起動してちょ") +
      QStringLiteral("接続タイムアウトだおもう満員だってお・・・ﾋﾞｷﾋﾞｷバージョンが違う");
  // One QChar at a time is enough because these texts lie wholly in the basic plane. The character
  // is printed on failure, so a missing glyph can be named.
  for (const QChar c : texts) EXPECT_TRUE(metrics.inFont(c)) << QString(c).toStdString();
}

TEST_F(ClientWindowTest, MemoIsAReadOnlyLogWithBothScrollBarsAndNoWrapping) {
  EXPECT_TRUE(form->Memo1->isReadOnly());
  EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // A chat of days, or a flood at the window's pace, keeps the latest 100,000 lines.
  EXPECT_EQ(form->Memo1->maximumBlockCount(), 100000);
}

TEST_F(ClientWindowTest, TheMemoKeepsItsCharacterBoundDroppingTheOldestLines) {
  play.Join(1, {2, 3, 4, 5, 6, 7});
  constexpr int kLineChars = 1900;
  // Enough lines to fill the bound, and 20 more to force the oldest ones out. The number in front
  // makes each line a little longer than kLineChars, which only adds to the overflow.
  const int lines = chatclient::kMemoMaxChars / kLineChars + 20;
  for (int k = 0; k < lines; ++k) {
    const char mark = static_cast<char>('A' + k % 26);
    play.Relay(2 + k % 6, TextBlock(std::to_string(k) + std::string(kLineChars, mark)));
    form->Timer1Timer();
  }
  const QTextDocument* document = form->Memo1->document();
  EXPECT_LE(document->characterCount(), chatclient::kMemoMaxChars);
  // The lower limit shows that only as much is dropped as needed: the memo stays within two lines,
  // 3800 characters, of its bound and is not emptied wholesale.
  EXPECT_GT(document->characterCount(), chatclient::kMemoMaxChars - 2 * kLineChars);
  // The newest lines are all there, in order, and whole.
  const QStringList shown = MemoLines();
  // Without this an empty memo would pass, since the loop below would check nothing.
  ASSERT_FALSE(shown.isEmpty());
  for (int k = 0; k < shown.size(); ++k) {
    // Counts back from the last line sent. With 100 lines sent and 80 shown, the first row must be
    // number 20, so a gap or a missing newest line shifts the numbers and fails.
    const int number = lines - static_cast<int>(shown.size()) + k;
    const QChar mark(static_cast<char16_t>(u'A' + number % 26));
    // The letter after the number keeps a short number from matching the start of a longer one, as
    // 2 would match 20.
    EXPECT_TRUE(shown[k].startsWith(QString::number(number) + mark)) << k;
    EXPECT_EQ(shown[k].size(), QString::number(number).size() + kLineChars) << k;
  }
}

// What a screen reader hears of each control beside its name: its role, what it is for and
// whether it can be typed into.
TEST_F(ClientWindowTest, EveryControlSaysWhatItIsForToAScreenReader) {
  struct Expected {
    QWidget* widget;
    QAccessible::Role role;
    const char* description;
    bool read_only;
  };
  const Expected controls[] = {
      {form->Memo1, QAccessible::EditableText, chatclient::kMemoAccessible.description, true},
      {form->Button1, QAccessible::Button, chatclient::kButtonDescription, false},
      {form->Edit1, QAccessible::EditableText, chatclient::kAddressBoxAccessible.description,
       false},
  };
  for (const Expected& c : controls) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(accessible, nullptr) << c.widget->objectName().toStdString();
    EXPECT_EQ(accessible->role(), c.role) << c.widget->objectName().toStdString();
    EXPECT_EQ(accessible->text(QAccessible::Description).toStdString(), c.description);
    EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty());
    // The read-only state is compared for the text controls alone; for the button it has no
    // meaning.
    if (c.role == QAccessible::EditableText) {
      EXPECT_EQ(accessible->state().readOnly, c.read_only) << c.widget->objectName().toStdString();
    }
  }
  // Joining turns the address box into the box for chat lines, and its description has to change
  // with it, although the widget stays the same.
  play.Join(1, {});
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Edit1)
                ->text(QAccessible::Description)
                .toStdString(),
            chatclient::kLineBoxAccessible.description);
}

TEST(ChatLineOfTest, NeverReadsPastTheEndOfTheBlock) {
  // The block is cut out of a larger buffer whose tail must never reach the text.
  const std::string buffer = Le32(6) + "abcdXYZ";
  struct Case {
    std::int32_t size;
    std::string shown;
  };
  // The size given and the stated length both limit the text. Sizes 0 and 3 do not even hold the
  // length field, 4 holds nothing after it, 5 leaves one character, and 8 leaves four although six
  // are promised.
  const Case cases[] = {{0, ""}, {3, ""}, {4, ""}, {5, "a"}, {8, "abcd"}, {10, "abcdXY"}};
  for (const Case& c : cases) EXPECT_EQ(chatclient::ChatLineOf(buffer.data(), c.size), c.shown);
  EXPECT_EQ(chatclient::ChatLineOf(nullptr, 0), "");
}

// Starts each case with the window shown, active and the focus in the address box, as a user would
// find it before typing. The base fixture leaves its form hidden.
class OfferedSessionsTest : public ClientWindowTest {
 protected:
  OfferedSessionsTest() {
    form->show();
    form->activateWindow();
    (void)QTest::qWaitForWindowActive(form.get());
    form->Edit1->setFocus();
  }

  // Builds an answer as discovery would report it. Only name, address and players vary; the 2 is
  // the same number the cases pass to Lose when the session goes.
  static vexlo::discovery::FoundSession Heard(const std::string& name, const std::string& address,
                                              const std::string& players) {
    return {name, address, vexlo::SessionPort, players, 2, {}};
  }
  // The rows the completer offers for what is typed now, in order.
  QStringList Offered() const {
    QStringList rows;
    QCompleter* completer = form->Edit1->completer();
    if (completer == nullptr) return rows;
    // Walks the completer by row until setCurrentRow refuses one past the last. currentCompletion
    // is the text that choosing the row would put into the box, which is the address and not the
    // row as displayed.
    for (int i = 0; completer->setCurrentRow(i); ++i) rows << completer->currentCompletion();
    return rows;
  }
  // Reads the list behind the completer, without its filter, as the rows are displayed. Offered is
  // the counterpart that depends on what has been typed.
  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < form->OfferList->rowCount(); ++i)
      rows << form->OfferList->index(i, 0).data().toString();
    return rows;
  }
};

TEST_F(OfferedSessionsTest, OffersNameAddressAndPlayersNewestAnswerFirst) {
  ASSERT_TRUE(lan.browsing);
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  EXPECT_EQ(Rows(), (QStringList{"beta  10.0.0.2  0/8", "alpha  10.0.0.1  1/8"}));
  // Hearing a known session again replaces its row and moves it to the top, so alpha passes beta
  // and there are still two rows.
  lan.Hear(Heard("alpha", "10.0.0.1", "2/8"));  // alpha's players changed
  EXPECT_EQ(Rows(), (QStringList{"alpha  10.0.0.1  2/8", "beta  10.0.0.2  0/8"}));
  lan.Lose("beta", 2);
  EXPECT_EQ(Rows(), QStringList{"alpha  10.0.0.1  2/8"});
  // The box itself is as it was: empty, the start state's caption on the button.
  EXPECT_TRUE(form->Edit1->text().isEmpty());
  play.ExpectState("接続", true, false);
}

TEST_F(OfferedSessionsTest, TypingShowsTheSessionsWhoseNameOrAddressHoldsTheText) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "192.168.5.9", "0/8"));
  // Real key events are needed here, because QLineEdit does not open its completer for a text set
  // by setText.
  QTest::keyClicks(form->Edit1, QStringLiteral("bet"));
  EXPECT_TRUE(form->OfferCompleter->popup()->isVisible());
  EXPECT_EQ(Offered(), QStringList{"192.168.5.9"});  // what choosing it puts into the box
  QAbstractItemView* popup = form->OfferCompleter->popup();
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                    popup->visualRect(popup->model()->index(0, 0)).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("192.168.5.9"));
  form->Edit1->clear();
  // The prefix is set on the completer directly, which filters the list without opening it. "10.0"
  // is found in alpha's address and in neither part of beta.
  form->OfferCompleter->setCompletionPrefix(QStringLiteral("10.0"));
  EXPECT_EQ(Offered(), QStringList{"10.0.0.1"});
}

TEST_F(OfferedSessionsTest, TheDownKeyShowsAllAndChoosingOnePutsItsAddressIntoTheBox) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  form->Edit1->setFocus();
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  QAbstractItemView* popup = form->OfferCompleter->popup();
  ASSERT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->model()->rowCount(), 2);
  // The newest answer is on top, so alpha, heard first, is in row 1.
  const QModelIndex alpha = popup->model()->index(1, 0);  // the older answer
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(alpha).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("10.0.0.1"));
  EXPECT_FALSE(popup->isVisible());
  // Then Enter joins that address, as if it had been typed.
  QTest::keyClick(form->Edit1, Qt::Key_Return);
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777226,16)"});
  play.ExpectState("接続中", false, true);
}

// The row the user has gone to stays the one chosen while answers come and go; the list
// catches up once it closes.
TEST_F(OfferedSessionsTest, AListOnShowKeepsItsRowsWhileAnswersComeAndGo) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "0/8"));
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  QAbstractItemView* popup = form->OfferCompleter->popup();
  ASSERT_TRUE(popup->isVisible());
  // Moves the choice off the top row, so that a list rebuilt in newest-first order would change
  // what lies under it.
  popup->setCurrentIndex(popup->model()->index(1, 0));  // alpha
  // One session appears, one changes and the new one goes again, all while the list is open. None
  // of it may show in the rows yet.
  lan.Hear(Heard("gamma", "10.0.0.3", "0/8"));
  lan.Hear(Heard("beta", "10.0.0.2", "1/8"));
  lan.Lose("gamma", 2);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(Rows(), (QStringList{"beta  10.0.0.2  0/8", "alpha  10.0.0.1  1/8"}));
  EXPECT_EQ(popup->currentIndex().data().toString(), QStringLiteral("alpha  10.0.0.1  1/8"));
  // The click goes to wherever the current row is now, and the address that lands in the box
  // proves that the row still stands for alpha.
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                    popup->visualRect(popup->currentIndex()).center());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("10.0.0.1"));
  // The held-back changes arrive through the event loop after the list has closed, so the test
  // waits up to two seconds. Beta then shows 1/8, and gamma, which came and went meanwhile, does
  // not appear.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return Rows() == QStringList{"beta  10.0.0.2  1/8", "alpha  10.0.0.1  1/8"};
      },
      2000))
      << Rows().join(QStringLiteral(" | ")).toStdString();
}

TEST_F(OfferedSessionsTest, TheDownKeyWithNothingHeardDoesWhatItDidBefore) {
  QTest::keyClicks(form->Edit1, QStringLiteral("127.0.0.1"));
  // With no session heard there is nothing to open, so the key must leave both the popup and the
  // typed text alone.
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  EXPECT_FALSE(form->OfferCompleter->popup()->isVisible());
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("127.0.0.1"));
}

TEST_F(OfferedSessionsTest, JoiningEndsBrowsingAndTheBoxOffersNothingMore) {
  lan.Hear(Heard("alpha", "10.0.0.1", "1/8"));
  play.Join(1, {});
  EXPECT_FALSE(lan.browsing);
  // The completer is taken off the box itself, so no chat line typed later can open the list or be
  // replaced by an address.
  EXPECT_EQ(form->Edit1->completer(), nullptr);
  EXPECT_TRUE(form->Edit1->toolTip().isEmpty());
  // A chat line that looks like a session is sent as typed.
  QTest::keyClicks(form->Edit1, QStringLiteral("alpha"));
  QTest::keyClick(form->Edit1, Qt::Key_Down);
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("alpha"));
}

TEST(ClientWithoutDaemonTest, TheWindowWorksAsWithoutDiscovery) {
  FakePlatform fake;
  vexlo::testing::FakeDiscovery lan;
  // Set before the form is built, because the form starts browsing in its constructor. That is
  // also why this test does not use the fixture, whose form would already be browsing.
  lan.browse_failure = "avahi-daemon is not running (Daemon not running)";
  auto form = std::make_unique<TForm1>(fake, &lan);
  // One attempt was made and failed, and the form goes on to connect to a typed address as usual.
  EXPECT_EQ(lan.browsers_started, 1);
  form->Edit1->setText(QStringLiteral("127.0.0.1"));
  form->Button1->click();
  EXPECT_EQ(fake.CallTexts("connect"), std::vector<std::string>{"connect(100,2,2234,16777343,16)"});
  EXPECT_EQ(form->Button1->text(), QStringLiteral("接続中"));
}

// The Timer1 component of the client window polls the session ten times a second.
TEST_F(ClientWindowTest, Timer1IsAComponentThatTicksEveryTenthOfASecond) {
  EXPECT_EQ(form->Timer1->interval(), 100);
  EXPECT_EQ(form->FindComponent(QStringLiteral("Timer1")), form->Timer1);
}

// A character outside the basic plane is kept whole or dropped whole where a long line is cut,
// never cut in two.
TEST(QtShownLineTest, ACharacterOutsideTheBasicPlaneIsNeverCutInTwo) {
  // Each emoji takes two UTF-16 units, so the text has 1999 + 4 = 2003. A cut after 2000 units
  // would fall between the two halves of the first emoji; the expected result leaves that emoji
  // out altogether.
  const QString wide = QString(1999, QLatin1Char('d')) + QStringLiteral("😀😀");
  EXPECT_EQ(chatclient::ShownLine(wide),
            QString(1999, QLatin1Char('d')) + QStringLiteral("…（以下略）"));
}

// ---------------------------------------------------------------------------------------------
// The cases of every toolkit's chat window (WindowCases.h), read off this window's widgets.

class SharedClientCase : public ClientWindowTest,
                         public ::testing::WithParamInterface<ClientCase> {};

// Each case gets a fixture of its own, and so a new form, platform and settings folder. The case
// reaches the window only through play.
TEST_P(SharedClientCase, Runs) {
  GetParam().run(play);
}

// Makes one test out of each shared case. The prefix Qt marks them as this toolkit's, and
// ClientCaseName supplies the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Qt, SharedClientCase, ::testing::ValuesIn(ClientCases()), ClientCaseName);

}  // namespace
