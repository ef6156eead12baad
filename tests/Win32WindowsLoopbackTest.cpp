// The two Win32 windows on the real Winsock platform, over loopback on the protocol's fixed
// port, on this one thread and message loop: the server window hosts, the client window joins
// 127.0.0.1 through its typed address and Enter, a Japanese line goes round and is counted, a
// second server window finds the port taken, and the client shows the server's going.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "VXNetworkLibrary.h"
#include "WinsockPlatform.h"
#include "chat/FailureWords.h"
#include "tests/Win32Windows.h"
#include "win32/client/Unit1.h"
#include "win32/server/Unit1.h"

namespace {

using namespace vexlo::win32::testing;

TEST(Win32WindowsLoopbackTest, AClientWindowChatsThroughAServerWindow) {
  vexlo::WinsockPlatform server_net;
  vexlo::WinsockPlatform client_net;
  auto server = std::make_unique<chatserver::win32::TForm1>(server_net);
  auto client = std::make_unique<chatclient::win32::TForm1>(client_net);
  ASSERT_TRUE(server->Session->IsServer());
  server->Show(SW_SHOWNOACTIVATE);
  client->Show(SW_SHOWNOACTIVATE);

  Type(client->Edit1, "127.0.0.1");
  PressEnter(client->Handle, client->Edit1);
  ASSERT_TRUE(PumpUntil(client->Handle, [&] { return client->Joined; }));
  EXPECT_EQ(Text(client->Button1), "発言");

  Type(client->Edit1, "こんにちは、窓から");
  PressEnter(client->Handle, client->Edit1);
  EXPECT_TRUE(PumpUntil(client->Handle, [&] {
    return Lines(client->Memo1) == std::vector<std::string>{"こんにちは、窓から"};
  }));
  HWND label2 = server->FindComponent("Label2");
  EXPECT_TRUE(PumpUntil(client->Handle, [&] { return Text(label2) == "OnLine 1"; }));

  // A second server finds the port taken: its box comes once it is up.
  {
    vexlo::WinsockPlatform second_net;
    chatserver::win32::TForm1 second(second_net);
    EXPECT_FALSE(second.Session->IsServer());
    SendMessageW(second.Handle, WM_CLOSE, 0, 0);
  }

  SendMessageW(server->Handle, WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil(client->Handle, [&] { return Text(client->Button1) == "失敗"; }));
  EXPECT_EQ(Lines(client->Memo1),
            (std::vector<std::string>{"こんにちは、窓から",
                                      "#disconnect:(´・ω・｀)サーバーとの接続が切れたお",
                                      chatclient::FailureWords(
                                          chatclient::FailureKind::kDisconnected),
                                      "再起動してちょ"}));
  SendMessageW(client->Handle, WM_CLOSE, 0, 0);
}

}  // namespace
