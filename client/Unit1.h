// The chat client window: joins a session at the address typed into the edit box, then sends
// every line typed there to each player that is ready and shows the lines that come back.
//
// States, as the button shows them:
//   start    "接続"   enabled   timer off
//   joining  "接続中" disabled  timer on   (until the server's player is ready or an error text)
//   joined   "発言"   enabled   timer on   (for good, even when the connection is lost)
//   failed   "失敗"   disabled  timer off  (the error text and "再起動してちょ" in the log)
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "ChatLines.h"  // ChatLineOf, the text a received block shows

class QCloseEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QTimer;

namespace vexlo {
class Platform;
class TVXNetworkSession;
}  // namespace vexlo

namespace chatclient {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window runs FormCreate before it returns, so the session exists before the window is
  // first shown.
  explicit TForm1(vexlo::Platform& platform, QWidget* parent = nullptr);
  ~TForm1() override;

  void FormCreate();
  void Button1Click();
  void Timer1Timer();
  void FormClose();

  // The window's component with that object name, or null.
  QObject* FindComponent(const QString& name) const;

  QPlainTextEdit* Memo1 = nullptr;  // the chat log, read-only
  QPushButton* Button1 = nullptr;   // join, then send
  QLineEdit* Edit1 = nullptr;       // the server address, then the chat line
  QTimer* Timer1 = nullptr;         // polls the session every 100 ms

  vexlo::TVXNetworkSession* Session = nullptr;  // owned; from FormCreate to FormClose
  bool Joined = false;                          // set once, when the join has completed

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void AddLine(const QString& text);
  void PlaceControls();

  vexlo::Platform& Net;
  bool MemoHasLines = false;  // an empty memo and a memo of one empty line look alike
};

}  // namespace chatclient
