// chatclient.exe: the chat client window on Winsock.
#include "win32/RunForm.h"
#include "win32/client/Unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  return vexlo::win32::RunForm<chatclient::win32::TForm1>(show);
}
