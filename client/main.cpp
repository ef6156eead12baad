// chatclient: the chat client window on the real platform.
#include "RunForm.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
  return vexlo::RunForm<chatclient::TForm1>(argc, argv);
}
