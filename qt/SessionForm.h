// What the two windows share: the form's font, finding a component by its object name, the one
// session the window owns, and the order in which a closing window lets go of it.
#pragma once

#include <QWidget>
#include <memory>

class QTimer;

namespace vexlo {

class Platform;
class TVXNetworkSession;

class TSessionForm : public QWidget {
 public:
  ~TSessionForm() override;

  // The window's component with that object name, or null.
  QObject* FindComponent(const QString& name) const;

  // Owned by the window from FormCreate to FormClose; freeing it writes Vexlo.txt beside the
  // program.
  std::unique_ptr<TVXNetworkSession> Session;

 protected:
  // Sets the form's font: "ＭＳ Ｐゴシック", 12 pixels; and the project's icon.
  TSessionForm(Platform& platform, QWidget* parent);

  // FormCreate's first step: the window's session on the window's platform.
  void CreateSession();
  // FormClose of both windows, in this order: stop the polling timer, so that no tick reaches the
  // session from here on; end the session's part in the network (CloseSession on the server,
  // LeaveSession on a client); free the session.
  void ReleaseSession(QTimer& timer, void (TVXNetworkSession::*end_session)());

  Platform& Net;
};

}  // namespace vexlo
