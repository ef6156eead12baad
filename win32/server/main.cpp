// chatserver.exe: the server status window on Winsock.
#include "RunForm.h"
#include "Unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  return vexlo::win32::RunForm<chatserver::win32::TForm1>(show);
}
