// chatserver.exe: the server status window on Winsock.
#include "win32/RunForm.h"
#include "win32/server/Unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  return vexlo::win32::RunForm<chatserver::win32::TForm1>(show);
}
