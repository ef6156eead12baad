// chatserver: the server status window on the real platform.
#include "RunForm.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
  return vexlo::RunForm<chatserver::TForm1>(argc, argv);
}
