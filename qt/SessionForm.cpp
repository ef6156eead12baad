#include "qt/SessionForm.h"

#include <QFont>
#include <QIcon>
#include <QTimer>

#include "VXNetworkLibrary.h"

namespace vexlo {

TSessionForm::TSessionForm(Platform& platform, QWidget* parent) : QWidget(parent), Net(platform) {
  // IPA P Gothic is the proportional Japanese Gothic closest to the form's font.
  QFont::insertSubstitution(QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(12);
  setFont(font);
  // The project's icon, as the menu entries show it.
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/vexlo-chat-%1.png").arg(size), QSize(size, size));
  setWindowIcon(icon);
}

TSessionForm::~TSessionForm() = default;

QObject* TSessionForm::FindComponent(const QString& name) const {
  return findChild<QObject*>(name);
}

void TSessionForm::CreateSession() {
  Session = std::make_unique<TVXNetworkSession>(Net);
}

void TSessionForm::ReleaseSession(QTimer& timer, void (TVXNetworkSession::*end_session)()) {
  timer.stop();
  (Session.get()->*end_session)();
  Session.reset();  // writes Vexlo.txt beside the program
}

}  // namespace vexlo
